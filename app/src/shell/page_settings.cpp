#include "shell/page_settings.h"

namespace hollistern::app::shell {

WebKitSettings* new_page_settings() {
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-write-console-messages-to-stdout", FALSE,
      "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);
  // Measured idle under Xvfb, the page at rest for 60 s: without compositing the web process takes
  // less of a core (0.10-0.12 % against 0.12-0.13 %) and about half the memory (42-64 MiB against
  // 101-128 MiB proportional set), and a page of forms and text needs no GPU.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

}  // namespace hollistern::app::shell
