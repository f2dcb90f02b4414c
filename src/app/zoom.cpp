/*
 * Fixed answers for the missing meeting integration: a status with every flag false and the
 * unavailable message, and a connect that always fails.
 */
#include "app/zoom.hpp"

namespace zoom {

nlohmann::ordered_json zoom_status() {
  nlohmann::ordered_json status;
  status["connected"] = false;
  status["meeting"] = false;
  status["sharing"] = false;
  status["busy"] = false;
  status["connecting"] = false;
  status["error"] = std::string(not_available);
  return status;
}

base::Status zoom_connect() { return base::fail(std::string(not_available)); }

}  // namespace zoom
