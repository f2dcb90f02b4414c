// Who is calling a command: the calling web view's window label and the
// URL of the page it shows at the time of the call.
#pragma once

#include <string>

namespace framework {

struct Caller {
  std::string window;  // window label, e.g. "main" or "presentation"
  std::string url;     // the page's current URL, as the web view reports it
};

}  // namespace framework
