// The desktop opener on GIO: the default application for a file:// URI.
#include <gio/gio.h>

#include "platform/file_opener.hpp"

namespace platform {
namespace {

class GioFileOpener final : public FileOpener {
 public:
  base::Status open(const std::filesystem::path& path) override {
    if (!path.is_absolute()) return base::fail("Cannot open a relative path.");
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    // No launch context: the application starts on its own, and GLib's
    // spawn reaps it without us.
    gboolean started = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!started) {
      std::string text = error ? error->message : "Could not start the default application.";
      g_clear_error(&error);
      return base::fail(std::move(text));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<FileOpener> make_desktop_file_opener() { return std::make_shared<GioFileOpener>(); }

}  // namespace platform
