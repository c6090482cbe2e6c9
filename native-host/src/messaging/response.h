// The reply envelope of every action: "success" always, then "data" and "error" only when present,
// never null. Inside "data" every object has its keys in ascending byte order, whatever order an arm
// built them in; the envelope keeps its own fixed order.
#pragma once

#include <optional>
#include <string>

#include "hollistern/json.h"

namespace hollistern::host {

struct Response {
  bool success = false;
  std::optional<json::Value> data;
  std::optional<std::string> error;

  // Success without data, success with data, and failure with its text (never with data).
  static Response ok() { return Response{true, std::nullopt, std::nullopt}; }
  static Response ok(json::Value data) { return Response{true, std::move(data), std::nullopt}; }
  static Response failure(std::string error) { return Response{false, std::nullopt, std::move(error)}; }

  bool operator==(const Response&) const = default;
};

// The compact envelope: {"success":...,"data":...,"error":...}, absent members left out.
std::string write_response(const Response& response);

}  // namespace hollistern::host
