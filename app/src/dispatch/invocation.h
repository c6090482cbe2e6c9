// One command of the page as the shell delivers it: the name, the argument body and the reply that
// takes exactly one answer, a JSON text or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/secret_string.h"

namespace hollistern::app::dispatch {

// A body of raw bytes, which the shell can deliver in place of the JSON object; no page argument
// can be read from it.
using RawBody = std::vector<std::uint8_t>;
// Normally one JSON object of arguments keyed by camelCase names.
using InvocationBody = std::variant<json::Value, RawBody>;

// The result as compact JSON text, or the error text the page is rejected with.
using Answer = Result<SecretString>;

// What a reply dropped unanswered says, so that the page's call never hangs.
inline constexpr std::string_view kNoAnswer = "The command ended without an answer";

// Delivers one answer to the page. Only the first answer counts; a reply destroyed without one
// delivers kNoAnswer. Move-only; the sink may be called from any thread.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;

  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      finish_unanswered();
      sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { finish_unanswered(); }

  void send(Answer answer) {
    if (!sink_) return;
    auto sink = std::exchange(sink_, nullptr);
    sink(std::move(answer));
  }
  bool answered() const { return !sink_; }

 private:
  void finish_unanswered() {
    if (sink_) send(fail(std::string(kNoAnswer)));
  }

  Sink sink_;
};

struct Invocation {
  std::string name;
  InvocationBody body;
  Reply reply;
};

}  // namespace hollistern::app::dispatch
