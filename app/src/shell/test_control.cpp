// The control socket over GIO's socket service, answered on the main thread.
#include "shell/test_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>

#include "hollistern/json_codec.h"
#include "hollistern/log.h"
#include "shell/main_thread.h"

namespace hollistern::app::shell {

// Opens a Unix-domain socket on which a peer sends one JSON object per line and reads JSON lines
// back. start binds the socket and hooks into the page bridge, on_incoming gives each connection a
// Peer and a self-renewing Reader, and handle turns a line into a bridge call, a passkey request
// or a quit. Answers carry the request's id because a command's answer may arrive after later
// lines have been handled. Peers are shared between the control's list, their reader and pending
// answers, so one can outlive the control; its open flag and the alive_ token tell late callbacks
// to stop.
struct TestControl::Peer {
  GSocketConnection* connection = nullptr;
  GDataInputStream* input = nullptr;
  GOutputStream* output = nullptr;
  // Set by an "events" request and not cleared again; until then the peer gets answers only.
  bool events = false;
  // Goes from true to false once: on a failed write, when reading ends, or when the control is
  // destroyed.
  bool open = true;

  // output is borrowed from the connection, so only the two references taken in on_incoming are
  // released.
  ~Peer() {
    g_object_unref(input);
    g_object_unref(connection);
  }

