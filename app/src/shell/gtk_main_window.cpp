// The window "main" over GTK 3 (X11).
#include "shell/gtk_main_window.h"

#include "shell/main_thread.h"
#include "shell/page_view.h"

namespace hollistern::app::shell {
namespace {

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new_static(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

void GtkMainWindow::create(GtkApplication* application, const GeneratedConfig& config) {
  GtkWidget* widget = gtk_application_window_new(application);
  window_ = GTK_WINDOW(widget);
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, std::string(config.product_name).c_str());
  icon_ = pixbuf_of(config.window_icon);
  gtk_window_set_icon(window_, icon_);
  gtk_window_set_decorated(window_, TRUE);
  gtk_window_set_skip_taskbar_hint(window_, FALSE);
  gtk_window_set_keep_above(window_, TRUE);
  // A transparent window needs the screen's RGBA visual and a window that paints nothing itself.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
    gtk_widget_set_visual(widget, rgba);
  }
  gtk_widget_set_app_paintable(widget, TRUE);

  WebKitWebView* view = create_page_view(config, bridge_);
  gtk_widget_set_size_request(GTK_WIDGET(view), kWindowWidth, kWindowHeight);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  // Not resizable: GTK then gives the window manager a minimum and maximum size equal to this one.
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(window_, FALSE);

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(widget, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), this);
  gtk_widget_show_all(widget);
}

GtkMainWindow::~GtkMainWindow() {
  if (!window_) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  g_object_unref(icon_);
}

gboolean GtkMainWindow::on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing hides: the application lives on in its tray.
  gtk_widget_hide(widget);
  return TRUE;
}

gboolean GtkMainWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  self->place_at_configure_ = self->corner_.has_value();
  gtk_window_set_keep_above(self->window_, self->keep_above_ ? TRUE : FALSE);
  return FALSE;
}

gboolean GtkMainWindow::on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (self->place_at_configure_ && self->corner_) {
    self->place_at_configure_ = false;
    // The configure handler must not move the window itself; once GTK has taken this event the frame
    // extents are current.
    run_on_main_later([self, corner = *self->corner_] { self->place(corner); });
  }
  return FALSE;
}

gboolean GtkMainWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  (void)self->bridge_.emit_all(kWindowFocusEvent, json::Value::null());  // a full queue drops it; nothing to tell
  return FALSE;
}

void GtkMainWindow::on_window(std::move_only_function<void(GtkWindow*)> operation) {
  run_on_main([this, operation = std::move(operation)]() mutable {
    if (window_) operation(window_);
  });
}

void GtkMainWindow::unminimize() {
  on_window([](GtkWindow* w) { gtk_window_deiconify(w); });
}

void GtkMainWindow::show() {
  on_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

void GtkMainWindow::hide() {
  on_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

void GtkMainWindow::focus() {
  on_window([](GtkWindow* w) { gtk_window_present(w); });
}

void GtkMainWindow::set_always_on_top(bool on_top) {
  on_window([this, on_top](GtkWindow* w) {
    keep_above_ = on_top;
    gtk_window_set_keep_above(w, on_top ? TRUE : FALSE);
  });
}

void GtkMainWindow::set_skip_taskbar(bool skip) {
  on_window([skip](GtkWindow* w) { gtk_window_set_skip_taskbar_hint(w, skip ? TRUE : FALSE); });
}

void GtkMainWindow::move_to_corner(WindowPosition corner) {
  on_window([this, corner](GtkWindow*) {
    corner_ = corner;
    place(corner);
  });
}

void GtkMainWindow::place(WindowPosition corner) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkRectangle frame{};
  int scale = 1;
  if (gdk_window && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    gdk_window_get_frame_extents(gdk_window, &frame);
    scale = gdk_window_get_scale_factor(gdk_window);
  } else {
    // Not mapped yet: no frame to measure. The inner size stands in, and the first configure after
    // the map places the window again with its frame.
    gtk_window_get_size(window_, &frame.width, &frame.height);
    place_at_configure_ = true;
  }
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* monitor =
      gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor || frame.width <= 0 || frame.height <= 0) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int monitor_scale = gdk_monitor_get_scale_factor(monitor);
  const PhysicalRect physical_monitor{area.x * monitor_scale, area.y * monitor_scale, area.width * monitor_scale,
                                      area.height * monitor_scale};
  const PhysicalRect physical_frame{0, 0, frame.width * scale, frame.height * scale};
  const PhysicalPoint target = corner_position(physical_monitor, physical_frame, corner);
  // GTK 3 moves in logical pixels; with the default north-west gravity the point is the frame's
  // top-left corner.
  gtk_window_move(window_, target.x / monitor_scale, target.y / monitor_scale);
}

Result<bool> GtkMainWindow::is_visible() const {
  auto visible = call_on_main([this] { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; });
  if (!visible) return fail("The window cannot be asked now");
  return *visible;
}

Result<bool> GtkMainWindow::has_focus() const {
  auto focused = call_on_main([this] { return window_ && gtk_window_is_active(window_) != FALSE; });
  if (!focused) return fail("The window cannot be asked now");
  return *focused;
}

}  // namespace hollistern::app::shell
