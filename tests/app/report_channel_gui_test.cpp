// Report save destinations through the real channel from the page of
// `main`: a scripted panel and a recording opener, then the real GTK panel.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "base/digest.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A small but complete PDF: one empty page, a cross-reference table with
// the right offsets, and the trailer.
std::string small_pdf() {
  // Objects are numbered from one in list order. The catalog is object 1, which is why the
  // trailer's /Root names 1 0 R.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The length before appending is the byte position where "N 0 obj" starts. For the first
    // object that is 9, the length of "%PDF-1.4\n".
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // The table covers objects 0 to 3, because entry 0 is the required free list head. That makes
  // the count objects.size() + 1 = 4.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto offset : offsets) {
    std::string number = std::to_string(offset);
    // Each offset is padded to ten digits, so 9 becomes 0000000009. That makes every entry, with "
    // 00000 n \n", exactly twenty bytes.
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The page's helpers: invoke, and the PDF as bytes.
std::string page_helpers() {
  // The PDF is placed in the script as a JSON string literal and turned into bytes by TextEncoder.
  // Since the PDF is plain ASCII, those bytes equal small_pdf(), which the digest checks rely on.
  return "const invoke = (cmd, args, options) => window.__BREVIMARK__.invoke(cmd, args, options);\n"
         "const outcome = async (p) => { try { return {ok: await p}; } catch (e) { return {err: e}; } };\n"
         "const pdf = new TextEncoder().encode(" + json(small_pdf()).dump() + ");\n";
}

// Records each path it is asked to open instead of opening anything. The mutex lets the test read
// the list while calls may come from other threads.
struct RecordingOpener : platform::FileOpener {
  std::mutex mutex;
  std::vector<fs::path> opened;
  base::Status open(const fs::path& path) override {
    std::lock_guard lock(mutex);
    opened.push_back(path);
    return {};
  }
};

TEST(ReportChannel, PickSaveAndOpenThroughThePage) {
  test_support::TempDir dir;
  // The canonical form is used so that expected paths compare equal to the paths the commands
  // report.
  const fs::path root = fs::canonical(dir.path());
  auto opener = std::make_shared<RecordingOpener>();
  test_support::AppHarness harness([&](app::Services& services) { services.file_opener = opener; });
  // Save answers are used in order: the first pick gets this path, and the second is cancelled.
  harness.dialogs->answer_save(std::optional(root / "Smith Report.pdf"));
  harness.dialogs->answer_save(std::optional<fs::path>());
  // The script tries, in order: opening before saving, saving without a token, saving a JSON body,
  // a real save, a repeat save, opening the file and then its folder, an open without the folder
  // flag, and a pick that is cancelled.
  json result = harness.page(page_helpers() + R"js(
    const picked = await invoke('report_pick', {filename: 'Smith Report.pdf', folder: )js" +
                             json(root.string()).dump() + R"js(});
    const early = await outcome(invoke('report_open', {token: picked.token, folder: false}));
    const noToken = await outcome(invoke('report_save', pdf));
    const asJson = await outcome(invoke('report_save', {}, {headers: {'x-report-token': picked.token}}));
    const saved = await invoke('report_save', pdf, {headers: {'x-report-token': picked.token}});
    const twice = await outcome(invoke('report_save', pdf, {headers: {'x-report-token': picked.token}}));
    await invoke('report_open', {token: picked.token, folder: false});
    await invoke('report_open', {token: picked.token, folder: true});
    const noFolder = await outcome(invoke('report_open', {token: picked.token}));
    const cancelled = await invoke('report_pick', {filename: 'Other.zip'});
    return {picked, early, noToken, asJson, saved, twice, noFolder, cancelled};
  )js");
  ASSERT_TRUE(result.contains("ok")) << result.dump();
  const json& r = result["ok"];
  const std::string pdf = small_pdf();
  EXPECT_EQ(r["picked"]["path"], (root / "Smith Report.pdf").string());
  EXPECT_EQ(r["early"]["err"], "Save the report first.");
  EXPECT_EQ(r["noToken"]["err"], "Select a save destination first.");
  // A JSON body where bytes are expected must be refused. Only the presence of an error is
  // checked.
  EXPECT_TRUE(r["asJson"].contains("err")) << r.dump();
  EXPECT_EQ(r["saved"]["sha256"], base::sha256_hex(pdf));
  EXPECT_EQ(r["saved"]["size"], pdf.size());
  EXPECT_EQ(r["saved"]["path"], (root / "Smith Report.pdf").string());
  EXPECT_EQ(r["twice"]["err"], "This report was already saved. Select a new save destination.");
  // Only checks that the refusal mentions the missing folder argument.
  EXPECT_NE(r["noFolder"]["err"].dump().find("folder"), std::string::npos) << r.dump();
  EXPECT_EQ(r["cancelled"], nullptr);
  EXPECT_EQ(base::sha256_file_hex(root / "Smith Report.pdf").value(), base::sha256_hex(pdf));
  {
    std::lock_guard lock(opener->mutex);
    // Only the two successful opens reach the opener, the file and then its folder. The refused
    // ones never do.
    EXPECT_EQ(opener->opened, (std::vector<fs::path>{root / "Smith Report.pdf", root}));
  }
  auto panels = harness.dialogs->saved();
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0].title, "Save Brevimark document");
  EXPECT_EQ(panels[0].current_name, "Smith Report.pdf");
  EXPECT_EQ(panels[0].default_path, root);
  // The second pick, for a .zip name, offers a filter for that extension alone.
  EXPECT_EQ(panels[1].filters[0].extensions, std::vector<std::string>{"zip"});
}

