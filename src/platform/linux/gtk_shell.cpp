#include "platform/linux/gtk_shell.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/command.h"
#include "lib/files.h"
#include "lib/log.h"
#include "platform/linux/motion_form.h"
#include "platform/linux/title_bar.h"
#include "platform/linux/web_process_watch.h"
#include "platform/start_program.h"

namespace manager::platform {
namespace {

// The page's own scheme; the page is "manager://localhost/index.html".
constexpr const char* kScheme = "manager";
constexpr const char* kOrigin = "manager://localhost/";
// The name under which the page posts its calls: window.webkit.messageHandlers.manager.
constexpr const char* kChannel = "manager";
// The page's direct window operations (moving the window from its drag regions, the window
// buttons) take a channel of their own: they are the shell's, like a title bar's, and never reach
// the Manager's command table.
constexpr const char* kWindowChannel = "managerWindow";

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
void unref_object(GObject* o) {
  g_object_unref(o);
}
void free_error(GError* e) {
  g_error_free(e);
}
void free_chars(char* p) {
  g_free(p);
}
using EventPtr = std::unique_ptr<GdkEvent, Deleter<GdkEvent, gdk_event_free>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, free_error>>;
using CharsPtr = std::unique_ptr<char, Deleter<char, free_chars>>;
using ObjectPtr = std::unique_ptr<GObject, Deleter<GObject, unref_object>>;

template <class T>
ObjectPtr own(T* object) {
  return ObjectPtr(G_OBJECT(object));
}

int to_pixels(double logical) {
  return static_cast<int>(std::lround(logical));
}

// Unless told to track what changed, WebKit composites and hands over the whole window for every
// change on screen. Without a graphics processor that runs on the processor (Mesa's software
// renderer) and costs a tenth of a processor second or more a frame, however small the change: a
// progress bar stepping twice a second kept a core a quarter busy. With these features a change
// redraws the region it touched. They are named by WebKit's own identifiers; one that this WebKit
// does not have is left alone.
constexpr std::array<std::string_view, 3> kDamageTracking{
    "PropagateDamagingInformation", "UseDamagingInformationForCompositing", "UnifyDamagedRegions"};

using FeatureListPtr = std::unique_ptr<WebKitFeatureList, Deleter<WebKitFeatureList, webkit_feature_list_unref>>;

void track_damage(WebKitSettings* settings) {
  const FeatureListPtr features(webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (std::find(kDamageTracking.begin(), kDamageTracking.end(), id) != kDamageTracking.end()) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

using GdkWindowPtr = std::unique_ptr<GdkWindow, Deleter<GdkWindow, gdk_window_destroy>>;

// The GL renderer of the screen's display, as GTK reaches it (GLX or EGL), or none when GTK can
// make no GL context there (no GL at all, or GL turned off with GDK_GL=disable). The context is made
// on a window of its own that is never shown and goes with it: a GL context on the Manager's own
// window would have GTK draw that window through GL from then on. WebKit makes its own contexts
// and never sees this one.
std::optional<std::string> gl_renderer(GdkScreen* screen) {
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.width = 1;
  attributes.height = 1;
  const GdkWindowPtr window(gdk_window_new(gdk_screen_get_root_window(screen), &attributes, 0));
  if (!window) return std::nullopt;
  GError* raw = nullptr;
  const ObjectPtr context(G_OBJECT(gdk_window_create_gl_context(window.get(), &raw)));
  ErrorPtr error(raw);
  if (!context) return std::nullopt;
  auto* gl = GDK_GL_CONTEXT(context.get());
  if (gdk_gl_context_realize(gl, &raw) == 0) {
    error.reset(raw);
    return std::nullopt;
  }
  gdk_gl_context_make_current(gl);
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  std::optional<std::string> renderer;
  if (name != nullptr) renderer = name;
  gdk_gl_context_clear_current();
  return renderer;
}

// Decided once, before the page first loads: the page reads the form from its document element
// before its first paint (see the user script in build_window), the view's settings carry the
// compositing choice into every web process it starts, and a page that reloads after its web
// process ended keeps both.
MotionChoice decide_motion(GdkScreen* screen) {
  MotionChoice choice =
      choose_motion(MotionFacts{environment("MANAGER_MOTION"), environment("WEBKIT_DISABLE_COMPOSITING_MODE")},
                    [screen] { return screen != nullptr ? gl_renderer(screen) : std::nullopt; });
  log::info(log::target::desktop, "window: the page's motion is {}", describe_motion(choice));
  return choice;
}

// The same switch as WEBKIT_DISABLE_COMPOSITING_MODE (both leave WebKit's accelerated compositing
// preference off), but for this view alone and without changing the environment that the Manager
// hands to the programs it starts. Set before the first load, so no web process ever composites.
void apply_compositing(WebKitSettings* settings, Compositing compositing) {
  if (compositing == Compositing::Off) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

using UserScriptPtr = std::unique_ptr<WebKitUserScript, Deleter<WebKitUserScript, webkit_user_script_unref>>;

// Marks the page's document element with the form (data-motion="full" or "lean") as the document
// starts, before any of the page's own scripts or styles: its style sheets and the fog follow it
// from the first paint. A user script is the shell's, so the page's policy does not apply to it.
void tell_motion(WebKitUserContentManager* content, MotionForm form) {
  const std::string source =
      fmt::format("document.documentElement.setAttribute(\"data-motion\", \"{}\");", motion_word(form));
  const UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace

struct GtkShell::Impl {
  Impl(GtkShell& owner, ShellServices s) : self(owner), services(std::move(s)) {}

  GtkShell& self;
  ShellServices services;
  ShellApplication application;
  ShellHooks hooks;

  ObjectPtr app;
  ObjectPtr web_context;
  GtkWidget* window = nullptr;    // owned by the application
  WebKitWebView* view = nullptr;  // owned by the window
  // What the single-instance guard decided, once it has.
  std::optional<InstanceRole> role;
  bool activated = false;
  bool automation = false;
  std::atomic<bool> iconified{false};
  // The pointer's last button press on the page and whether that button is still down: a move
  // starts from the press that the page saw, and only while the button is held (a click that has
  // ended moves nothing).
  EventPtr last_press;
  bool press_held = false;
  std::atomic<bool> stopped{false};
  std::optional<int> exit_code;
  std::unique_ptr<Updater> updater;

  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;

  struct MenuItem {
    Impl* impl;
    std::string id;
  };
  struct Tray {
    ObjectPtr indicator;
    GtkWidget* menu = nullptr;
    std::list<MenuItem> items;
  };
  std::map<std::string, Tray, std::less<>> trays;

  std::unique_ptr<Window> main;
  std::unique_ptr<SystemPrograms> programs = make_system_programs();
  std::unique_ptr<MigrationPlatform> migration = make_migration_platform();
  std::unique_ptr<LoginItems> login;
  // Last, so it lets go of the view before anything else goes.
  std::unique_ptr<WebProcessWatch> page_watch;

  // One queue for main-thread steps and events, so that both keep the order they were given in.
  void post(std::function<void()> step) {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(step));
    if (drain_scheduled) return;
    drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  }

  static gboolean drain(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(impl->queue_mutex);
      batch.swap(impl->queue);
      impl->drain_scheduled = false;
    }
    for (auto& step : batch) step();
    return G_SOURCE_REMOVE;
  }

  static bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != 0; }

  // Runs `fn` on the main thread and answers its answer, waiting when called from elsewhere.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_main_thread()) return fn();
    if (stopped.load()) return R(fail("the shell has stopped"));
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto answer = job->get_future();
    post([job] { (*job)(); });
    return answer.get();
  }

  void build_window();
  Status make_tray(const TrayDefinition& definition);
};

namespace {

using Impl = GtkShell::Impl;

class GtkWindowOps final : public Window {
 public:
  explicit GtkWindowOps(Impl& impl) : impl_(impl) {}

