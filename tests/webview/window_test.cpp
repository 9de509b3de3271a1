// Windows on the display: focus, urgency, icons, class, drops, and calls
// from many threads.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "desktop_fixture.h"
#include "webview/app_impl.h"
#include "xtest_pointer.h"

namespace mq::webview {
namespace {

using testing::EventLog;
using testing::RunningApp;
using testing::Scratch;
using testing::WaitUntil;
using testing::Xprop;

// The title is copied from `o.name`, since the parameter is empty after the move. The 800 by 500
// size matters to the drop test, whose points such as (450, 20) and (20, 400) must lie inside the
// page.
WindowOptions Named(std::string name, bool file_drop = false) {
  WindowOptions o;
  o.name = std::move(name);
  o.title = o.name;
  o.width = 800;
  o.height = 500;
  o.file_drop = file_drop;
  return o;
}

// A new pixbuf's pixels are uninitialised, so it is filled with one opaque colour (RGBA) before
// encoding. The string is built with an explicit length because PNG data contains zero bytes. Both
// the buffer and the pixbuf belong to this function and are released here.
std::string Png(int size) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pb, 0x3366ccff);
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

TEST(WebviewWindow, FocusGainedUrgencyAndTheActiveWindow) {
  Scratch scratch;
  RunningApp run({}, scratch.path());
  ASSERT_EQ(run.error(), "");
  auto a = run.Open(Named("a"));
  auto b = run.Open(Named("b"));
  EventLog a_focus, b_focus;
  // The handlers are attached before any Focus call below, so the events those calls cause cannot
  // be missed.
  a->On(Event::FocusGained, [&](const WindowEvent& ev) { a_focus.Add(ev); });
  b->On(Event::FocusGained, [&](const WindowEvent& ev) { b_focus.Add(ev); });

  b->Focus();
  // The event is awaited first, because focus is granted by the window system and the state checks
  // below depend on it.
  ASSERT_TRUE(b_focus.WaitCount(1));
  EXPECT_TRUE(b->Focused());
  EXPECT_FALSE(a->Focused());
  ASSERT_NE(run.app().FocusedWindow(), nullptr);
  EXPECT_EQ(run.app().FocusedWindow()->Name(), "b");

  // Urgency on a window in the background stays until it is activated.
  a->SetUrgent(true);
  EXPECT_TRUE(WaitUntil([&] { return Xprop(a->Xid(), "WM_HINTS").find("urgency hint bit is set") != std::string::npos; }))
      << Xprop(a->Xid(), "WM_HINTS");
  // Activating the window is what clears the hint. The test checks this without calling
  // SetUrgent(false).
  a->Focus();
  ASSERT_TRUE(a_focus.WaitCount(1));
  EXPECT_EQ(run.app().FocusedWindow()->Name(), "a");
  EXPECT_TRUE(WaitUntil([&] { return Xprop(a->Xid(), "WM_HINTS").find("urgency hint bit is set") == std::string::npos; }));
  // The active window is not made urgent.
  a->SetUrgent(true);
  EXPECT_EQ(Xprop(a->Xid(), "WM_HINTS").find("urgency hint bit is set"), std::string::npos);
}

TEST(WebviewWindow, IconsAndClassSetWhileRunningReachTheWindowSystem) {
  Scratch scratch;
  AppOptions o;
  o.name = "mailquill-test";
  o.window_class = "MailQuill";
  RunningApp run(std::move(o), scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(Named("main"));
  // The id is read once and used throughout, so the later checks prove that the changes reach this
  // same native window and not a recreated one.
  const auto xid = w->Xid();
  ASSERT_NE(xid, 0u);
  // WM_CLASS holds two strings, instance then class: `name` supplies the first and `window_class`
  // the second.
  EXPECT_NE(Xprop(xid, "WM_CLASS").find("\"mailquill-test\", \"MailQuill\""), std::string::npos)
      << Xprop(xid, "WM_CLASS");

  // One entry that cannot be decoded does not spoil the list: the call succeeds and the 16 and 32
  // pixel icons are both set.
  ASSERT_TRUE(w->SetIcons({Png(16), Png(32), "not a png"}));
  w->SetClass("mailquill-mail", "MailQuill Mail");
  EXPECT_TRUE(WaitUntil([&] {
    // The property carries all sizes together, so both must appear in one reading. The failure
    // text is cut to 300 characters because xprop can print the icon pixels at length.
    auto icon = Xprop(xid, "_NET_WM_ICON");
    return icon.find("16 x 16") != std::string::npos && icon.find("32 x 32") != std::string::npos;
  })) << Xprop(xid, "_NET_WM_ICON").substr(0, 300);
  EXPECT_NE(Xprop(xid, "WM_CLASS").find("\"mailquill-mail\", \"MailQuill Mail\""), std::string::npos)
      << Xprop(xid, "WM_CLASS");

  // With no usable image at all, the call reports Invalid instead of succeeding with an empty
  // icon.
  auto bad = w->SetIcons({"not a png"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Invalid);
}

TEST(WebviewWindow, DropsGivePathsAndTheTargetUnderTheFiles) {
  Scratch scratch;
  RunningApp run({}, scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(Named("main", true));
  EventLog drops;
  w->On(Event::FilesDropped, [&](const WindowEvent& ev) { drops.Add(ev); });

  // Hovering files mark the drop target under them, and only that one.
  auto hover = [&](int x, int y) {
    // Returns the id that `_dropHover` reports together with the ids of the elements marked in the
    // page, so a stale or second mark shows up as an extra entry in the inner list.
    return w->Eval(fmt::format("const id = __zq._dropHover({}, {}); return [id,"
                               " Array.from(document.querySelectorAll('.file-drop-target-active'), (e) => e.id)];",
                               x, y));
  };
  EXPECT_EQ(hover(20, 20).value_or(nullptr), json::Value::parse(R"(["drop",["drop"]])"));
  EXPECT_EQ(hover(450, 20).value_or(nullptr), json::Value::parse(R"(["other",["other"]])"));
  // This point lies on no target: the id is empty and the mark left on "other" by the previous
  // hover must be gone.
  EXPECT_EQ(hover(20, 400).value_or(nullptr), json::Value::parse(R"(["",[]])"));
  // Marks "drop" again so that `_dropLeave` below has something to clear.
  EXPECT_EQ(hover(20, 20).value_or(nullptr), json::Value::parse(R"(["drop",["drop"]])"));
  EXPECT_EQ(w->Eval("__zq._dropLeave(); return document.querySelectorAll('.file-drop-target-active').length;")
                .value_or(nullptr),
            0);

  // A folder and a file, with a space and a non-ASCII letter in their names, to show that both
  // kinds of path arrive unchanged.
  auto folder = scratch.path() / "a folder";
  auto file = scratch.path() / "notes ü.txt";
  std::filesystem::create_directory(folder);
  { std::ofstream(file) << "text"; }
  // The target id is handed in directly, so this checks how the event is delivered, not how the
  // target is found under the pointer.
  w->InjectDrop({folder.string(), file.string()}, "drop");
  ASSERT_TRUE(drops.WaitCount(1));
  auto ev = drops.Events().front();
  EXPECT_EQ(ev.id, Event::FilesDropped);
  EXPECT_EQ(ev.paths, (std::vector<std::string>{folder.string(), file.string()}));
  EXPECT_EQ(ev.target, "drop");
}

// A drag source of files in a window of its own (GTK thread only).
struct FileSource {
  GtkWidget* window = nullptr;
  // Read by the drag callback when the drop target asks for the data, so the struct must outlive
  // the source window.
  std::vector<std::string> uris;
};

// GTK wants a null-terminated array of C strings. The array borrows the text of `uris`, and GTK
// encodes it into the selection data during the call, so the local list may go away afterwards.
void FileSourceDataGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* src = static_cast<FileSource*>(user);
  std::vector<gchar*> list;
  for (auto& u : src->uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

// Files dragged with the real pointer from another window onto the page:
// the engine's drag protocol, not the injection hook.
TEST(WebviewWindow, NativeDragOfFilesReachesTheTargetUnderThePointer) {
  Scratch scratch;
  RunningApp run({}, scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(Named("main", true));
  EventLog drops;
  w->On(Event::FilesDropped, [&](const WindowEvent& ev) { drops.Add(ev); });
  auto folder = scratch.path() / "a folder";
  auto file = scratch.path() / "notes ü.txt";
  std::filesystem::create_directory(folder);
  { std::ofstream(file) << "text"; }

  FileSource source;
  for (const auto& p : {folder, file}) {
    // The URI is percent-encoded, so "a folder" ends in "a%20folder", yet the event must deliver
    // plain paths again. The returned string is owned here and freed once copied.
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    source.uris.emplace_back(uri);
    g_free(uri);
  }
  // No window manager on the test display: windows sit where they are put.
  run.app().impl().Sync([&] {
    source.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(source.window), 120, 120);
    gtk_window_move(GTK_WINDOW(source.window), 0, 0);
    // An event box has a native window of its own and so can receive the button press that starts
    // the drag.
    GtkWidget* label = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source.window), label);
    GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
    // The button mask has to match the button that DragPointer presses, which is button 1.
    gtk_drag_source_set(label, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    g_signal_connect(label, "drag-data-get", G_CALLBACK(FileSourceDataGet), &source);
    gtk_widget_show_all(source.window);
    // The source covers x from 0 to 120 and the page starts at 200, so they do not overlap. The
    // screen point (320, 90) used below is therefore page point (120, 90), inside "#drop".
    gtk_window_move(GTK_WINDOW(static_cast<GtkWidget*>(w->state()->window)), 200, 0);
  });
  // The drag uses fixed screen coordinates, so it must not start before the source is mapped and
  // the page window has moved. `placed` is a local written inside Sync, which relies on Sync
  // finishing before it returns.
  ASSERT_TRUE(WaitUntil([&] {
    bool placed = false;
    run.app().impl().Sync([&] {
      int x = -1, y = -1;
      gtk_window_get_position(GTK_WINDOW(w->state()->window), &x, &y);
      placed = gtk_widget_get_mapped(source.window) && x == 200 && y == 0;
    });
    return placed;
  }));

  // Onto "#drop" (the page's top left 300 x 200).
  ASSERT_EQ(testing::DragPointer(60, 60, 200 + 120, 90, 20, 25, 300), "");
  // The whole native drag runs through the window system and the engine, hence the long limit.
  ASSERT_TRUE(drops.WaitCount(1, std::chrono::seconds(30)));
  auto ev = drops.Events().front();
  EXPECT_EQ(ev.paths, (std::vector<std::string>{folder.string(), file.string()}));
  EXPECT_EQ(ev.target, "drop");
  // The hover mark is gone once the files are dropped.
  EXPECT_TRUE(WaitUntil([&] {
    return w->Eval("return document.querySelectorAll('.file-drop-target-active').length;").value_or(nullptr) == 0;
  }));
  // Destroyed on the GTK thread while `source` still exists, because the signal handler holds its
  // address.
  run.app().impl().Sync([&] { gtk_widget_destroy(source.window); });
}

TEST(WebviewWindow, TitlesFromManyThreadsAndCallsOnAClosedWindow) {
  Scratch scratch;
  AppOptions o;
  // The test closes its single window and then keeps asking the app about it.
  o.quit_when_last_closed = false;
  RunningApp run(std::move(o), scratch.path());
  ASSERT_EQ(run.error(), "");
  auto w = run.Open(Named("busy"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread holds its own reference to the window and its own copy of `t`.
    threads.emplace_back([w, t] {
      for (int i = 0; i < 1000; ++i) w->SetTitle(fmt::format("thread {} round {}", t, i));
    });
  }
  for (auto& t : threads) t.join();
  std::string title = w->Title();
  // Each thread sets its titles in order, so the very last title set must be some thread's final
  // one, such as "thread 3 round 999". Which thread it is stays open.
  EXPECT_TRUE(title.ends_with("round 999")) << title;
  // The stored title and the one on the display must agree, so the last update may not be lost or
  // overtaken on its way to the native window.
  EXPECT_NE(Xprop(w->Xid(), "_NET_WM_NAME").find("\"" + title + "\""), std::string::npos);

  w->Close();
  EXPECT_FALSE(w->Visible());
  // After the close, the held object still answers: getters give empty, zero or null values and
  // Eval gives an error.
  EXPECT_EQ(w->Address(), "");
  EXPECT_EQ(w->Xid(), 0u);
  EXPECT_EQ(w->NativeWindow(), nullptr);
  EXPECT_FALSE(w->Eval("return 1;").has_value());
  // Calls that change a closed window must do nothing. Show and Focus may not bring it back, and a
  // second Close is allowed.
  w->SetTitle("after close");
  w->SetAddress("/second.html");
  w->Show();
  w->Focus();
  w->Close();
  EXPECT_FALSE(w->Visible());
  // Closing also removes the window from the app's lookup and list, although `w` still keeps the
  // object alive.
  EXPECT_EQ(run.app().FindWindow("busy"), nullptr);
  EXPECT_TRUE(run.app().Windows().empty());
}

}  // namespace
}  // namespace mq::webview
