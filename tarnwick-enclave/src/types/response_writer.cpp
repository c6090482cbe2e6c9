// The one check a reply text needs before it is sent: the JSON writer copies the bytes of texts as
// they are, so a text that is not UTF-8 (say, a file name in an error) would make the whole line
// unreadable for the application.
#include "types/response_writer.h"

#include "hollistern/text.h"

namespace hollistern::enclave::detail {

Status check_reply_text(std::string_view text) {
  if (!hollistern::text::is_valid_utf8(text)) {
    return fail("the reply holds a text that is not valid UTF-8");
  }
  return {};
}

}  // namespace hollistern::enclave::detail