  Status show() override {
    return impl_.call([this]() -> Status {
      gtk_widget_show(impl_.window);
      return {};
    });
  }
  Status hide() override {
    return impl_.call([this]() -> Status {
      gtk_widget_hide(impl_.window);
      return {};
    });
  }
  Status minimise() override {
    return impl_.call([this]() -> Status {
      gtk_window_iconify(GTK_WINDOW(impl_.window));
      return {};
    });
  }
  Status unminimise() override {
    return impl_.call([this]() -> Status {
      gtk_window_deiconify(GTK_WINDOW(impl_.window));
      return {};
    });
  }
  Status focus() override {
    return impl_.call([this]() -> Status {
      gtk_window_present(GTK_WINDOW(impl_.window));
      gtk_widget_grab_focus(GTK_WIDGET(impl_.view));
      return {};
    });
  }
  Result<bool> is_visible() override {
    return impl_.call([this]() -> Result<bool> { return gtk_widget_get_visible(impl_.window) != 0; });
  }
  Result<bool> is_minimised() override {
    return impl_.call([this]() -> Result<bool> { return impl_.iconified.load(); });
  }
  Status set_min_size(LogicalSize size) override {
    return impl_.call([this, size]() -> Status {
      GdkGeometry hints{};
      hints.min_width = to_pixels(size.width);
      hints.min_height = to_pixels(size.height);
      gtk_window_set_geometry_hints(GTK_WINDOW(impl_.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
      return {};
    });
  }
  Status set_size(LogicalSize size) override {
    return impl_.call([this, size]() -> Status {
      gtk_window_resize(GTK_WINDOW(impl_.window), to_pixels(size.width), to_pixels(size.height));
      return {};
    });
  }
  Status set_position(PhysicalPosition position) override {
    return impl_.call([this, position]() -> Status {
      auto monitor = monitor_now();
      const double scale = monitor && *monitor ? (*monitor)->scale : 1.0;
      gtk_window_move(GTK_WINDOW(impl_.window), static_cast<int>(std::lround(position.x / scale)),
                      static_cast<int>(std::lround(position.y / scale)));
      return {};
    });
  }
  Result<std::optional<Monitor>> current_monitor() override {
    return impl_.call([this] { return monitor_now(); });
  }

 private:
  // GTK 3 measures monitors in logical pixels with a whole scale factor.
  Result<std::optional<Monitor>> monitor_now() {
    gtk_widget_realize(impl_.window);
    GdkWindow* native = gtk_widget_get_window(impl_.window);
    GdkDisplay* display = gtk_widget_get_display(impl_.window);
    if (native == nullptr || display == nullptr) return std::optional<Monitor>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, native);
    if (monitor == nullptr) return std::optional<Monitor>();
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return std::optional<Monitor>(Monitor{static_cast<std::uint32_t>(area.width * scale),
                                          static_cast<std::uint32_t>(area.height * scale), area.x * scale,
                                          area.y * scale, static_cast<double>(scale)});
  }

  Impl& impl_;
};

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = impl->hooks.serve(path != nullptr ? path : "");
  if (!served) return finish_with_error(request, served.error());

