// The tray over libayatana-appindicator3.
#include "shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace hollistern::app::shell {
namespace {

// Shows an application indicator with a menu and passes the id of a chosen item to one handler.
// Creation writes the icon as a PNG before any widget exists, then builds the menu from kTrayItems
// and attaches it to the indicator. Activating an item reaches on_activate, which reads the id
// kept on that item. Destruction hides the indicator before releasing it and the menu.
constexpr std::string_view kTrayImageName = "hollistern-tray";
constexpr const char* kItemIdKey = "hollistern-tray-item";

Status save_tray_image(const RgbaImage& image, const std::filesystem::path& file) {
  // The pixels are borrowed, not copied, so `image` must outlive the pixbuf, which is released
  // before this returns.
  GBytes* bytes = g_bytes_new_static(image.rgba.data(), image.rgba.size());
  // Rows are tightly packed at four bytes a pixel: a width of 32 gives a stride of 128.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!saved) {
    // Copied first, because g_clear_error frees the message.
    std::string cause = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("Failed to save the tray image: " + cause);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(const GeneratedConfig& config, const std::filesystem::path& image_dir,
                                           MenuHandler on_item) {
  const auto image = image_dir / (std::string(kTrayImageName) + ".png");
  if (auto saved = save_tray_image(config.tray_icon, image); !saved) return std::unexpected(saved.error());

  std::unique_ptr<Tray> tray(new Tray());
  tray->on_item_ = std::move(on_item);
  tray->menu_ = gtk_menu_new();
  // Turns the floating reference into one this object owns, which the destructor gives back.
  g_object_ref_sink(tray->menu_);
  GtkWidget* show_item = nullptr;
  for (const auto& entry : kTrayItems) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.label).c_str());
    // Stored without a copy: the ids are string literals, so the pointer stays valid and ends in
    // the null that on_activate relies on.
    g_object_set_data(G_OBJECT(item), kItemIdKey, const_cast<char*>(entry.id.data()));
    // The raw pointer outlasts the return, since moving the unique_ptr leaves the Tray at the same
    // address.
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), item);
    if (entry.id == "show") show_item = item;
  }
  gtk_widget_show_all(tray->menu_);

  tray->indicator_ = app_indicator_new(std::string(config.tray.id).c_str(), std::string(kTrayImageName).c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(tray->indicator_, image_dir.c_str());
  app_indicator_set_icon_full(tray->indicator_, std::string(kTrayImageName).c_str(),
                              std::string(config.tray.tooltip).c_str());
  app_indicator_set_title(tray->indicator_, std::string(config.tray.tooltip).c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  // No click on the icon itself reaches an indicator; the middle click is the one it passes on.
  app_indicator_set_secondary_activate_target(tray->indicator_, show_item);
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    g_signal_handlers_disconnect_by_data(menu_, this);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::on_activate(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  // Calling an empty std::function would throw, so a missing handler is skipped.
  if (id && self->on_item_) self->on_item_(id);
}

}  // namespace hollistern::app::shell
