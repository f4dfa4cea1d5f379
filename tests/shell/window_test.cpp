// The shell's GTK parts in real windows on the test session's display: the title bar's resize edges
// as a compositing manager comes and goes, and the recovery notice when its window goes first.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/title_bar.h"
#include "platform/linux/web_process_watch.h"

// Last: X11's macros (None, Bool, Status) clash with names in the headers above.
#include <gdk/gdkx.h>

#include <X11/Xlib.h>

namespace manager::platform {
namespace {

// GTK needs the display, which the test session gives (scripts/with-session.sh).
class Gtk : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display (run under with-session.sh)"; }
};
[[maybe_unused]] const auto* const kGtk = ::testing::AddGlobalTestEnvironment(new Gtk);

// Counts GLib's criticals and warnings (a handler disconnected from freed memory is one) while it
// lives.
class LogCount {
 public:
  LogCount() {
    for (const char* domain : {"GLib-GObject", "GLib", "Gtk", "Gdk"}) {
      ids_.emplace_back(domain, g_log_set_handler(domain, kLevels, on_log, this));
    }
  }
  ~LogCount() {
    for (const auto& [domain, id] : ids_) g_log_remove_handler(domain, id);
  }
  LogCount(const LogCount&) = delete;
  LogCount& operator=(const LogCount&) = delete;
  const std::string& messages() const { return messages_; }

 private:
  static constexpr auto kLevels =
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
  static void on_log(const gchar* domain, GLogLevelFlags /*level*/, const gchar* message, gpointer data) {
    static_cast<LogCount*>(data)->messages_ += std::string(domain) + ": " + message + "\n";
  }
  std::vector<std::pair<const char*, guint>> ids_;
  std::string messages_;
};

// Runs the main loop until `done` or far longer than it takes.
template <class F>
bool iterate_until(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// ---- the title bar's resize edges ----------------------------------------------------------------

// The window's resize edges: the overlay's event boxes (the buttons sit in a box of their own).
struct Edges {
  int total = 0;
  int shown = 0;
};
Edges edges_of(GtkWindow* window) {
  Edges edges;
  GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(window));
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (!GTK_IS_EVENT_BOX(child->data)) continue;
    ++edges.total;
    if (gtk_widget_get_visible(GTK_WIDGET(child->data))) ++edges.shown;
  }
  g_list_free(children);
  return edges;
}

// Takes the screen's compositing-manager selection, as a compositing manager does when it starts,
// and gives it up again, as when it stops; GDK hears of both from the X server.
class CompositingManager {
 public:
  explicit CompositingManager(GdkScreen* screen)
      : display_(gdk_x11_display_get_xdisplay(gdk_screen_get_display(screen))),
        selection_(XInternAtom(
            display_, ("_NET_WM_CM_S" + std::to_string(gdk_x11_screen_get_screen_number(screen))).c_str(), False)),
        owner_(XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0)) {}
  ~CompositingManager() {
    XDestroyWindow(display_, owner_);
    XFlush(display_);
  }
  CompositingManager(const CompositingManager&) = delete;
  CompositingManager& operator=(const CompositingManager&) = delete;
  void start() {
    XSetSelectionOwner(display_, selection_, owner_, CurrentTime);
    XFlush(display_);
  }
  void stop() {
    XSetSelectionOwner(display_, selection_, None, CurrentTime);
    XFlush(display_);
  }

 private:
  Display* display_;
  Atom selection_;
  ::Window owner_;
};

