// Files dropped on a window that takes drops, through GTK's real drop
// path under Xvfb: a drop from another program names files for the host;
// a drag that starts inside the program (a page dragging its own element
// with a made-up file list) never does, and stays the page's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/gtk_internal.hpp"
#include "support/gui_harness.hpp"
#include "support/x11_drag.hpp"

namespace {

using namespace framework;
using nlohmann::json;
using test_support::eval;
using test_support::pump_until;
using test_support::RootPoint;

constexpr const char* index_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>drop</title><script src="/app.js"></script>
<style>body { margin: 0 } #handle { position: absolute; left: 10px; top: 10px; width: 80px; height: 60px;
background: #c33 }</style></head>
<body><div id="handle" draggable="true">drag me</div></body></html>)html";

// The page's drag names the whole disk, as a hostile page would.
constexpr const char* app_script = R"js(
window.fileRan = true;
window.seen = [];
document.addEventListener('dragstart', e => { e.dataTransfer.setData('text/uri-list', 'file:///'); seen.push('dragstart'); });
window.overs = 0;
document.addEventListener('dragover', e => { e.preventDefault(); ++overs; if (!seen.includes('dragover')) seen.push('dragover'); });
document.addEventListener('drop', e => { e.preventDefault(); seen.push('drop'); });
)js";

struct Harness {
  std::shared_ptr<test_support::MemoryAssets> assets = std::make_shared<test_support::MemoryAssets>();
  std::unique_ptr<Application> app;
  std::vector<std::vector<std::string>> dropped;

  Harness() {
    assets->files = {{"/index.html", index_page}, {"/app.js", app_script}};
    AppConfig config = test_support::test_config(assets);
    // In the bottom right corner, where the other tests' windows do not
    // reach, and never taking their focus.
    WindowOptions& main = config.windows.front();
    main.file_drop = true;
    main.x = 1610, main.y = 860;
    main.width = 300, main.height = 200;
    main.focus = false;
    Builder builder(std::move(config));
    builder.on_window_event([this](Application&, Window&, WindowEvent& event) {
      if (event.kind == WindowEvent::Kind::files_dropped) dropped.push_back(event.paths);
    });
    auto built = builder.build();
    if (!built) throw std::runtime_error(built.error());
    app = std::move(*built);
    app->start([](Application&, RunEvent&) {});
  }

  Window& main() { return *app->window("main"); }
  unsigned long xid() { return test_support::x11_id(gtk_widget_get_window(main().impl().window)); }
  // A point of the page, on the screen.
  RootPoint at(int x, int y) {
    int left = 0, top = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main().impl().view)), &left, &top);
    return {left + x, top + y};
  }
  json seen() { return eval(main(), "seen").value_or(json()); }
  bool saw(const char* what) {
    auto list = seen();
    return list.is_array() && std::find(list.begin(), list.end(), what) != list.end();
  }
};

Harness& harness() { return test_support::shared_harness<Harness>(); }

void turn() { g_main_context_iteration(nullptr, FALSE); }

// Turns the loop for a while: the pointer's events reach GTK, and through
// it the web process, in their own time.
void settle(guint ms) {
  bool elapsed = false;
  g_timeout_add(ms, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &elapsed);
  pump_until([&] { return elapsed; });
}

TEST(FileDropGui, ADropFromAnotherProgramNamesItsFilesToTheHost) {
  auto& h = harness();
  h.dropped.clear();
  ASSERT_TRUE(eval(h.main(), "seen.length = 0; true"));
  ASSERT_TRUE(test_support::x11_foreign_drop(h.xid(), h.at(150, 100),
                                             "file:///tmp/brevimark%20drop.txt\r\nfile:///srv/folder\r\n", turn));
  ASSERT_TRUE(pump_until([&] { return !h.dropped.empty(); }));
  EXPECT_EQ(h.dropped, (std::vector<std::vector<std::string>>{{"/tmp/brevimark drop.txt", "/srv/folder"}}));
  EXPECT_EQ(h.seen(), json::array());  // taken by the host, not the page
}

TEST(FileDropGui, ADragThePageStartedNamesNoFilesAndStaysThePagesOwn) {
  auto& h = harness();
  h.dropped.clear();
  ASSERT_TRUE(eval(h.main(), "seen.length = 0; true"));
  RootPoint from = h.at(40, 40), to = h.at(200, 140);
  // Small steps until the page's drag begins, then on to the drop point. On
  // a loaded machine the web process may miss the gesture's start; the
  // pointer keeps moving (a motion at the same spot is no event), and a
  // gesture that never starts a drag is released and made again.
  int step = 0;
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    ASSERT_TRUE(test_support::x11_on_top_at(h.xid(), from)) << "another window covers the test's";
    test_support::x11_pointer_move(from);
    settle(100);
    test_support::x11_pointer_button(true);
    step = 0;
    started = pump_until([&] {
      step = step < 40 ? step + 1 : 36;
      test_support::x11_pointer_move({from.x + step, from.y + step});
      return h.saw("dragstart");
    }, std::chrono::seconds(10));
    if (!started) {
      test_support::x11_pointer_button(false);
      settle(200);
    }
  }
  for (int i = 1; started && i <= 10; ++i) {
    test_support::x11_pointer_move({from.x + step + (to.x - from.x - step) * i / 10,
                                    from.y + step + (to.y - from.y - step) * i / 10});
    settle(30);
  }
  // The release waits until the page has taken the drag over the drop point
  // a few times, so its answer has reached GTK (a release before that ends
  // the drag without a drop); a host that took the drag itself would never
  // let the page see it.
  auto overs = [&] { return eval(h.main(), "overs").value_or(json(0)).get<int>(); };
  const int before = overs();
  int wiggle = 0;
  pump_until([&] {
    wiggle ^= 1;
    test_support::x11_pointer_move({to.x + wiggle, to.y});
    settle(30);
    return overs() >= before + 3;
  }, std::chrono::seconds(5));
  test_support::x11_pointer_button(false);
  ASSERT_TRUE(started) << h.seen().dump();
  pump_until([&] { return h.saw("drop") || !h.dropped.empty(); }, std::chrono::seconds(10));
  EXPECT_TRUE(h.dropped.empty()) << "the host took " << json(h.dropped).dump();
  EXPECT_TRUE(h.saw("drop")) << h.seen().dump();
}

}  // namespace
