// Error chains: the outermost text is the contract; the chain is for diagnostics.
#include "hollistern/error.h"

namespace hollistern {

// Joins the messages outermost first, as in "a: b: c"; kinds do not appear.
std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->message();
  }
  return out;
}

bool Error::operator==(const Error& other) const {
  if (message_ != other.message_ || kind_ != other.kind_) return false;
  // Past this line both causes are null or both are set, so the dereference below is valid and the
  // comparison recurses down the chain.
  if ((cause_ == nullptr) != (other.cause_ == nullptr)) return false;
  return cause_ == nullptr || *cause_ == *other.cause_;
}

Error compose(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  // The cause's message is already in the text, so the new error links to the cause beneath it;
  // otherwise chain() would print that message twice. The cause's kind carries over.
  if (const Error* deeper = cause.cause()) return Error(std::move(text), *deeper, cause.kind());
  return Error(std::move(text), cause.kind());
}

}  // namespace hollistern
