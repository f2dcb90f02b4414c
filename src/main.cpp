#include <cstdio>

#include "platform/helpers.hpp"

int main() {
  platform::ignore_sigpipe();
  std::puts("Brevimark 0.6.103");
  return 0;
}
