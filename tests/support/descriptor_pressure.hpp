// Every descriptor this process may open, used up for a while: what a
// program under load meets when open(2) and accept(2) fail with EMFILE.
// The soft limit is lowered to just above the descriptors open now (so
// filling is quick, whatever the limit was) and the rest are taken by
// /dev/null; both are given back on destruction.
#pragma once

#include <sys/resource.h>

#include <vector>

namespace test_support {

class DescriptorPressure {
 public:
  DescriptorPressure();
  ~DescriptorPressure();  // closes them and restores the limit
  DescriptorPressure(const DescriptorPressure&) = delete;
  DescriptorPressure& operator=(const DescriptorPressure&) = delete;

  // True once no descriptor is left (open(2) gave EMFILE).
  bool full() const { return full_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool lowered_ = false, full_ = false;
};

}  // namespace test_support