// Returns the first visible top-level window of the given GTK type, or null. g_list_free releases
// the list only, not the windows in it.
GtkWidget* visible_toplevel(GType type) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item && !found; item = item->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      found = GTK_WIDGET(item->data);
  g_list_free(toplevels);
  return found;
}

// Asks a filter whether it would show a file, judged by the display name alone.
bool filter_allows(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

// A null folder becomes an empty string, so comparisons with root simply fail until the chooser
// reports a folder.
std::string current_folder(GtkWidget* chooser) {
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
  std::string text = folder ? folder : "";
  g_free(folder);
  return text;
}

TEST(ReportChannel, TheRealSavePanelOffersTheReportAndCompletesATypedName) {
  test_support::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  test_support::write_file(root / "typed.pdf", "%PDF-earlier");
  // Uses the real GTK dialogs, so the panels here are actual windows driven through GTK calls.
  test_support::AppHarness harness({}, framework::make_gtk_dialogs());
  // Starts report_pick without awaiting it, because the real panel stays open until answered. The
  // outcome lands in window.pick, and the trailing 0 makes the script end in a plain value.
  auto start_pick = [&](const std::string& filename) {
    ASSERT_TRUE(test_support::eval(
        *harness.main(), "{" + page_helpers() + "window.pick = null; invoke('report_pick', {filename: " +
                             json(filename).dump() + ", folder: " + json(root.string()).dump() +
                             "}).then(v => { window.pick = {ok: v}; }, e => { window.pick = {err: e}; }); } 0"));
  };
  // Polls the page until window.pick is set, then returns its ok or err object.
  auto picked = [&] {
    json answer;
    EXPECT_TRUE(test_support::pump_until([&] {
      answer = test_support::eval(*harness.main(), "window.pick").value_or(json());
      return !answer.is_null();
    }));
    return answer;
  };

  // GTK checks a typed name with asynchronous queries before the panel
  // answers, and under load a Save can end there with the panel still
  // open, as a click can in use: Save again until `settled`.
  auto save_until = [&](GtkWidget* panel, const std::function<bool()>& settled) {
    // Save is sent again at most every three seconds, and only while this panel is still the
    // visible chooser with no message dialog open. So an overwrite question is never answered by
    // these clicks.
    auto clicked = std::chrono::steady_clock::now();
    gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
    return test_support::pump_until([&] {
      if (settled()) return true;
      if (visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) == panel && !visible_toplevel(GTK_TYPE_MESSAGE_DIALOG) &&
          std::chrono::steady_clock::now() - clicked > std::chrono::seconds(3)) {
        clicked = std::chrono::steady_clock::now();
        gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
      }
      return false;
    });
  };

  start_pick("Smith Report.PDF");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(test_support::pump_until(
      [&] { return (chooser = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Save Brevimark document");
  // The panel has no parent window.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SAVE);
  // Overwrite confirmation must be on, because the second pick depends on the panel asking about
  // an existing file.
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser)));
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  EXPECT_STREQ(name, "Smith Report.PDF");
  g_free(name);
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
  ASSERT_EQ(g_slist_length(filters), 1u);
  auto* filter = GTK_FILE_FILTER(filters->data);
  g_slist_free(filters);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Report");
  EXPECT_TRUE(filter_allows(filter, "a.pdf"));
  EXPECT_TRUE(filter_allows(filter, "a.PDF"));
  EXPECT_FALSE(filter_allows(filter, "a.docx"));
  // The folder is polled because the chooser may not report it at once, and saving earlier could
  // use another folder.
  ASSERT_TRUE(test_support::pump_until([&] { return current_folder(chooser) == root.string(); }));
  // The pick has settled once this chooser is no longer the visible one.
  ASSERT_TRUE(save_until(chooser, [&] { return visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) != chooser; }));
  json first = picked();
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  // The saved path keeps the upper-case extension exactly as it was given.
  EXPECT_EQ(first["ok"]["path"], (root / "Smith Report.PDF").string());
  // The first panel must be gone before the second is looked for.
  ASSERT_TRUE(test_support::pump_until([&] { return visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) == nullptr; }));

  // A name typed without an extension gets "pdf"; that file exists, so the
  // panel asks before choosing it.
  start_pick("Second.pdf");
  ASSERT_TRUE(test_support::pump_until(
      [&] { return (chooser = visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }));
  ASSERT_TRUE(test_support::pump_until([&] { return current_folder(chooser) == root.string(); }));
  // Replaces the suggested name. The poll then makes sure the chooser reports "typed" before Save
  // is pressed.
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "typed");
  ASSERT_TRUE(test_support::pump_until([&] {
    gchar* typed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    bool done = typed && std::string(typed) == "typed";
    g_free(typed);
    return done;
  }));
  GtkWidget* question = nullptr;
  // Stops either when the overwrite question appears or when the panel closes. Only the question
  // counts as a pass, as checked next.
  ASSERT_TRUE(save_until(chooser, [&] {
    question = visible_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    return question || visible_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) != chooser;
  }));
  ASSERT_NE(question, nullptr) << "the panel chose a taken name without asking: " << picked().dump();
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(question)), GTK_WINDOW(chooser));
  // Accepting the question lets the panel pick the existing file.
  gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
  json second = picked();
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  // typed.pdf was written before the pick, so this path shows the extension was added and the
  // taken name was accepted.
  EXPECT_EQ(second["ok"]["path"], (root / "typed.pdf").string());

  // Saving with the new token replaces the earlier "%PDF-earlier" content with the generated PDF.
  json saved = harness.page(page_helpers() + "return await invoke('report_save', pdf, {headers: {'x-report-token': " +
                            second["ok"]["token"].dump() + "}});");
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(test_support::read_file(root / "typed.pdf"), small_pdf());
}

}  // namespace
