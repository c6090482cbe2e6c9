// The envelope's writer.
#include "messaging/response.h"

namespace hollistern::host {

// Streams the envelope into one JSON writer, so member order is simply call order; the data value
// alone goes through sorted_value.
std::string write_response(const Response& response) {
  json::Writer w;
  w.begin_object().key("success").boolean(response.success);
  if (response.data) w.key("data").sorted_value(*response.data);
  if (response.error) w.key("error").string(*response.error);
  w.end_object();
  return std::string(w.text().view());
}

}  // namespace hollistern::host
