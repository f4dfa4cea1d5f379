// The main web view's web process can end under the page: a crash (WebKit's compositor has crashed
// inside Mesa's software renderer), or the memory limit. The window then keeps its last picture
// and answers nothing. This watch logs each end and loads the page again from the program, as at
// launch; the page reads its state afresh through its commands, since the session, the library
// and running installs all live on the native side, which never stopped.
//
// When the process ends again soon after each reload (PageRecovery says when), the window shows a
// plain GTK notice in place of the view, with a button that tries again. It is native on purpose:
// a page of ours would need the very process that keeps ending.
//
// Main thread only, like every GTK call.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/linux/page_recovery.h"

namespace manager::platform {

class WebProcessWatch {
  struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
  };
  template <class T>
  using Ref = std::unique_ptr<T, Unref>;

 public:
  // Watches `view` (taking a reference to it) and loads `page_uri` whenever the page comes back.
  WebProcessWatch(WebKitWebView* view, std::string page_uri);
  ~WebProcessWatch();
  WebProcessWatch(const WebProcessWatch&) = delete;
  WebProcessWatch& operator=(const WebProcessWatch&) = delete;

 private:
  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data);
  static void on_try_again(GtkButton* button, gpointer data);
  static gboolean on_reload(gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

  void load();
  void show_notice();
  void hide_notice();
  GtkWidget* build_notice();

  Ref<WebKitWebView> view_;  // ours too, so the view survives while the notice stands in its place
  std::string page_uri_;
  PageRecovery rule_;
  Ref<GtkWidget> notice_;  // built when first shown
  // Its button, ours too: a window destroyed while the notice shows destroys the notice's
  // children, and the button must outlive that for the handler to be taken off it.
  Ref<GtkWidget> try_again_;
  GtkWidget* holder_ = nullptr;  // the view's container while the notice stands in it (the window owns it)
  guint reload_source_ = 0;
};

}  // namespace manager::platform
