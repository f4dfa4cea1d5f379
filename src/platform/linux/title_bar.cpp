#include "platform/linux/title_bar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/record.h"

namespace manager::platform {
namespace {

// Marks the window and the button row for the style sheet below, which touches nothing else.
constexpr const char* kWindowClass = "manager-overlay-title-bar";
constexpr const char* kButtonsName = "manager-window-buttons";
constexpr const char* kStateKey = "manager-title-bar";

// Buttons of 14 logical pixels, 20 apart, as on the system whose look the page is drawn for: the
// three fit into the masthead's empty space left of its logo.
constexpr int kButtonSize = 14;
constexpr int kButtonGap = 6;

// Without a compositing manager the window has no room outside the page for resize handles: these
// bands along the page's border take the pointer instead (hidden while a compositing manager runs).
constexpr int kEdge = 4;
constexpr int kCorner = 14;

// The decorations' frame and rounded top corners go (the page meets the window's edges); the
// shadow under a compositing manager stays. Buttons: filled discs with a faint rim.
constexpr const char* kStyle = R"css(
window.manager-overlay-title-bar decoration { border-radius: 0; }
window.manager-overlay-title-bar.solid-csd decoration {
  padding: 0; border-width: 0; box-shadow: none; background: none;
}
#manager-window-buttons button {
  min-width: 12px; min-height: 12px; padding: 0; margin: 0;
  border: 1px solid rgba(0, 0, 0, 0.22); border-radius: 7px;
  background-image: none; box-shadow: none; text-shadow: none; outline: none;
}
#manager-window-buttons button.close { background-color: #ff5f57; }
#manager-window-buttons button.minimize { background-color: #febc2e; }
#manager-window-buttons button.zoom { background-color: #28c840; }
)css";

enum class Glyph { Cross, Bar, Plus };

struct ButtonKind {
  const char* name;  // the accessible name
  const char* style_class;
  Glyph glyph;
  std::function<void()> TitleBarActions::*action;
};
// In the order they sit, left to right.
const std::array<ButtonKind, 3> kButtons{{
    {"Close", "close", Glyph::Cross, &TitleBarActions::close},
    {"Minimize", "minimize", Glyph::Bar, &TitleBarActions::minimise},
    {"Zoom", "zoom", Glyph::Plus, &TitleBarActions::zoom},
}};

struct Edge {
  GdkWindowEdge edge;
  const char* cursor;
  GtkAlign halign;
  GtkAlign valign;
  int width;  // -1: along the whole side
  int height;
};
// Sides first, then the corners over them.
const std::array<Edge, 8> kEdges{{
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kEdge},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kEdge},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL, kEdge, -1},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL, kEdge, -1},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START, kCorner, kCorner},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START, kCorner, kCorner},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END, kCorner, kCorner},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END, kCorner, kCorner},
}};

struct ButtonState {
  GtkWidget* widget = nullptr;  // owned by the window
  const ButtonKind* kind = nullptr;
  const TitleBarActions* actions = nullptr;
};

struct EdgeState {
  GtkWidget* widget = nullptr;  // owned by the window
  const Edge* edge = nullptr;
  GtkWindow* window = nullptr;
};

// Lives as long as the window (held in its object data).
struct TitleBar {
  GtkWindow* window = nullptr;
  TitleBarActions actions;
  std::array<ButtonState, kButtons.size()> buttons{};
  std::vector<EdgeState> edges;  // always there; shown only while they can resize the window
  bool composited = false;       // the screen has a compositing manager
  bool fixed = false;            // maximised, full screen or tiled
};

void install_style_once() {
  static const bool installed = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);  // the screen holds it
    return true;
  }();
  (void)installed;
}

void on_button_clicked(GtkButton* /*button*/, gpointer data) {
  const auto* state = static_cast<const ButtonState*>(data);
  const auto& action = state->actions->*(state->kind->action);
  if (action) action();
}

