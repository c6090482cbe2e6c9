// The control socket over GIO's socket service, answered on the main thread.
#include "shell/test_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "shell/main_thread.h"

namespace hollistern::app::shell {

struct TestControl::Peer {
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
  GOutputStream* output = nullptr;
  bool events = false;
  bool open = true;

  ~Peer() {
    g_object_unref(input);
    g_object_unref(connection);
  }

  // One JSON object and a line feed; a peer that has gone takes nothing more.
  void write(const json::Value& message) {
    if (!open) return;
    const std::string line = std::string(json::write(message).view()) + "\n";
    if (!g_output_stream_write_all(output, line.data(), line.size(), nullptr, nullptr, nullptr)) open = false;
  }
};

namespace {

// {"id", "ok": the answer's JSON} or {"id", "error": its text}; `answer` holds JSON text.
template <class Text>
json::Value answer_line(const json::Value& id, const Result<Text>& answer) {
  if (!answer) return json::Value::object({{"id", id}, {"error", json::Value::string(answer.error().message())}});
  auto value = json::parse(std::string_view(answer->data(), answer->size()));
  return json::Value::object({{"id", id}, {"ok", value ? *value : json::Value::null()}});
}

}  // namespace

Result<std::unique_ptr<TestControl>> TestControl::start(const std::filesystem::path& path,
                                                        std::shared_ptr<PageBridge> bridge,
                                                        std::function<void()> quit) {
  std::unique_ptr<TestControl> control(new TestControl());
  control->path_ = path;
  control->bridge_ = std::move(bridge);
  control->quit_ = std::move(quit);
  (void)::unlink(path.c_str());  // a socket left by an earlier run; missing is fine
  control->service_ = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  GError* error = nullptr;
  // Owner-only from the moment it exists.
  const mode_t old_mask = ::umask(0177);
  const gboolean bound = g_socket_listener_add_address(G_SOCKET_LISTENER(control->service_), address,
                                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                                       nullptr, &error);
  ::umask(old_mask);
  g_object_unref(address);
  if (!bound) {
    std::string cause = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("Cannot listen on the test control socket: " + cause);
  }
  g_signal_connect(control->service_, "incoming", G_CALLBACK(on_incoming), control.get());
  g_socket_service_start(control->service_);
  // Events reach the peers that asked for them.
  control->bridge_->set_event_observer([self = control.get()](std::string_view event, const json::Value& payload) {
    for (const auto& peer : self->peers_) {
      if (peer->events) {
        peer->write(json::Value::object({{"event", json::Value::string(std::string(event))}, {"payload", payload}}));
      }
    }
  });
  return control;
}

TestControl::~TestControl() {
  bridge_->set_event_observer(nullptr);
  g_socket_service_stop(service_);
  g_signal_handlers_disconnect_by_data(service_, this);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  g_object_unref(service_);
  for (const auto& peer : peers_) peer->open = false;
  alive_.reset();
  g_cancellable_cancel(cancel_reads_);
  g_object_unref(cancel_reads_);
  (void)::unlink(path_.c_str());  // gone already is fine
}

gboolean TestControl::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* self = static_cast<TestControl*>(data);
  auto peer = std::make_shared<Peer>();
  peer->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  peer->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  peer->output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  self->peers_.push_back(peer);

  // Reads line after line until the peer closes; each line is handled on this thread.
  struct Reader {
    TestControl* control;
    std::weak_ptr<int> alive;
    GCancellable* cancellable;
    std::shared_ptr<Peer> peer;
    static void next(Reader* reader) {
      g_data_input_stream_read_line_async(reader->peer->input, G_PRIORITY_DEFAULT, reader->cancellable, done, reader);
    }
    static void done(GObject*, GAsyncResult* result, gpointer data) {
      auto* reader = static_cast<Reader*>(data);
      gsize length = 0;
      char* line = g_data_input_stream_read_line_finish(reader->peer->input, result, &length, nullptr);
      if (reader->alive.expired()) {  // the control has gone; so has its list of peers
        g_free(line);
        g_object_unref(reader->cancellable);
        delete reader;
        return;
      }
      if (!line || !reader->peer->open) {
        g_free(line);
        reader->peer->open = false;
        std::erase(reader->control->peers_, reader->peer);
        g_object_unref(reader->cancellable);
        delete reader;
        return;
      }
      const std::string text(line, length);
      g_free(line);
      auto peer = reader->peer;
      reader->control->handle(peer, text);
      // Handling the line may have ended the control (a quit); then the next read finds it gone.
      next(reader);
    }
  };
  Reader::next(new Reader{self, self->alive_, G_CANCELLABLE(g_object_ref(self->cancel_reads_)), peer});
  return TRUE;
}

void TestControl::handle(const std::shared_ptr<Peer>& peer, std::string_view line) {
  if (line.empty()) return;
  auto message = json::parse(line);
  if (!message || message->kind() != json::Kind::Object) {
    peer->write(json::Value::object({{"id", json::Value::null()}, {"error", json::Value::string("Invalid request")}}));
    return;
  }
  const json::Value id = message->find("id") ? *message->find("id") : json::Value::null();
  if (const json::Value* name = message->find("invoke")) {
    if (name->kind() != json::Kind::String) {
      peer->write(answer_line(id, Result<std::string>(fail("invoke needs a command name"))));
      return;
    }
    const json::Value* args = message->find("args");
    // The answer may come from a worker; the peer is written on this thread.
    bridge_->route(std::string(name->as_string().view()), args ? *args : json::Value::object(),
                   [peer, id](dispatch::Answer answer) {
                     run_on_main([peer, id, answer = std::move(answer)] { peer->write(answer_line(id, answer)); });
                   });
    return;
  }
  if (const json::Value* source = message->find("eval")) {
    if (source->kind() != json::Kind::String) {
      peer->write(answer_line(id, Result<std::string>(fail("eval needs a source text"))));
      return;
    }
    bridge_->evaluate(source->as_string(), [peer, id](Result<std::string> result) { peer->write(answer_line(id, result)); });
    return;
  }
  if (message->find("events")) {
    peer->events = true;
    peer->write(answer_line(id, Result<std::string>(std::string("true"))));
    return;
  }
  if (message->find("quit")) {
    peer->write(answer_line(id, Result<std::string>(std::string("true"))));
    quit_();
    return;
  }
  peer->write(answer_line(id, Result<std::string>(fail("Unknown request"))));
}

}  // namespace hollistern::app::shell
