// The reply envelope byte for byte: its three shapes, its fixed member order, and sorted keys inside
// its data at every depth.
#include "messaging/response.h"

#include <gtest/gtest.h>

namespace hollistern::host {
namespace {

json::Value parsed(std::string_view text) { return *json::parse(text); }

TEST(Response, TheThreeShapes) {
  EXPECT_EQ(write_response(Response::ok()), R"({"success":true})");
  EXPECT_EQ(write_response(Response::ok(json::Value::unsigned_integer(42))), R"({"success":true,"data":42})");
  EXPECT_EQ(write_response(Response::ok(json::Value::null())), R"({"success":true,"data":null})")
      << "data that is null is still data";
  EXPECT_EQ(write_response(Response::failure("Invalid TOTP code")), R"({"success":false,"error":"Invalid TOTP code"})");
}

TEST(Response, DataObjectsHaveTheirKeysInByteOrderAtEveryDepth) {
  EXPECT_EQ(write_response(Response::ok(parsed(R"({"status":"triggered","message":"Push approval flow initiated"})"))),
            R"({"success":true,"data":{"message":"Push approval flow initiated","status":"triggered"}})");
  EXPECT_EQ(write_response(Response::ok(parsed(R"([{"b":1,"a":{"z":[{"y":0,"x":0}],"B":2}},"s"])"))),
            R"({"success":true,"data":[{"a":{"B":2,"z":[{"x":0,"y":0}]},"b":1},"s"]})");
  // Byte order: upper case before lower case, and UTF-8 after ASCII.
  EXPECT_EQ(write_response(Response::ok(parsed(R"({"é":1,"e":2,"E":3,"_":4})"))),
            R"({"success":true,"data":{"E":3,"_":4,"e":2,"é":1}})");
}

}  // namespace
}  // namespace hollistern::host