// The symbol shows while the pointer is over the button, as on the system these buttons come from.
gboolean on_button_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto* state = static_cast<const ButtonState*>(data);
  if ((gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_PRELIGHT) == 0) return FALSE;
  const double w = gtk_widget_get_allocated_width(widget);
  const double h = gtk_widget_get_allocated_height(widget);
  const double cx = w / 2;
  const double cy = h / 2;
  const double r = std::min(w, h) * 0.25;
  cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
  cairo_set_line_width(cr, 1.2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  switch (state->kind->glyph) {
    case Glyph::Cross:
      cairo_move_to(cr, cx - r, cy - r);
      cairo_line_to(cr, cx + r, cy + r);
      cairo_move_to(cr, cx + r, cy - r);
      cairo_line_to(cr, cx - r, cy + r);
      break;
    case Glyph::Bar:
      cairo_move_to(cr, cx - r * 1.2, cy);
      cairo_line_to(cr, cx + r * 1.2, cy);
      break;
    case Glyph::Plus:
      cairo_move_to(cr, cx - r * 1.2, cy);
      cairo_line_to(cr, cx + r * 1.2, cy);
      cairo_move_to(cr, cx, cy - r * 1.2);
      cairo_line_to(cr, cx, cy + r * 1.2);
      break;
  }
  cairo_stroke(cr);
  return FALSE;
}

GtkWidget* make_buttons(TitleBar& bar, const OverlayTitleBar& setup) {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kButtonGap);
  gtk_widget_set_name(row, kButtonsName);
  gtk_widget_set_halign(row, GTK_ALIGN_START);
  gtk_widget_set_valign(row, GTK_ALIGN_START);
  gtk_widget_set_margin_start(row, static_cast<int>(std::lround(setup.buttons_x)));
  gtk_widget_set_margin_top(row, static_cast<int>(std::lround(setup.buttons_y)));
  for (std::size_t i = 0; i < kButtons.size(); ++i) {
    const ButtonKind& kind = kButtons[i];
    GtkWidget* button = gtk_button_new();
    gtk_widget_set_size_request(button, kButtonSize, kButtonSize);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), kind.style_class);
    // The keyboard stays with the page, as with a title bar's buttons.
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_focus_on_click(button, FALSE);
    atk_object_set_name(gtk_widget_get_accessible(button), kind.name);
    bar.buttons[i] = ButtonState{button, &kind, &bar.actions};
    g_signal_connect(button, "clicked", G_CALLBACK(on_button_clicked), &bar.buttons[i]);
    g_signal_connect_after(button, "draw", G_CALLBACK(on_button_draw), &bar.buttons[i]);
    gtk_box_pack_start(GTK_BOX(row), button, FALSE, FALSE, 0);
  }
  return row;
}

gboolean on_edge_press(GtkWidget* /*widget*/, GdkEventButton* event, gpointer data) {
  const auto* state = static_cast<const EdgeState*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  gtk_window_begin_resize_drag(state->window, state->edge->edge, static_cast<int>(event->button),
                               static_cast<int>(std::lround(event->x_root)),
                               static_cast<int>(std::lround(event->y_root)), event->time);
  return TRUE;
}

void on_edge_realize(GtkWidget* widget, gpointer data) {
  const auto* state = static_cast<const EdgeState*>(data);
  GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), state->edge->cursor);
  // The overlay gives each of its children a window of the child's own size.
  gdk_window_set_cursor(gtk_widget_get_window(widget), cursor);
  if (cursor != nullptr) g_object_unref(cursor);
}

// The edges show while the window can be resized from them: no compositing manager (under one,
// GTK's decorations keep their own resize margin outside the page), and not maximised.
void show_edges(const TitleBar& bar) {
  const gboolean shown = bar.composited || bar.fixed ? FALSE : TRUE;
  for (const auto& edge : bar.edges) gtk_widget_set_visible(edge.widget, shown);
}

// A maximised window has no edges to resize from.
gboolean on_window_state(GtkWidget* /*widget*/, GdkEventWindowState* event, gpointer data) {
  auto* bar = static_cast<TitleBar*>(data);
  bar->fixed = (event->new_window_state &
                (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)) != 0;
  show_edges(*bar);
  return FALSE;
}

