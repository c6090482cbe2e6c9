// The page bridge over WebKit's user scripts, script-message handlers and script evaluation.
#include "shell/page_bridge.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>
#include <vector>

#include "dispatch/page_message.h"
#include "hollistern/secret_buffer.h"
#include "hollistern/secret_memory.h"
#include "shell/link_opener.h"
#include "shell/main_thread.h"

namespace hollistern::app::shell {
namespace {

constexpr const char* kInvokeHandler = "hollisternInvoke";
constexpr const char* kReadyHandler = "hollisternReady";
constexpr std::string_view kPluginPrefix = "plugin:";
const std::vector<std::string_view> kOpenerSchemes = {"mailto", "tel", "http", "https"};

// Defined before any script of the page runs and frozen, so that the page can neither replace nor
// widen it. `invoke` rejects with the error text itself; `listen` calls its handler with each
// event's payload and returns the function that stops listening; `ready` tells the shell to deliver the events it
// holds. The message goes to the shell as its JSON text and the answer comes back as its JSON text,
// each decoded once, where it is used: a photo's bytes never become an engine value in the shell.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  const post = window.webkit.messageHandlers;
  const invokeHandler = post.hollisternInvoke;
  const readyHandler = post.hollisternReady;
  const { stringify, parse } = JSON;
  const listeners = new Map();
  const errorText = (e) => (e !== null && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e);
  const api = Object.freeze({
    invoke(name, args) {
      let text;
      try {
        text = stringify({ name: String(name), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject('Invalid invocation');
      }
      return invokeHandler.postMessage(text).then((answer) => parse(answer), (e) => { throw errorText(e); });
    },
    listen(name, handler) {
      if (typeof handler !== 'function') throw new TypeError('listen needs a function');
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(key).add(entry);
      return () => { const set = listeners.get(key); if (set) set.delete(entry); };
    },
    ready() { readyHandler.postMessage(null); },
  });
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of [...set]) {
      try { entry(payload); } catch (e) { console.error('listener of ' + name + ' failed:', e); }
    }
  };
  Object.defineProperty(window, '__hollistern', { value: api, writable: false, configurable: false });
  Object.defineProperty(window, '__hollisternDeliver', { value: deliver, writable: false, configurable: false });
})();
)JS";

// The body a test evaluates, wrapped so that its value or its error's message comes back as data.
constexpr std::string_view kEvaluateWrapper = R"JS(try {
  const value = await (async () => { %s
  })();
  return JSON.stringify({ ok: value === undefined ? null : value });
} catch (e) {
  return JSON.stringify({ error: (e !== null && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e) });
})JS";

std::string delivery_script(std::string_view event, const json::Value& payload) {
  return fmt::format("window.__hollisternDeliver({}, {});", json::write(json::Value::string(event)).view(),
                     json::write(payload).view());
}

// The page's message as JSON text in secret memory: it carries what the user typed (a PIN, set-up
// answers), so the engine's copy handed to us is wiped before it is freed. The bridge script sends
// the text itself; any other value posted to the handler is turned into its text here.
SecretBuffer js_to_json(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return SecretBuffer::from_text("null");
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (text == nullptr) return SecretBuffer::from_text("null");
  const std::size_t length = std::strlen(text);
  SecretBuffer out = SecretBuffer::from_text(std::string_view(text, length));
  secure_wipe(text, length);
  g_free(text);
  return out;
}

// What the page sent: {name, args}.
Result<dispatch::PageMessage> read_invocation(JSCValue* message) {
  return dispatch::read_page_message(js_to_json(message).view());
}

Status open_url_command(const json::Value& args) {
  const json::Value* url = args.kind() == json::Kind::Object ? args.find("url") : nullptr;
  if (!url || url->kind() != json::Kind::String) return fail("invalid args `url` for command `open_url`");
  return open_link(url->as_string().view(), kOpenerSchemes);
}

}  // namespace

std::string command_not_allowed(std::string_view name) { return fmt::format("Command {} not allowed", name); }

std::string_view bridge_script() { return kBridgeScript; }

PageBridge::PageBridge() : content_manager_(webkit_user_content_manager_new()) {
  WebKitUserScript* script =
      webkit_user_script_new(std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_manager_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_manager_, (std::string("script-message-with-reply-received::") + kInvokeHandler).c_str(),
                   G_CALLBACK(on_invoke), this);
  g_signal_connect(content_manager_, (std::string("script-message-received::") + kReadyHandler).c_str(),
                   G_CALLBACK(on_ready), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, kInvokeHandler, nullptr);
  webkit_user_content_manager_register_script_message_handler(content_manager_, kReadyHandler);
}

PageBridge::~PageBridge() {
  g_signal_handlers_disconnect_by_data(content_manager_, this);
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
  g_object_unref(content_manager_);
}

void PageBridge::attach(WebKitWebView* view) {
  view_ = view;
  // The window owns the view; when it goes first, view_ becomes null and nothing more is delivered.
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  std::lock_guard lock(mutex_);
  attached_ = true;
}

void PageBridge::set_dispatcher(std::shared_ptr<dispatch::CommandDispatcher> dispatcher) {
  dispatcher_ = std::move(dispatcher);
}

void PageBridge::set_event_observer(EventObserver observer) { observer_ = std::move(observer); }