  // One JSON object and a line feed; a peer that has gone takes nothing more.
  void write(const json::Value& message) {
    if (!open) return;
    const std::string line = std::string(json::write(message).view()) + "\n";
    // Returns only when the whole line is written or the write fails. A failure just marks the
    // peer closed and leaves it in peers_, so the event loop over that list can call this without
    // invalidating its iterator; the reader removes the peer when its next read completes.
    if (!g_output_stream_write_all(output, line.data(), line.size(), nullptr, nullptr, nullptr)) open = false;
  }
};

namespace {

using passkey_manager::Bytes;
using passkey_manager::PasskeyRequestStatus;
using passkey_manager::PasskeyRequestType;

const Logger kLog("[Hollistern] ");

// What the browser's side sends for a passkey: a creation names the site and the user handle, a
// signing the credential; byte strings as arrays of numbers.
struct PlayedPasskeyRequest {
  PasskeyRequestType kind = PasskeyRequestType::Create;
  // Which optional fields are required depends on kind, and create_request checks that, not the
  // JSON decoding.
  std::optional<std::string> site;
  std::string rp_id;
  std::string username;
  std::optional<std::string> user_display_name;
  std::optional<Bytes> user_handle;
  Bytes challenge;
  std::optional<Bytes> credential_id;
  std::optional<std::uint8_t> version;
  HOLLISTERN_JSON(PlayedPasskeyRequest, kind, site, rp_id, username, user_display_name, user_handle, challenge,
                  credential_id, version)
};

// Indexed by the numeric value of the status, so the order must match the enumerators of
// PasskeyRequestStatus, and a new status needs a name here.
constexpr std::array<std::string_view, 4> kStatusNames{"pending", "approved", "denied", "expired"};

// The manager's request for what was played; its id.
Result<std::string> create_request(passkey_manager::PasskeyRequestManager& manager, PlayedPasskeyRequest played) {
  if (played.kind == PasskeyRequestType::Create) {
    if (!played.site || !played.user_handle) return fail("A create passkey_request needs site and user_handle");
    return manager.create_passkey_request(std::move(*played.site), std::move(played.rp_id), std::move(played.username),
                                          std::move(played.user_display_name), std::move(*played.user_handle),
                                          std::move(played.challenge), played.version);
  }
  if (!played.credential_id) return fail("A sign passkey_request needs credential_id");
  return manager.create_authentication_request(std::move(played.rp_id), std::move(played.username),
                                               std::move(*played.credential_id), std::move(played.challenge));
}

std::string_view status_name(PasskeyRequestStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

// {"id", "ok": the answer's JSON} or {"id", "error": its text}; `answer` holds JSON text.
template <class Text>
json::Value answer_line(const json::Value& id, const Result<Text>& answer) {
  // The answer text is parsed before it is embedded, so the text true becomes {"id": 1, "ok":
  // true} and not the string "true". Text that does not parse is reported as a null "ok".
  if (!answer) return json::Value::object({{"id", id}, {"error", json::Value::string(answer.error().message())}});
  auto value = json::parse(std::string_view(answer->data(), answer->size()));
  return json::Value::object({{"id", id}, {"ok", value ? *value : json::Value::null()}});
}

}  // namespace

Result<std::unique_ptr<TestControl>> TestControl::start(const std::filesystem::path& path,
                                                        std::shared_ptr<PageBridge> bridge,
                                                        std::shared_ptr<passkey_manager::SharedPasskeyManager> passkeys,
                                                        std::function<void()> quit) {
  std::unique_ptr<TestControl> control(new TestControl());
  // These members are filled before anything can fail: the early return below destroys the
  // control, and its destructor uses bridge_, service_ and path_.
  control->path_ = path;
  control->bridge_ = std::move(bridge);
  control->passkeys_ = std::move(passkeys);
  control->quit_ = std::move(quit);
  (void)::unlink(path.c_str());  // a socket left by an earlier run; missing is fine
  control->service_ = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  GError* error = nullptr;
  // Owner-only from the moment it exists.
  const mode_t old_mask = ::umask(0177);
  // The mask 0177 leaves only the owner's read and write bits, so a socket created with 0777 ends
  // up as 0600. The mask belongs to the whole process, hence it is restored straight after the
  // bind.
  const gboolean bound =
      g_socket_listener_add_address(G_SOCKET_LISTENER(control->service_), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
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
  // First cut off the callbacks that hold a bare pointer to this object: the observer here, then
  // the incoming signal.
  bridge_->set_event_observer(nullptr);
  g_socket_service_stop(service_);
  g_signal_handlers_disconnect_by_data(service_, this);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  g_object_unref(service_);
  // Answers still under way hold their own share of the peer; a closed peer turns their write into
  // nothing.
  for (const auto& peer : peers_) peer->open = false;
  // Must precede the cancellation: a cancelled read still completes through Reader::done, which
  // has to find the token expired before it touches the control.
  alive_.reset();
  g_cancellable_cancel(cancel_reads_);
  g_object_unref(cancel_reads_);
  (void)::unlink(path_.c_str());  // gone already is fine
}

gboolean TestControl::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* self = static_cast<TestControl*>(data);
  auto peer = std::make_shared<Peer>();
  // The signal lends the connection only for the duration of the handler, so the peer takes its
  // own reference.
  peer->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  peer->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  peer->output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  self->peers_.push_back(peer);

  // Reads line after line until the peer closes; each line is handled on this thread.
  struct Reader {
    // May be used only after alive has been checked; the reader does not keep the control alive.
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
      // Finished even when the control has gone, since a line that was read must still be freed.
      char* line = g_data_input_stream_read_line_finish(reader->peer->input, result, &length, nullptr);
      if (reader->alive.expired()) {  // the control has gone; so has its list of peers
        g_free(line);
        g_object_unref(reader->cancellable);
        delete reader;
        return;
      }
      // A null line means end of stream or a read error. The reader then removes the peer from the
      // list and deletes itself, while a pending answer may keep the Peer object a little longer.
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
  // The reader owns itself and has one read outstanding at a time, so a peer's lines are handled
  // in the order sent. Its own reference to the cancellable outlasts the control's.
  Reader::next(new Reader{self, self->alive_, G_CANCELLABLE(g_object_ref(self->cancel_reads_)), peer});
  return TRUE;
}

// The first key recognised decides, in the order tested below: a message with both "invoke" and
// "eval" is an invoke. Empty lines get no answer.
void TestControl::handle(const std::shared_ptr<Peer>& peer, std::string_view line) {
  if (line.empty()) return;
  auto message = json::parse(line);
  if (!message || message->kind() != json::Kind::Object) {
    peer->write(json::Value::object({{"id", json::Value::null()}, {"error", json::Value::string("Invalid request")}}));
    return;
  }
  // A request without an id is still carried out and answered with a null id.
  const json::Value id = message->find("id") ? *message->find("id") : json::Value::null();
  if (const json::Value* name = message->find("invoke")) {
    if (name->kind() != json::Kind::String) {
      peer->write(answer_line(id, Result<std::string>(fail("invoke needs a command name"))));
      return;
    }
    // Missing "args" become an empty object, so {"id": 1, "invoke": "x"} calls x with {}.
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
    bridge_->evaluate(source->as_string(),
                      [peer, id](Result<std::string> result) { peer->write(answer_line(id, result)); });
    return;
  }
  // Only the key's presence counts, as with "quit"; its value is not looked at.
  if (message->find("events")) {
    peer->events = true;
    peer->write(answer_line(id, Result<std::string>(std::string("true"))));
    return;
  }
  if (const json::Value* fields = message->find("passkey_request")) {
    peer->write(answer_line(id, queue_passkey_request(*fields)));
    return;
  }
  if (const json::Value* request_id = message->find("passkey_status")) {
    peer->write(answer_line(id, passkey_status(*request_id)));
    return;
  }
  if (message->find("quit")) {
    // Answered before quitting, because quit_ may destroy the control, which closes the peer and
    // would drop the answer. Nothing after quit_ may touch a member.
    peer->write(answer_line(id, Result<std::string>(std::string("true"))));
    quit_();
    return;
  }
  peer->write(answer_line(id, Result<std::string>(fail("Unknown request"))));
}

// The request as the bridge queues it; the answer is the id as JSON text.
Result<std::string> TestControl::queue_passkey_request(const json::Value& fields) {
  auto played = json::from_json<PlayedPasskeyRequest>(fields);
  if (!played) return fail_composed("Invalid passkey_request", played.error());
  // The lock is a temporary that ends with this statement, so the manager is no longer held when
  // the event is emitted below.
  auto id = create_request(*passkeys_->lock(), std::move(*played));
  if (!id) return std::unexpected(id.error());
  // As with the bridge, a failed emission leaves the request standing.
  if (auto sent =
          bridge_->emit_all(kPasskeyRequestEvent, json::Value::object({{"request_id", json::Value::string(*id)}}));
      !sent) {
    kLog.line("Failed to emit passkey-request event: {}", sent.error().message());
  }
  // Encoded as a JSON string because answer_line parses it again: the id abc must travel as "abc"
  // in quotes, or it would fail to parse and reach the peer as null.
  return std::string(json::write(json::Value::string(*id)).view());
}

// {"status", "result"} of the request, the result null until it is approved.
Result<std::string> TestControl::passkey_status(const json::Value& id) {
  if (id.kind() != json::Kind::String) return fail("passkey_status needs a request id");
  const std::string_view request_id = id.as_string().view();
  // Held to the end of the method, so the status and the result are read from the same state of
  // the request.
  auto manager = passkeys_->lock();
  const std::optional<PasskeyRequestStatus> status = manager->get_request_status(request_id);
  if (!status) return fail(std::string(passkey_manager::kRequestNotFound));
  const std::optional<json::Value> result = manager->get_request_result(request_id);
  const json::Value answer = json::Value::object({{"status", json::Value::string(std::string(status_name(*status)))},
                                                  {"result", result ? *result : json::Value::null()}});
  return std::string(json::write(answer).view());
}

}  // namespace hollistern::app::shell