// A compositing manager may start or stop while the window is open. Connected with the window as
// the handler's object, so that it goes with the window; the bar is found through the window.
void on_composited_changed(GdkScreen* screen, gpointer window) {
  auto* bar = static_cast<TitleBar*>(g_object_get_data(G_OBJECT(window), kStateKey));
  if (bar == nullptr) return;
  bar->composited = gdk_screen_is_composited(screen) != 0;
  show_edges(*bar);
}

void add_edges(TitleBar& bar, GtkOverlay* overlay) {
  bar.edges.reserve(kEdges.size());
  for (const Edge& edge : kEdges) {
    GtkWidget* band = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(band), FALSE);
    gtk_widget_set_halign(band, edge.halign);
    gtk_widget_set_valign(band, edge.valign);
    gtk_widget_set_size_request(band, edge.width, edge.height);
    bar.edges.push_back(EdgeState{band, &edge, bar.window});
    g_signal_connect(band, "button-press-event", G_CALLBACK(on_edge_press), &bar.edges.back());
    g_signal_connect(band, "realize", G_CALLBACK(on_edge_realize), &bar.edges.back());
    gtk_overlay_add_overlay(overlay, band);
  }
  g_signal_connect(bar.window, "window-state-event", G_CALLBACK(on_window_state), &bar);
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(bar.window));
  g_signal_connect_object(screen, "composited-changed", G_CALLBACK(on_composited_changed), bar.window, GConnectFlags{});
  bar.composited = gdk_screen_is_composited(screen) != 0;
  show_edges(bar);
}

#ifdef MANAGER_AUTOMATION
gboolean on_probe(WebKitUserContentManager* /*manager*/, JSCValue* message, WebKitScriptMessageReply* reply,
                  gpointer data) {
  const auto* bar = static_cast<const TitleBar*>(data);
  json::Json answer = json::Json::array();
  for (const auto& button : bar->buttons) {
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(button.widget, GTK_WIDGET(bar->window), 0, 0, &x, &y);
    const char* name = atk_object_get_name(gtk_widget_get_accessible(button.widget));
    json::Json entry = json::Json::object();
    entry["name"] = name != nullptr ? name : "";
    entry["x"] = x;
    entry["y"] = y;
    entry["width"] = gtk_widget_get_allocated_width(button.widget);
    entry["height"] = gtk_widget_get_allocated_height(button.widget);
    answer.push_back(std::move(entry));
  }
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), json::compact(answer).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}
#endif

}  // namespace

void build_overlay_title_bar(GtkWindow* window, WebKitWebView* view, const OverlayTitleBar& setup,
                             TitleBarActions actions, bool test_probe) {
  install_style_once();
  auto owned = std::make_unique<TitleBar>();
  TitleBar& bar = *owned;
  bar.window = window;
  bar.actions = std::move(actions);
  g_object_set_data_full(G_OBJECT(window), kStateKey, owned.release(),
                         [](gpointer p) { delete static_cast<TitleBar*>(p); });

  // An empty title bar of our own, never shown: GTK draws the decorations itself (so the window
  // manager adds no frame) and gives the window no title bar at all.
  GtkWidget* empty = gtk_event_box_new();
  gtk_widget_set_no_show_all(empty, TRUE);
  gtk_window_set_titlebar(window, empty);
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), kWindowClass);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  add_edges(bar, GTK_OVERLAY(overlay));
  GtkWidget* buttons = make_buttons(bar, setup);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
  gtk_widget_show_all(buttons);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(overlay);
  gtk_container_add(GTK_CONTAINER(window), overlay);

#ifdef MANAGER_AUTOMATION
  if (test_probe) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "managerTestTitleBar", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::managerTestTitleBar", G_CALLBACK(on_probe), &bar);
  }
#else
  (void)test_probe;
#endif
}

}  // namespace manager::platform