TEST(TitleBar, ResizeEdgesFollowTheCompositingManagerAsItStartsAndStops) {
  LogCount log;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GdkScreen* screen = gtk_widget_get_screen(window);
  ASSERT_FALSE(gdk_screen_is_composited(screen)) << "the test display starts without a compositing manager";
  build_overlay_title_bar(GTK_WINDOW(window), WEBKIT_WEB_VIEW(webkit_web_view_new()), OverlayTitleBar{}, {}, false);
  gtk_widget_show(window);
  EXPECT_EQ(edges_of(GTK_WINDOW(window)).shown, 8) << "no compositing manager: the edges resize the window";
  const int total = edges_of(GTK_WINDOW(window)).total;

  // The screen's word alone, with nothing changed: the edges stay.
  g_signal_emit_by_name(screen, "composited-changed");
  EXPECT_EQ(edges_of(GTK_WINDOW(window)).shown, 8);

  CompositingManager manager(screen);
  manager.start();
  ASSERT_TRUE(iterate_until([&] { return gdk_screen_is_composited(screen) != 0; }));
  EXPECT_EQ(edges_of(GTK_WINDOW(window)).shown, 0) << "GTK's decorations resize the window now";
  EXPECT_EQ(edges_of(GTK_WINDOW(window)).total, total) << "no second set";

  manager.stop();
  ASSERT_TRUE(iterate_until([&] { return gdk_screen_is_composited(screen) == 0; }));
  EXPECT_EQ(edges_of(GTK_WINDOW(window)).shown, 8) << "the edges are back";
  EXPECT_EQ(edges_of(GTK_WINDOW(window)).total, total);

  gtk_widget_destroy(window);
  // The screen's word after the window went reaches nothing of it.
  g_signal_emit_by_name(screen, "composited-changed");
  EXPECT_EQ(log.messages(), "");
}

TEST(TitleBar, AWindowOpenedUnderACompositingManagerGetsItsEdgesWhenItStops) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GdkScreen* screen = gtk_widget_get_screen(window);
  CompositingManager manager(screen);
  manager.start();
  ASSERT_TRUE(iterate_until([&] { return gdk_screen_is_composited(screen) != 0; }));
  build_overlay_title_bar(GTK_WINDOW(window), WEBKIT_WEB_VIEW(webkit_web_view_new()), OverlayTitleBar{}, {}, false);
  gtk_widget_show(window);
  EXPECT_EQ(edges_of(GTK_WINDOW(window)).shown, 0);

  manager.stop();
  ASSERT_TRUE(iterate_until([&] { return gdk_screen_is_composited(screen) == 0; }));
  EXPECT_EQ(edges_of(GTK_WINDOW(window)).shown, 8) << "a window opened under one resizes once it stops";
  gtk_widget_destroy(window);
}

// ---- the recovery notice -------------------------------------------------------------------------

TEST(WebProcessWatch, AWindowDestroyedWhileTheNoticeShowsLeavesTheWatchSafeToEnd) {
  LogCount log;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  auto watch = std::make_unique<WebProcessWatch>(WEBKIT_WEB_VIEW(view), "about:blank");
  // The first end is met with a reload, and so are two quick ones after it; the third quick one
  // brings the notice. (The reloads wait for the loop, which does not run here.)
  for (int end = 0; end < 4; ++end) {
    g_signal_emit_by_name(view, "web-process-terminated", WEBKIT_WEB_PROCESS_CRASHED);
  }
  ASSERT_NE(gtk_bin_get_child(GTK_BIN(window)), view) << "the notice stands in the view's place";
  ASSERT_TRUE(GTK_IS_BOX(gtk_bin_get_child(GTK_BIN(window))));

  // A close while the Manager quits for a self-update: the window goes, then the watch.
  gtk_widget_destroy(window);
  watch.reset();
  EXPECT_EQ(log.messages(), "");
}

TEST(WebProcessWatch, AWatchWhoseNoticeWasNeverShownEndsAfterItsWindow) {
  LogCount log;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  auto watch = std::make_unique<WebProcessWatch>(WEBKIT_WEB_VIEW(view), "about:blank");
  gtk_widget_destroy(window);
  watch.reset();
  EXPECT_EQ(log.messages(), "");
}

}  // namespace
}  // namespace manager::platform
