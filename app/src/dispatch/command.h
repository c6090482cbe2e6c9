// The frame that every page command runs in. A command is one row: its name, the keys of its page
// arguments, its gates, where it runs, and its body, a plain function whose parameter types are the
// kinds of its arguments and whose result type is the kind of its answer. From the body's signature
// the row's runner reads the arguments in order (the first that cannot be read ends the command with
// the framing text), applies the gates (quarantine, then the session, both before a body can take the
// enclave client, so that a refused command has no effect), runs the body and writes its result as
// compact JSON.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/app_context.h"
#include "dispatch/invocation.h"
#include "dispatch/runtime.h"
#include "enclave_client/records.h"
#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"
#include "hollistern/secret_buffer.h"
#include "settings_storage.h"
#include "vault/vault_client.h"

namespace hollistern::app::dispatch {

using namespace std::chrono_literals;

// ---- Gates -------------------------------------------------------------------------------------

inline constexpr std::string_view kSessionLockedRefusal = "Session is locked. Please unlock first.";

// "SECURITY ALERT: Application is in quarantine mode. ... (type  {domain}  in your browser manually —
// do not click links)." with the product's web domain.
const std::string& quarantine_refusal();

enum class Gates : unsigned {
  None = 0,
  Quarantine = 1,  // refuses with the quarantine text while the quarantine flag is set
  Session = 2,  // refuses with kSessionLockedRefusal while the application session is locked
};
constexpr Gates operator|(Gates a, Gates b) {
  return static_cast<Gates>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_gate(Gates set, Gates gate) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(gate)) != 0;
}

// The gates of `gates` in their order: quarantine first, then the session. Only reads.
Status pass_gates(Gates gates, const AppContext& app);

// ---- What a body reaches -----------------------------------------------------------------------

struct DispatchOptions {
  // How long a session code shown for a request keeps the window forward.
  std::chrono::milliseconds totp_display_hide_delay = 15s;
};

// A body's view of the application besides its page arguments: the managed state, the runtime for
// work that is due later, and the name of the command it runs for. A body reaches the daemon through
// vault::with_enclave_client, or vault::with_vault_client for vault data (vault/vault_client.h).
struct Call {
  const AppContext& app;
  TaskRunner& runtime;
  const DispatchOptions& options;
  std::string_view command;
};

// ---- Argument kinds ----------------------------------------------------------------------------
// The kinds of page arguments, named as the command table names them. A body's parameter of one of
// these types reads the argument of its key by that kind.

using Text = std::string;
using OptionalText = std::optional<std::string>;
using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using OptionalU8 = std::optional<std::uint8_t>;
using ByteString = Bytes;
using OptionalByteString = std::optional<Bytes>;
// A text that is a secret (the pepper, a PIN): read like Text into locked memory.
using SecretText = SecretBuffer;
using OptionalSecretText = std::optional<SecretBuffer>;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);
std::string missing_required_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);

// How one kind reads a value that is present: by the JSON layer's codec of the type (numbers must be
// integers within the width, byte strings arrays of 0 to 255, records by their member lists), with
// the reader's own text as the error.
template <class T>
struct ArgumentReader {
  static Result<T> read(const json::Value& v) { return json::Codec<T>::read(v); }
};
// The settings record only as an object, by the settings file's rules.
template <>
struct ArgumentReader<SessionSettings> {
  static Result<SessionSettings> read(const json::Value& v) { return settings_storage::read_settings(v); }
};
template <>
struct ArgumentReader<SecretText> {
  static Result<SecretText> read(const json::Value& v);
};
template <>
struct ArgumentReader<OptionalSecretText> {
  static Result<OptionalSecretText> read(const json::Value& v) {
    if (v.is_null()) return OptionalSecretText();
    auto secret = ArgumentReader<SecretText>::read(v);
    if (!secret) return std::unexpected(std::move(secret.error()));
    return OptionalSecretText(std::move(*secret));
  }
};

template <class T>
inline constexpr bool kOptionalKind = json::kIsOptional<T>;

// The argument under `key`, or the framed error. A raw byte body fails for every key; an absent key
// is none for an optional kind and missing for the others; null is none for an optional kind and a
// wrong type for the others. A body that is JSON but no object holds no keys.
template <class T>
Result<T> read_argument(std::string_view command, std::string_view key, const InvocationBody& body) {
  if (std::holds_alternative<RawBody>(body)) return fail(invalid_args(key, command, bytes_payload(command, key)));
  const json::Value& object = std::get<json::Value>(body);
  const json::Value* value = object.kind() == json::Kind::Object ? object.find(key) : nullptr;
  if (value == nullptr) {
    if constexpr (kOptionalKind<T>) {
      return T{};
    } else {
      return fail(invalid_args(key, command, missing_required_key(command, key)));
    }
  }
  auto read = ArgumentReader<T>::read(*value);
  if (!read) return fail(invalid_args(key, command, read.error().message()));
  return read;
}

