// The web view, its context and the page scheme.
#include "shell/page_view.h"

#include <libsoup/soup.h>

#include <cstdlib>
#include <filesystem>

#include "hollistern/log.h"
#include "hollistern/paths.h"
#include "shell/page_settings.h"

namespace hollistern::app::shell {
namespace {

const Logger kLog("[Hollistern] ");

// "holli://app/assets/x.js?v=1#y" -> "/assets/x.js"; nothing for another scheme or host.
std::optional<std::string> page_path(std::string_view uri) {
  const std::string prefix = std::string(kPageOrigin) + "/";
  if (!uri.starts_with(prefix)) return std::nullopt;
  std::string_view path = uri.substr(kPageOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& config = *static_cast<const GeneratedConfig*>(data);
  SchemeResponse answer = answer_page_request(config, webkit_uri_scheme_request_get_uri(request));
  auto* body = new std::vector<std::uint8_t>(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  if (!answer.mime_type.empty()) webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!answer.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_page_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    default: return FALSE;  // responses: WebKit's own decision
  }
}

// No window is ever made for the page.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

#ifdef HOLLISTERN_TEST_HOOKS
// Test builds: when HOLLISTERN_TEST_FILE_CHOOSER names a file, every file chooser of the page is
// answered with it at once, so that end-to-end tests pick a photo without a dialog. Without the
// variable the view's own dialog opens.
constexpr const char* kTestFileChooserVariable = "HOLLISTERN_TEST_FILE_CHOOSER";

gboolean answer_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  const char* file = std::getenv(kTestFileChooserVariable);
  if (!file || !*file) return FALSE;
  const char* files[] = {file, nullptr};
  webkit_file_chooser_request_select_files(request, files);
  return TRUE;
}
#endif

WebKitWebsiteDataManager* website_data_manager() {
  auto data = paths::data_home();
  if (!data) {
    // Without a data directory local storage cannot persist; the page still works for this run.
    kLog.line("No data directory for the web view's storage: {}", data.error().message());
    return webkit_website_data_manager_new_ephemeral();
  }
  const std::string base = (*data / "hollistern" / "webview").string();
  const std::string cache = (*data / "hollistern" / "webview" / "cache").string();
  return WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr));
}

}  // namespace

SchemeResponse answer_page_request(const GeneratedConfig& config, std::string_view uri) {
  SchemeResponse response;
  auto path = page_path(uri);
  const EmbeddedAsset* asset = path ? config.find_asset(*path) : nullptr;
  if (!asset) return response;
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    kLog.write(bytes.error().message());
    return response;
  }
  response.status = 200;
  response.mime_type = std::string(asset->mime_type);
  response.body = std::move(*bytes);
  if (asset->path == kIndexPath) response.content_security_policy = config.served_content_security_policy();
  return response;
}

bool is_page_uri(std::string_view uri) { return page_path(uri).has_value(); }

WebKitWebView* create_page_view(const GeneratedConfig& config, PageBridge& bridge) {
  WebKitWebsiteDataManager* data_manager = website_data_manager();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<GeneratedConfig*>(&config),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitSettings* settings = new_page_settings();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", bridge.content_manager(), nullptr));
  g_object_unref(settings);
  g_object_unref(context);

  const GdkRGBA transparent = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &transparent);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
#ifdef HOLLISTERN_TEST_HOOKS
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(answer_file_chooser), nullptr);
#endif
  // Drops keep WebKit's own drop target: it asks the drag's source for every type it knows, whatever
  // the view's target list names, so a narrowed list keeps no file out but loses the address a
  // browser's drag offers. The page refuses a drag that carries files itself (lib/drops.js), and no
  // navigation away from the page is ever made (decide_policy).
  bridge.attach(view);
  webkit_web_view_load_uri(view, std::string(kIndexUri).c_str());
  return view;
}

}  // namespace hollistern::app::shell
