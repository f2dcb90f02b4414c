// Errors are values: operations return Result<T>, a value or a message.
#pragma once

#include <expected>
#include <string>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// The one display text of an operating-system error number,
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// os_error_text(errno), for the common case right after a failed call.
std::string last_os_error();

}  // namespace base
