// The front-end folder of the source tree as it is now: key ("/index.html")
// to bytes. The embedded bundle must match it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace test_frontend {

inline std::map<std::string, std::string> frontend_files() {
  namespace fs = std::filesystem;
  const char* source = std::getenv("BREVIMARK_SOURCE_DIR");
  EXPECT_NE(source, nullptr) << "BREVIMARK_SOURCE_DIR is not set";
  fs::path folder = fs::path(source ? source : ".") / "frontend";
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files["/" + entry.path().lexically_relative(folder).generic_string()] =
          test_support::read_file(entry.path());
  return files;
}

}  // namespace test_frontend
