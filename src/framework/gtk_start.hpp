// Starting GTK, which takes the user's locale from the desktop. Text the
// user reads follows that locale; numbers do not. The JSON reader takes
// its decimal point from the C library's localeconv(), whose one answer
// all threads share and rewrite, so the whole process reads numbers under
// one numeric locale, "C": a thread whose own locale (uselocale) differs
// on numbers would rewrite that answer under another thread's reading,
// and a decimal point of two bytes could not be read at all.
#pragma once

namespace framework {

// gtk_init_check, then LC_NUMERIC back to "C"; false without a display.
// Every path that starts GTK goes through here.
bool start_gtk();

}  // namespace framework