void PageBridge::route(std::string name, json::Value args, AnswerSink sink) {
  if (name.starts_with(kPluginPrefix)) {
    if (name != kOpenUrlCommand) {
      sink(fail(command_not_allowed(name)));
      return;
    }
    auto opened = open_url_command(args);
    sink(opened ? dispatch::Answer(SecretString("null")) : dispatch::Answer(std::unexpected(opened.error())));
    return;
  }
  if (!dispatcher_) {
    sink(fail(std::string(dispatch::kNoAnswer)));
    return;
  }
  dispatcher_->dispatch(dispatch::Invocation{std::move(name), std::move(args), dispatch::Reply(std::move(sink))});
}

void PageBridge::on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
  std::uint64_t generation;
  {
    std::lock_guard lock(self->mutex_);
    generation = self->generation_;
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  // A message sent as text (the bridge script's) is answered with the answer's text, which the
  // script decodes; any other with the value itself.
  const bool answer_as_text = message != nullptr && jsc_value_is_string(message);
  // The answer may come from any thread; it goes back on the main thread, to the page that asked.
  auto sink = [weak = self->weak_from_this(), generation, reply, context, answer_as_text](dispatch::Answer answer) {
    run_on_main([weak, generation, reply, context, answer_as_text, answer = std::move(answer)]() {
      bool current = false;
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex_);
        current = self->generation_ == generation;
      }
      if (current && answer) {
        JSCValue* value = answer_as_text ? jsc_value_new_string(context, answer->c_str())
                                         : jsc_value_new_from_json(context, answer->c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else if (current) {
        webkit_script_message_reply_return_error_message(reply, answer.error().message().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  auto invocation = read_invocation(message);
  if (!invocation) {
    sink(std::unexpected(invocation.error()));
    return;
  }
  self->route(std::move(invocation->name), std::move(invocation->args), std::move(sink));
}

void PageBridge::on_ready(WebKitUserContentManager*, JSCValue*, gpointer data) {
  static_cast<PageBridge*>(data)->page_ready();
}

void PageBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<PageBridge*>(data)->page_started();
}

void PageBridge::page_started() {
  std::lock_guard lock(mutex_);
  // The page that was there goes: what was on its way to it is dropped, and the next page must say
  // it is ready before it gets events. Events still queued are kept for it.
  ++generation_;
  ready_ = false;
}

void PageBridge::page_ready() {
  std::deque<std::string> queued;
  {
    std::lock_guard lock(mutex_);
    if (ready_) return;
    ready_ = true;
    queued.swap(queued_);
    // Delivered while the lock is held, so that an event emitted meanwhile by another thread (which
    // sees the page ready and posts its delivery to this thread) cannot overtake the queued ones.
    for (const auto& script : queued) deliver(script);
  }
}

void PageBridge::deliver(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void PageBridge::observe(std::string event, json::Value payload) {
  run_on_main([weak = weak_from_this(), event = std::move(event), payload = std::move(payload)]() {
    auto self = weak.lock();
    if (self && self->observer_) self->observer_(event, payload);
  });
}

Status PageBridge::emit_all(const PageEvent& page_event, const json::Value& payload) {
  const std::string_view event = page_event.name;
  std::string script = delivery_script(event, payload);
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    if (!ready_) {
      if (queued_.size() >= kMaxQueuedEvents) return fail(fmt::format("Failed to emit {}: event queue full", event));
      queued_.push_back(std::move(script));
      observe(std::string(event), payload);
      return {};
    }
    generation = generation_;
  }
  observe(std::string(event), payload);
  run_on_main([weak = weak_from_this(), generation, script = std::move(script)]() {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    if (self->generation_ == generation && self->ready_) self->deliver(script);
  });
  return {};
}

bool PageBridge::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return attached_ && label == kMainWindow;
}

Status PageBridge::emit_to_window(std::string_view label, const PageEvent& event, const json::Value& payload) {
  if (!has_window(label)) return fail(fmt::format("Window {} not found", label));
  return emit_all(event, payload);
}

void PageBridge::evaluate(std::string_view body, std::function<void(Result<std::string>)> done) {
  if (!view_) {
    done(fail("The page is not loaded"));
    return;
  }
  // The wrapper marks its hole with %s: fmt's braces would clash with the script's.
  std::string source(kEvaluateWrapper);
  source.replace(source.find("%s"), 2, std::string(body) + "\n");
  auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> done(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (!value) {
          std::string cause = error ? error->message : "evaluation failed";
          g_clear_error(&error);
          (*done)(fail(cause));
          return;
        }
        char* text = jsc_value_to_string(value);
        std::string outcome = text ? text : "";
        g_free(text);
        g_object_unref(value);
        auto parsed = json::parse(outcome);
        if (!parsed || parsed->kind() != json::Kind::Object) {
          (*done)(fail("The evaluation gave no result"));
        } else if (const json::Value* error_text = parsed->find("error")) {
          (*done)(fail(std::string(error_text->kind() == json::Kind::String ? error_text->as_string().view()
                                                                            : json::write(*error_text).view())));
        } else {
          const json::Value* ok = parsed->find("ok");
          (*done)(ok ? std::string(json::write(*ok).view()) : std::string("null"));
        }
      },
      callback);
}

}  // namespace hollistern::app::shell
