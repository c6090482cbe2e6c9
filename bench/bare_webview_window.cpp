// The floors of the idle window benchmark (app_shell_idle_bench.py): a bare GTK window holding one
// WebKitWebView with the application's own settings, window size and transparency, on a static
// page of text and a form, and nothing else (no page bridge, tray, daemon or timers); with "tick",
// the page also rewrites one line of text once a second, as the application's auto-lock countdown
// does. Prints "ready" on its standard output once the page has loaded, then runs until it is ended.
//   bare_webview_window <data directory> [tick]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "shell/gtk_main_window.h"
#include "shell/page_settings.h"

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Bare</title>
<style>body{font:14px sans-serif;margin:16px;background:#1e1e2e;color:#eee}input{width:100%}</style></head>
<body><h1>Passwords</h1><p>A static page with text and a form, drawn once.</p>
<label>Site <input type="text" value="example.com"></label>
<button type="button">Generate</button><p id="line" role="timer"></p>)";
// The countdown's work once a second: one text written in place.
constexpr const char* kTick = R"(<script>
let left = 900;
setInterval(() => {
  left = left > 0 ? left - 1 : 900;
  document.getElementById('line').textContent =
    `Auto-lock in ${Math.floor(left / 60)}:${String(left % 60).padStart(2, '0')}`;
}, 1000);
</script>)";
constexpr const char* kPageEnd = "</body></html>";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("ready");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool tick = argc == 3 && std::string(argv[2]) == "tick";
  if (argc != 2 && !tick) {
    std::fprintf(stderr, "usage: %s <data directory> [tick]\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  const std::string base = argv[1];
  const std::string cache = base + "/cache";
  auto* data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                        base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSettings* settings = hollistern::app::shell::new_page_settings();
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(context);
  const GdkRGBA transparent = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &transparent);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  using hollistern::app::shell::kWindowHeight;
  using hollistern::app::shell::kWindowWidth;
  gtk_widget_set_size_request(GTK_WIDGET(view), kWindowWidth, kWindowHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  const std::string page = std::string(kPage) + (tick ? kTick : "") + kPageEnd;
  webkit_web_view_load_html(view, page.c_str(), "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
