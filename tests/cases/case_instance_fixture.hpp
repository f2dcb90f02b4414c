// Shared helpers of the single-instance tests: a window host that records
// what it was asked, and stand-ins for the case store's gate and opener.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cases/case_instance.hpp"

namespace instance_test {

// Records, in order, "show", "focus" and "emit <event>" with the payloads.
struct WindowLog {
  std::mutex mutex;
  bool main_exists = true;
  std::vector<std::string> calls;
  std::vector<nlohmann::ordered_json> payloads;

  case_instance::Host host() {
    return case_instance::Host{
        .main_exists = [this] { std::lock_guard lock(mutex); return main_exists; },
        .show_main = [this] { record("show"); },
        .focus_main = [this] { record("focus"); },
        .emit_to_all =
            [this](std::string_view event, const nlohmann::ordered_json& payload) {
              std::lock_guard lock(mutex);
              calls.push_back("emit " + std::string(event));
              payloads.push_back(payload);
            },
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<nlohmann::ordered_json> events() {
    std::lock_guard lock(mutex);
    return payloads;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

// The gate lets only "main" through; the opener answers a descriptor for
// any folder that exists and remembers what it opened.
struct CaseStandIn {
  std::vector<std::string> opened;

  case_instance::CaseAccess access() {
    return case_instance::CaseAccess{
        .guard = [](const framework::Caller& caller) -> base::Status {
          if (caller.window != "main") return base::fail("This action is only available in the Brevimark window.");
          return {};
        },
        .open_root = [this](const std::filesystem::path& folder) -> base::Result<nlohmann::ordered_json> {
          if (!std::filesystem::is_directory(folder)) return base::fail("Case folder not found.");
          opened.push_back(folder.string());
          nlohmann::ordered_json info;
          info["id"] = "case-id";
          info["name"] = folder.filename().string();
          info["path"] = folder.string();
          info["token"] = "token-" + std::to_string(opened.size());
          info["revision"] = 0;
          return info;
        },
    };
  }
};

inline const framework::Caller main_caller{"main", "brevimark://localhost/index.html", {}};

}  // namespace instance_test