// ---- Result kinds ------------------------------------------------------------------------------
// A body's result is written by its type: nothing as null, booleans, numbers, texts, optionals as the
// value or null, byte strings as arrays of numbers, records in their member order, the username
// registry as {"usernames": [[id, name], ...]}, and JSON values that a body assembled with the
// members of every object in ascending key order.

template <class T>
struct ResultWriter {
  static void write(json::Writer& w, const T& value) { json::Codec<T>::write(w, value); }
};
// A secret text (a derived password) as a JSON string.
template <>
struct ResultWriter<SecretBuffer> {
  static void write(json::Writer& w, const SecretBuffer& value) { w.string(value.view()); }
};
template <>
struct ResultWriter<json::Value> {
  static void write(json::Writer& w, const json::Value& value) { w.sorted_value(value); }
};
template <>
struct ResultWriter<std::vector<json::Value>> {
  static void write(json::Writer& w, const std::vector<json::Value>& values) {
    w.begin_array();
    for (const json::Value& v : values) w.sorted_value(v);
    w.end_array();
  }
};

// The answer's text may carry a password or a code: it lives in secret memory.
template <class T>
SecretString write_result(const T& value) {
  json::Writer w;
  ResultWriter<T>::write(w, value);
  return w.take();
}
inline SecretString write_nothing() { return SecretString("null"); }

// ---- Rows --------------------------------------------------------------------------------------

enum class Runs {
  Inline,  // answered on the thread that delivers the invocation, before invoke_handler returns
  General,  // a task in the general pool
  Enclave,  // a task in the pool of commands that take the enclave client
};

// The most page arguments a command reads.
inline constexpr std::size_t kMaxArguments = 8;

struct CommandRow {
  std::string_view name;
  std::array<std::string_view, kMaxArguments> keys{};
  std::size_t key_count = 0;
  Gates gates = Gates::None;
  Runs runs = Runs::General;
  // Reads the arguments, passes the gates, runs the body and writes its answer.
  Answer (*run)(const CommandRow& row, const Call& call, const InvocationBody& body) = nullptr;

  std::span<const std::string_view> argument_keys() const { return {keys.data(), key_count}; }
};

namespace detail {

template <class F>
struct BodySignature;
template <class R, class... A>
struct BodySignature<Result<R> (*)(const Call&, A...)> {
  using Value = R;
  using Arguments = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t kArity = sizeof...(A);
};

// Reads every element of `arguments` under its key, in order, stopping at the first failure.
template <class... A>
Status read_arguments(std::tuple<A...>& arguments, const CommandRow& row, const InvocationBody& body) {
  Status status;
  std::size_t index = 0;
  auto read_one = [&](auto& slot) {
    const std::string_view key = row.keys[index++];
    if (!status) return;
    auto read = read_argument<std::remove_cvref_t<decltype(slot)>>(row.name, key, body);
    if (!read) {
      status = std::unexpected(std::move(read.error()));
      return;
    }
    slot = std::move(*read);
  };
  std::apply([&](auto&... slots) { (read_one(slots), ...); }, arguments);
  return status;
}

template <auto Body>
Answer run_body(const CommandRow& row, const Call& call, const InvocationBody& body) {
  using Signature = BodySignature<decltype(Body)>;
  typename Signature::Arguments arguments;
  if (auto read = read_arguments(arguments, row, body); !read) return std::unexpected(std::move(read.error()));
  if (auto passed = pass_gates(row.gates, call.app); !passed) return std::unexpected(std::move(passed.error()));
  auto result = std::apply([&](auto&... values) { return Body(call, std::move(values)...); }, arguments);
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<typename Signature::Value>) {
    return write_nothing();
  } else {
    return write_result(*result);
  }
}

}  // namespace detail

// A row for `Body`, whose page arguments are read under `keys` in order (one key per parameter after
// the Call).
template <auto Body, std::size_t N>
consteval CommandRow command(std::string_view name, const std::string_view (&keys)[N], Runs runs,
                             Gates gates = Gates::None) {
  static_assert(N == detail::BodySignature<decltype(Body)>::kArity, "one key per page argument of the body");
  static_assert(N <= kMaxArguments);
  CommandRow row{name, {}, N, gates, runs, &detail::run_body<Body>};
  for (std::size_t i = 0; i < N; ++i) row.keys[i] = keys[i];
  return row;
}
template <auto Body>
consteval CommandRow command(std::string_view name, Runs runs, Gates gates = Gates::None) {
  static_assert(detail::BodySignature<decltype(Body)>::kArity == 0, "the body reads page arguments: name their keys");
  return CommandRow{name, {}, 0, gates, runs, &detail::run_body<Body>};
}

}  // namespace hollistern::app::dispatch
