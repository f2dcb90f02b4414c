// The process's locale set to a user's for one scope, as GTK sets it at
// start from the desktop's settings, and put back when the scope ends.
// scripts/setup makes the locales named here: one that writes a decimal
// comma, a Turkish one, whose tolower('I') is not 'i', and one whose
// decimal point is two bytes.
#pragma once

#include <clocale>
#include <string>

namespace test_support {

inline constexpr const char* decimal_comma_locale = "de_DE.UTF-8";
inline constexpr const char* turkish_locale = "tr_TR.UTF-8";
inline constexpr const char* two_byte_point_locale = "ps_AF.UTF-8";  // U+066B
inline constexpr const char* user_locales[] = {decimal_comma_locale, turkish_locale, two_byte_point_locale};

class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) {
    const char* current = std::setlocale(LC_ALL, nullptr);
    previous_ = current ? current : "C";
    set_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  // False when the locale is not installed (scripts/setup makes it).
  bool set() const { return set_; }

 private:
  std::string previous_;
  bool set_ = false;
};

}  // namespace test_support
