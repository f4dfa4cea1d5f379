// The main window's overlay title bar on GTK: no system title bar and no title, the page filling the
// window up to its top edge, and the three window buttons drawn by the shell over the page.
//
// The window keeps client-side decorations with an empty title bar of its own, so that the window
// manager draws no frame while the window keeps its resize edges and, under a compositing manager,
// its shadow. Without a compositing manager GTK's decorations would paint a frame of their own
// around the page; it is taken away, and thin edges over the page's border resize the window
// instead, shown and hidden as a compositing manager stops and starts while the window is open.
// Moving the window stays with the page's drag regions (the masthead, the update curtain).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "platform/linux/gtk_shell.h"

namespace manager::platform {

// What the buttons do: the same as the window manager's title bar buttons would.
struct TitleBarActions {
  std::function<void()> close;
  std::function<void()> minimise;
  std::function<void()> zoom;  // toggles maximise
};

// Puts `view` into `window` under the overlay title bar. Call once, before the window is realised.
// The title bar's state lives as long as the window. With `test_probe` (test builds driven by
// WebDriver) the page may also ask, over the script message handler "managerTestTitleBar", for each
// window button's accessible name and its place in the window, as
// [{"name", "x", "y", "width", "height"}] in logical pixels.
void build_overlay_title_bar(GtkWindow* window, WebKitWebView* view, const OverlayTitleBar& setup,
                             TitleBarActions actions, bool test_probe);

}  // namespace manager::platform
