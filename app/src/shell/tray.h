// The tray "main-tray": an application indicator (StatusNotifierItem) with the tray image, the
// title "Hollistern Authenticator" and the menu of eleven items; the middle click on the icon acts
// as "show". What each item does is the tray's menu handler, given by the shell.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

#include "hollistern/error.h"
#include "shell/app_config.h"

typedef struct _AppIndicator AppIndicator;

namespace hollistern::app::shell {

struct TrayItem {
  std::string_view id;
  std::string_view label;
};

inline constexpr std::array<TrayItem, 11> kTrayItems{{
    {"show", "Show/Hide"},
    {"totp", "TOTP View"},
    {"password", "Password Generator"},
    {"authenticator", "Authenticator"},
    {"push_approvals", "Push Approvals"},
    {"virtual_key", "🔑 Virtual Security Key"},
    {"passkey_manager", "🔐 Passkey Manager"},
    {"settings", "Settings"},
    {"setup_wizard", "Setup Wizard"},
    {"lock", "Lock/Unlock"},
    {"quit", "Quit"},
}};

class Tray {
 public:
  using MenuHandler = std::function<void(std::string_view item_id)>;

  // Main thread. Saves the tray image as a PNG in `image_dir` (the indicator takes icons by file)
  // and shows the indicator. Fails when the image cannot be saved or the menu not built.
  static Result<std::unique_ptr<Tray>> create(const GeneratedConfig& config, const std::filesystem::path& image_dir,
                                              MenuHandler on_item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  Tray() = default;
  static void on_activate(GtkMenuItem* item, gpointer self);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  MenuHandler on_item_;
};

}  // namespace hollistern::app::shell
