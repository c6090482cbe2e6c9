// The page's message, decoded once.
#include "dispatch/page_message.h"

#include <utility>

namespace hollistern::app::dispatch {

Result<PageMessage> read_page_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || parsed->kind() != json::Kind::Object) return fail("Invalid invocation");
  const json::Value* name = parsed->find("name");
  if (!name || name->kind() != json::Kind::String) return fail("Invalid invocation");
  // The arguments leave the parsed message whole, never copied: a photo's bytes are a large tree.
  json::Value args = json::Value::object();
  for (json::Member& member : parsed->as_object()) {
    if (member.key == "args") {
      args = std::move(member.value);
      break;
    }
  }
  return PageMessage{std::string(name->as_string().view()), std::move(args)};
}

}  // namespace hollistern::app::dispatch
