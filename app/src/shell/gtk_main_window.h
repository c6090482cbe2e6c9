// The window "main" on GTK: 340 x 620, fixed size, decorated, transparent, above other windows at
// creation, in the taskbar, hidden (not closed) by its close button, showing the page's web view.
// Every operation of MainWindow is carried out on the main thread; placement in a corner works in
// physical pixels and is done again at the first configure after each map, when the frame's size is
// known.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "core/main_window.h"
#include "settings_storage.h"
#include "shell/app_config.h"
#include "shell/page_bridge.h"

namespace hollistern::app::shell {

inline constexpr int kWindowWidth = 340;
inline constexpr int kWindowHeight = 620;

class GtkMainWindow final : public MainWindow {
 public:
  // No window yet: until create() every operation does nothing. `bridge` must outlive this.
  explicit GtkMainWindow(PageBridge& bridge) : bridge_(bridge) {}
  // Main thread, once. Creates the window, shown, with its web view; `config` must outlive it.
  void create(GtkApplication* application, const GeneratedConfig& config);
  ~GtkMainWindow() override;
  GtkMainWindow(const GtkMainWindow&) = delete;
  GtkMainWindow& operator=(const GtkMainWindow&) = delete;

  void unminimize() override;
  void show() override;
  void hide() override;
  void focus() override;
  void set_always_on_top(bool on_top) override;
  void set_skip_taskbar(bool skip) override;
  void move_to_corner(WindowPosition corner) override;
  Result<bool> is_visible() const override;
  Result<bool> has_focus() const override;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  // Runs `operation` on the main thread when the window exists.
  void on_window(std::move_only_function<void(GtkWindow*)> operation);
  // Main thread: moves the frame to `corner` when the monitor and the frame can be measured.
  void place(WindowPosition corner);

  GtkWindow* window_ = nullptr;
  PageBridge& bridge_;
  GdkPixbuf* icon_ = nullptr;
  // Main thread only.
  std::optional<WindowPosition> corner_;
  bool place_at_configure_ = false;
  // The stacking last asked for; applied again once the window is mapped, since a window manager
  // drops a state change for a window it does not manage yet.
  bool keep_above_ = true;
};

}  // namespace hollistern::app::shell
