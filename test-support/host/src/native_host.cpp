// The native-messaging host under test, driven through the framing the browser uses.
#include "host_testing/native_host.h"

#include <cstdint>
#include <cstring>

namespace hollistern::testing {
namespace {

// Starts the host with the arguments and working directory a browser would give it, then exchanges
// length-prefixed messages over its pipes. Standard input stays open, so one process can take
// several requests until close_input(). one_shot() wraps a single exchange around a process of its
// own.
ChildOptions child_options(NativeHostOptions options) {
  ChildOptions child;
  child.argv = {options.binary.string(), "chrome-extension://" + options.extension_id + "/"};
  child.env = std::move(options.env);
  child.keep_stdin_open = true;
  child.working_directory = options.binary.parent_path();
  return child;
}

}  // namespace

NativeHost::NativeHost(NativeHostOptions options) : child_(child_options(std::move(options))) {}

// On a little-endian machine the body "{}" becomes the bytes 02 00 00 00 7b 7d.
std::string NativeHost::frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(sizeof length, '\0');
  std::memcpy(out.data(), &length, sizeof length);
  out.append(body);
  return out;
}

std::optional<std::string> NativeHost::reply(std::chrono::milliseconds timeout) {
  auto header = child_.read_stdout_exact(sizeof(std::uint32_t), timeout);
  if (!header) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, header->data(), sizeof length);
  // The timeout applies anew to the body. The header is already consumed, so after a failure here
  // the next read no longer starts at a frame.
  return child_.read_stdout_exact(length, timeout);
}

std::optional<std::string> NativeHost::request(std::string_view body) {
  if (!send(body)) return std::nullopt;
  return reply();
}

std::optional<std::string> one_shot(const NativeHostOptions& options, std::string_view body) {
  NativeHost host(options);
  auto answer = host.request(body);
  // The answer is read first; closing the input then tells the host that no more requests will
  // come, before the wait for its end.
  host.close_input();
  host.wait();
  return answer;
}

}  // namespace hollistern::testing