  auto* text = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  auto stream = own(g_memory_input_stream_new_from_bytes(bytes));
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  auto response = own(webkit_uri_scheme_response_new(G_INPUT_STREAM(stream.get()), size));
  auto* r = WEBKIT_URI_SCHEME_RESPONSE(response.get());
  webkit_uri_scheme_response_set_status(r, 200, "OK");
  webkit_uri_scheme_response_set_content_type(r, served->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->media_type.c_str());
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, r);
}

// The reply travels back to the main thread, the only one that may touch the page's values.
ChannelReply make_reply(Impl* impl, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [impl, js, reply, once](bool ok, json::Json payload) {
    if (once->exchange(true)) return;
    json::Json envelope = json::Json::object();
    envelope["ok"] = ok;
    envelope[ok ? "value" : "error"] = std::move(payload);
    impl->post([js, reply, text = json::compact(envelope)] {
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
}

gboolean on_page_call(WebKitUserContentManager* /*manager*/, JSCValue* message, WebKitScriptMessageReply* reply,
                      gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  ChannelReply answer = make_reply(impl, message, reply);
  CharsPtr text(jsc_value_to_json(message, 0));
  // Arguments nested too deep are kept down to the reader's limit and refused below, naming their key.
  auto call = json::parse_keeping_deep(text ? text.get() : "null", "args");
  if (!call || !call->is_object() || !call->contains("cmd") || !(*call)["cmd"].is_string()) {
    answer(false, json::Json("a call needs a command name"));
    return TRUE;
  }
  const std::string name = (*call)["cmd"].get<std::string>();
  // Read in place and measured before anything copies them.
  static const json::Json kNoArgs = json::Json::object();
  const auto given = call->find("args");
  const json::Json& args = given != call->end() ? *given : kNoArgs;
  if (auto depth = commands::check_args_depth(name, args); !depth) {
    answer(false, json::Json(depth.error()));
    return TRUE;
  }
  if (!impl->hooks.invoke(name, args, answer)) answer(false, json::Json(impl->hooks.not_found_text(name)));
  return TRUE;
}

// Runs before the web view's own handling, which still gets the event.
gboolean on_button_press(GtkWidget* /*widget*/, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (event->type != GDK_BUTTON_PRESS) return FALSE;  // GTK's extra double-click events repeat a press
  impl->last_press.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  impl->press_held = true;
  return FALSE;
}

gboolean on_button_release(GtkWidget* /*widget*/, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->last_press && impl->last_press->button.button == event->button) impl->press_held = false;
  return FALSE;
}

// Hands the window to the window manager (or GDK's own emulation when there is none) to follow
// the pointer until the button is released.
void start_window_move(Impl& impl) {
  if (!impl.last_press || !impl.press_held) return;
  const GdkEventButton& press = impl.last_press->button;
  impl.press_held = false;  // the release goes to whoever moves the window
  gtk_window_begin_move_drag(GTK_WINDOW(impl.window), static_cast<int>(press.button),
                             static_cast<int>(std::lround(press.x_root)), static_cast<int>(std::lround(press.y_root)),
                             press.time);
}

void toggle_maximised(Impl& impl) {
  auto* window = GTK_WINDOW(impl.window);
  if (gtk_window_is_maximized(window) != 0)
    gtk_window_unmaximize(window);
  else
    gtk_window_maximize(window);
}

void minimise_window(Impl& impl) {
  gtk_window_iconify(GTK_WINDOW(impl.window));
}

// As the title bar's close button: the window-event hook decides (the Manager hides the window).
void close_window(Impl& impl) {
  gtk_window_close(GTK_WINDOW(impl.window));
}

struct WindowOperation {
  std::string_view name;
  void (*run)(Impl&);
};
constexpr WindowOperation kWindowOperations[] = {
    {"start-dragging", start_window_move},
    {"toggle-maximize", toggle_maximised},
    {"minimize", minimise_window},
    {"close", close_window},
};

// The page posts the operation's name; the reply says whether the shell knows it.
gboolean on_window_operation(WebKitUserContentManager* /*manager*/, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const WindowOperation* found = nullptr;
  if (jsc_value_is_string(message) != 0) {
    // As bytes with their length: a C string would end at a NUL inside the name.
    const std::unique_ptr<GBytes, Deleter<GBytes, g_bytes_unref>> bytes(jsc_value_to_string_as_bytes(message));
    gsize size = 0;
    const auto* text = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
    const std::string_view name(text != nullptr ? text : "", text != nullptr ? size : 0);
    for (const auto& operation : kWindowOperations) {
      if (operation.name == name) found = &operation;
    }
  }
  if (found != nullptr && impl->window != nullptr) found->run(*impl);
  JSCValue* known = jsc_value_new_boolean(jsc_value_get_context(message), found != nullptr ? TRUE : FALSE);
  webkit_script_message_reply_return_value(reply, known);
  g_object_unref(known);
  return TRUE;
}

gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const bool taken = impl->hooks.window_event(impl->application.window.label, WindowEvent::CloseRequested);
  return taken ? TRUE : FALSE;
}

gboolean on_window_state(GtkWidget* /*widget*/, GdkEventWindowState* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->iconified.store((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  return FALSE;
}

// The page stays on its own scheme: no navigation elsewhere and no new windows.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer /*data*/) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || std::string_view(uri).rfind(kOrigin, 0) != 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_tray_item(GtkMenuItem* /*item*/, gpointer data) {
  auto* entry = static_cast<Impl::MenuItem*>(data);
  if (entry->impl->hooks.tray_menu) entry->impl->hooks.tray_menu(entry->id);
}

#ifdef MANAGER_AUTOMATION
// Test builds only: a WebDriver session drives the main web view, and the page may ask the shell
// to emit events from another thread, as the Manager's tasks do.
WebKitWebView* on_create_web_view(WebKitAutomationSession* /*session*/, gpointer data) {
  return static_cast<Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, static_cast<Impl*>(data)->application.product_name.c_str());
  webkit_application_info_set_version(info, 0, 2, 38);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

gboolean on_test_emit(WebKitUserContentManager* /*manager*/, JSCValue* message, WebKitScriptMessageReply* reply,
                      gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  CharsPtr text(jsc_value_to_json(message, 0));
  auto call = json::parse(text ? text.get() : "null");
  if (call && call->is_object() && (*call)["event"].is_string() && (*call)["count"].is_number_unsigned()) {
    std::thread([impl, event = (*call)["event"].get<std::string>(), payload = (*call)["payload"],
                 count = (*call)["count"].get<std::size_t>()] {
      for (std::size_t n = 0; n < count; ++n) {
        json::Json p = payload;
        p["n"] = n;
        impl->self.emit(event, p);
      }
    }).detach();
  }
  JSCValue* done = jsc_value_new_boolean(jsc_value_get_context(message), TRUE);
  webkit_script_message_reply_return_value(reply, done);
  g_object_unref(done);
  return TRUE;
}
#endif

GdkPixbuf* pixbuf_of(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

void on_activate(GApplication* /*app*/, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->activated) {
    // Queued behind the setup: a launch that came while this one was still starting (the bus name
    // is held from the first moments of start-up) shows a window that setup has already placed.
    impl->post([impl] {
      if (impl->hooks.second_instance) impl->hooks.second_instance();
    });
    return;
  }
  impl->activated = true;
  impl->build_window();
  // Setup runs from the loop itself, once it turns.
  impl->post([impl] {
    if (impl->hooks.setup) impl->hooks.setup();
  });
}

}  // namespace

void GtkShell::Impl::build_window() {
  const WindowSetup& w = application.window;
  web_context = own(webkit_web_context_new());
  auto* context = WEBKIT_WEB_CONTEXT(web_context.get());
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // The page loads covers and clips from the shop itself; a shop with a certificate of its own is
  // reached only when the web view is told to accept that certificate from that host.
  if (const auto& pinned = application.pinned_certificate) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(pinned->file.c_str(), &error);
    if (certificate != nullptr) {
      webkit_web_context_allow_tls_certificate_for_host(context, certificate, pinned->host.c_str());
      g_object_unref(certificate);
    } else {
      // The page still works; only the shop's pictures will not load.
      g_warning("the shop's certificate %s cannot be read: %s", pinned->file.c_str(), error->message);
      g_error_free(error);
    }
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::manager", G_CALLBACK(on_page_call), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kWindowChannel, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::managerWindow", G_CALLBACK(on_window_operation), this);
  const MotionChoice motion = decide_motion(gdk_screen_get_default());
  tell_motion(content, motion.form);

#ifdef MANAGER_AUTOMATION
  automation =
      std::find(services.arguments.begin(), services.arguments.end(), "--automation") != services.arguments.end();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "managerTest", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::managerTest", G_CALLBACK(on_test_emit), this);
  }
#endif

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  track_damage(settings);
  apply_compositing(settings, motion.compositing);
  const GdkRGBA background{w.background[0] / 255.0, w.background[1] / 255.0, w.background[2] / 255.0,
                           w.background[3] / 255.0};
  webkit_web_view_set_background_color(view, &background);
  if (!w.file_drop) gtk_drag_dest_unset(GTK_WIDGET(view));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), this);

  window = gtk_application_window_new(GTK_APPLICATION(app.get()));
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), to_pixels(w.width), to_pixels(w.height));
  GdkGeometry hints{};
  hints.min_width = to_pixels(w.min_width);
  hints.min_height = to_pixels(w.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (!application.window_icon.rgba.empty()) {
    GdkPixbuf* icon = pixbuf_of(application.window_icon);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  if (w.overlay_title_bar) {
    build_overlay_title_bar(GTK_WINDOW(window), view, *w.overlay_title_bar,
                            TitleBarActions{[this] { close_window(*this); }, [this] { minimise_window(*this); },
                                            [this] { toggle_maximised(*this); }},
                            automation);
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  gtk_widget_realize(window);
  main = std::make_unique<GtkWindowOps>(*this);

  const std::string page = std::string(kOrigin) + w.content;
  page_watch = std::make_unique<WebProcessWatch>(view, page);
  webkit_web_view_load_uri(view, page.c_str());
}

Status GtkShell::Impl::make_tray(const TrayDefinition& definition) {
  // The indicator takes its icon by name from a folder of ours.
  const char* runtime = g_get_user_runtime_dir();
  const auto folder = std::filesystem::path(runtime) / fmt::format("{}-{}", services.application_id, ::getpid());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(files::errno_text(ec.value()));
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  const std::string icon_name = "tray-" + definition.id;
  GdkPixbuf* icon = pixbuf_of(definition.icon);
  GError* raw = nullptr;
  const std::string file = (folder / (icon_name + ".png")).string();
  const bool saved = gdk_pixbuf_save(icon, file.c_str(), "png", &raw, nullptr) != 0;
  g_object_unref(icon);
  ErrorPtr error(raw);
  if (!saved) return fail(error ? error->message : "the tray icon could not be written");

  const std::string indicator_id = fmt::format("{}-{}", services.application_id, definition.id);
  Tray tray;
  tray.indicator = own(app_indicator_new_with_path(indicator_id.c_str(), icon_name.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.string().c_str()));
  if (!tray.indicator) return fail("the system gave no tray icon");
  auto* indicator = APP_INDICATOR(tray.indicator.get());
  app_indicator_set_title(indicator, definition.text.c_str());
  app_indicator_set_icon_full(indicator, icon_name.c_str(), definition.text.c_str());
  tray.menu = gtk_menu_new();
  auto [it, added] = trays.emplace(definition.id, std::move(tray));
  Tray& placed = it->second;
  for (const auto& entry : definition.menu) {
    GtkWidget* item = nullptr;
    if (entry.id.empty()) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
      placed.items.push_back(MenuItem{this, entry.id});
      g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), &placed.items.back());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(placed.menu), item);
  }
  gtk_widget_show_all(placed.menu);
  app_indicator_set_menu(indicator, GTK_MENU(placed.menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

GtkShell::GtkShell(ShellServices services) : impl_(std::make_unique<Impl>(*this, std::move(services))) {
  impl_->login = make_login_items(impl_->services.login_agent);
}

GtkShell::~GtkShell() = default;

void GtkShell::set_hooks(ShellHooks hooks) {
  impl_->hooks = std::move(hooks);
}

Result<InstanceRole> GtkShell::claim_instance() {
  if (impl_->role) return *impl_->role;
  if (!impl_->app) {
    impl_->app = own(gtk_application_new(impl_->services.application_id.c_str(), static_cast<GApplicationFlags>(0)));
    g_signal_connect(impl_->app.get(), "activate", G_CALLBACK(on_activate), impl_.get());
  }
  GApplication* app = G_APPLICATION(impl_->app.get());
  // The first launch takes the name here (and GTK starts up); nothing reaches it over the bus until
  // its event loop turns, which is after run() has been given the window.
  GError* raw = nullptr;
  const bool registered = g_application_register(app, nullptr, &raw) != 0;
  const ErrorPtr error(raw);
  if (!registered) return fail(error ? error->message : "the application could not be registered");
  if (!g_application_get_is_remote(app)) return *(impl_->role = InstanceRole::First);
  // The running Manager shows its window. The request is sent without waiting for an answer, so it
  // must have left before this process ends.
  g_application_activate(app);
  if (GDBusConnection* bus = g_application_get_dbus_connection(app))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return *(impl_->role = InstanceRole::HandedOver);
}

int GtkShell::run(ShellApplication application) {
  impl_->application = std::move(application);
  const auto role = claim_instance();
  if (!role) {
    std::fprintf(stderr, "Failed to register: %s\n", role.error().c_str());
    return 1;
  }
  if (*role == InstanceRole::HandedOver) return 0;
  // GTK gets no arguments of ours: the Manager reads its own ("--autostart") where it needs them.
  std::string program = impl_->services.arguments.empty() ? "darodevev-manager" : impl_->services.arguments.front();
  char* argv[] = {program.data(), nullptr};
  const int status = g_application_run(G_APPLICATION(impl_->app.get()), 1, argv);
  impl_->stopped.store(true);
  return impl_->exit_code.value_or(status);
}

void GtkShell::emit(std::string_view event, const json::Json& payload) {
  std::string script = fmt::format("window.dispatchEvent(new CustomEvent({}, {{detail: {}}}));",
                                   json::compact(json::Json("manager:" + std::string(event))), json::compact(payload));
  impl_->post([impl = impl_.get(), script = std::move(script)] {
    if (impl->view == nullptr) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkShell::run_on_main(std::function<void()> step) {
  impl_->post(std::move(step));
}

Window* GtkShell::window(std::string_view label) {
  return label == impl_->application.window.label ? impl_->main.get() : nullptr;
}

bool GtkShell::has_tray(std::string_view id) {
  auto exists = impl_->call([&]() -> Result<bool> { return impl_->trays.count(id) > 0; });
  return exists && *exists;
}

Status GtkShell::add_tray(const TrayDefinition& definition) {
  return impl_->call([&]() -> Status {
    if (impl_->trays.count(definition.id) > 0) return fail(fmt::format("a tray icon {} exists", definition.id));
    return impl_->make_tray(definition);
  });
}

Status GtkShell::set_tray_visible(std::string_view id, bool visible) {
  return impl_->call([&]() -> Status {
    const auto it = impl_->trays.find(id);
    if (it == impl_->trays.end()) return fail(fmt::format("no tray icon {}", id));
    app_indicator_set_status(APP_INDICATOR(it->second.indicator.get()),
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  });
}

LoginItems& GtkShell::login_items() {
  return *impl_->login;
}
SystemPrograms& GtkShell::programs() {
  return *impl_->programs;
}

MigrationPlatform& GtkShell::migration() {
  return *impl_->migration;
}

Result<std::optional<std::filesystem::path>> GtkShell::pick_folder(const FolderRequest& request) {
  using Answer = Result<std::optional<std::filesystem::path>>;
  // The dialog runs a loop of its own on the main thread; asked from there it would stall the
  // command that asked.
  if (Impl::on_main_thread()) return fail("the folder picker is asked for from a blocking task");
  return impl_->call([&]() -> Answer {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), impl_->window != nullptr ? GTK_WINDOW(impl_->window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    auto owned = own(dialog);
    if (request.start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request.start->c_str());
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) {
      return std::optional<std::filesystem::path>();
    }
    CharsPtr chosen(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (!chosen) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(chosen.get());
  });
}

void GtkShell::exit(int code) {
  impl_->post([impl = impl_.get(), code] {
    impl->exit_code = code;
    g_application_quit(G_APPLICATION(impl->app.get()));
  });
}

Status GtkShell::restart() {
  // In place of this process, so that the single-instance name is free for the new one. The
  // program's path is the one noted at start: after a self-update the running file has been
  // moved aside and deleted, and the new program stands where the old one stood.
  const auto program = impl_->services.login_agent.program;
  std::vector<std::string> args = impl_->services.arguments;
  if (args.empty()) args.push_back(program.string());
  return replace_process(program, args);
}

void GtkShell::set_updater(std::unique_ptr<Updater> updater) {
  impl_->updater = std::move(updater);
}

Updater& GtkShell::updater() {
  return impl_->updater ? *impl_->updater : Shell::updater();
}

bool GtkShell::started_at_login() {
  const auto& args = impl_->services.arguments;
  return std::find(args.begin(), args.end(), "--autostart") != args.end();
}

std::vector<std::string> process_arguments() {
  // Read with the Manager's own reader, which opens close-on-exec as every descriptor of ours is.
  const auto text = files::read_file("/proc/self/cmdline");
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace manager::platform
