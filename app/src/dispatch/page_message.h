// The page's message as the web view hands it over: the JSON text of {name, args}, decoded once into
// the command's name and its argument body.
#pragma once

#include <string>
#include <string_view>

#include "hollistern/error.h"
#include "hollistern/json.h"

namespace hollistern::app::dispatch {

struct PageMessage {
  std::string name;
  // The "args" member as it came (an empty object when there is none).
  json::Value args;
};

// Fails with "Invalid invocation" for text that is no object or has no string "name".
Result<PageMessage> read_page_message(std::string_view text);

}  // namespace hollistern::app::dispatch
