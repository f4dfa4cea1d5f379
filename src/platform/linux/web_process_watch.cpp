#include "platform/linux/web_process_watch.h"

#include <utility>

#include "lib/log.h"

namespace manager::platform {
namespace {

// How the log words each end that WebKit reports.
struct EndWords {
  WebKitWebProcessTerminationReason reason;
  const char* words;
};
constexpr EndWords kEndWords[] = {
    {WEBKIT_WEB_PROCESS_CRASHED, "crashed"},
    {WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT, "went over its memory limit"},
    {WEBKIT_WEB_PROCESS_TERMINATED_BY_API, "was ended on request"},
};

std::string end_words(WebKitWebProcessTerminationReason reason) {
  for (const auto& entry : kEndWords) {
    if (entry.reason == reason) return entry.words;
  }
  return fmt::format("ended (reason {})", static_cast<int>(reason));
}

constexpr const char* kNoticeTitle = "The Manager's page could not be shown";
constexpr const char* kNoticeText =
    "The part that draws this window stopped three times in a row just after it started. "
    "The Manager itself goes on: running installs continue and your sign-in is kept.";
constexpr const char* kTryAgain = "Try again";

}  // namespace

WebProcessWatch::WebProcessWatch(WebKitWebView* view, std::string page_uri)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))), page_uri_(std::move(page_uri)) {
  g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK(on_terminated), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
}

WebProcessWatch::~WebProcessWatch() {
  if (reload_source_ != 0) g_source_remove(reload_source_);
  // By data, not by id: when the window went first, the view's handlers are gone already.
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  if (try_again_) g_signal_handlers_disconnect_by_data(try_again_.get(), this);
}

void WebProcessWatch::on_terminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<WebProcessWatch*>(data);
  const auto words = end_words(reason);
  if (self->rule_.ended(PageRecovery::Clock::now()) == PageRecovery::Step::ShowNotice) {
    log::warn(log::target::desktop,
              "window: the page's web process {} again soon after loading, {} times in a row; showing a notice "
              "until asked to try again",
              words, self->rule_.quick_ends());
    self->show_notice();
    return;
  }
  log::warn(log::target::desktop, "window: the page's web process {}; loading the page again", words);
  // From the loop rather than inside WebKit's own report of the end.
  if (self->reload_source_ == 0) self->reload_source_ = g_idle_add(on_reload, self);
}

gboolean WebProcessWatch::on_reload(gpointer data) {
  auto* self = static_cast<WebProcessWatch*>(data);
  self->reload_source_ = 0;
  self->load();
  return G_SOURCE_REMOVE;
}

void WebProcessWatch::load() {
  webkit_web_view_load_uri(view_.get(), page_uri_.c_str());
}

// Whether the page came back is worth a line next to the warning: the launch's own load is not.
void WebProcessWatch::on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebProcessWatch*>(data);
  // While the reload waits for the loop, a late word about the page that died is not the reload's.
  if (event != WEBKIT_LOAD_FINISHED || self->reload_source_ != 0) return;
  if (self->rule_.loaded(PageRecovery::Clock::now())) log::info(log::target::desktop, "window: the page loaded again");
}

void WebProcessWatch::on_try_again(GtkButton* /*button*/, gpointer data) {
  auto* self = static_cast<WebProcessWatch*>(data);
  log::info(log::target::desktop, "window: loading the page again as asked");
  self->rule_.try_again();
  self->hide_notice();
  self->load();
}

// Answers the notice with a reference of ours (no longer floating).
GtkWidget* WebProcessWatch::build_notice() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(box, 32);
  gtk_widget_set_margin_end(box, 32);

  GtkWidget* title = gtk_label_new(kNoticeTitle);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(attributes, pango_attr_scale_new(1.4));
  gtk_label_set_attributes(GTK_LABEL(title), attributes);
  pango_attr_list_unref(attributes);

  GtkWidget* text = gtk_label_new(kNoticeText);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);

  GtkWidget* button = gtk_button_new_with_label(kTryAgain);
  gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
  g_signal_connect(button, "clicked", G_CALLBACK(on_try_again), this);

  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 8);
  gtk_widget_show_all(box);
  try_again_.reset(GTK_WIDGET(g_object_ref(button)));
  return GTK_WIDGET(g_object_ref_sink(box));
}

void WebProcessWatch::show_notice() {
  if (holder_ != nullptr) return;
  GtkWidget* holder = gtk_widget_get_parent(GTK_WIDGET(view_.get()));
  if (holder == nullptr) return;  // the window is going
  if (!notice_) notice_.reset(build_notice());
  // The notice takes the view's place in its container; our reference keeps the view meanwhile.
  gtk_container_remove(GTK_CONTAINER(holder), GTK_WIDGET(view_.get()));
  gtk_container_add(GTK_CONTAINER(holder), notice_.get());
  holder_ = holder;
  // The button takes the keyboard, so Enter or the space bar tries again.
  gtk_widget_grab_focus(try_again_.get());
}

void WebProcessWatch::hide_notice() {
  if (holder_ == nullptr) return;
  gtk_container_remove(GTK_CONTAINER(holder_), notice_.get());
  gtk_container_add(GTK_CONTAINER(holder_), GTK_WIDGET(view_.get()));
  gtk_widget_show(GTK_WIDGET(view_.get()));
  gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
  holder_ = nullptr;
}

}  // namespace manager::platform
