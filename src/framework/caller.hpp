// Who is calling a command: the calling web view's window label, the URL of
// the page it last committed (not one it is navigating to), and the
// request's Origin header.
#pragma once

#include <string>

namespace framework {

struct Caller {
  std::string window;  // window label, e.g. "main" or "presentation"
  std::string url;     // the committed page's URL
  std::string origin;  // the request's Origin header, empty when absent
};

}  // namespace framework
