#include "framework/gtk_start.hpp"

#include <gtk/gtk.h>

#include <clocale>
#include <cstring>

namespace framework {

bool start_gtk() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // Only when it differs: setting the locale replaces what other threads
  // may be reading at this moment.
  const char* numeric = std::setlocale(LC_NUMERIC, nullptr);
  if (!numeric || std::strcmp(numeric, "C") != 0) std::setlocale(LC_NUMERIC, "C");
  return true;
}

}  // namespace framework
