// The page scheme's answers: assets with their types, the policy on the index document only, 404
// for everything else; and which addresses the web view may navigate to.
#include "shell/page_view.h"

#include <gtest/gtest.h>

namespace hollistern::app::shell {
namespace {

TEST(PageScheme, ServesAssetsWithTheirTypeAndThePolicyOnTheIndexOnly) {
  const GeneratedConfig config = build_app_context();
  const SchemeResponse index = answer_page_request(config, "holli://app/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.mime_type, "text/html");
  EXPECT_EQ(index.content_security_policy, config.served_content_security_policy());
  EXPECT_FALSE(index.body.empty());
  for (const auto& asset : config.assets) {
    SCOPED_TRACE(asset.path);
    // The query and the fragment must not take part in the lookup: "/index.html?v=1#x" has to find
    // the asset stored as "/index.html" and return it at its full size.
    const SchemeResponse response = answer_page_request(config, "holli://app" + std::string(asset.path) + "?v=1#x");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.mime_type, asset.mime_type);
    EXPECT_EQ(response.body.size(), asset.size);
    // Checks both directions: for the index the right side is false, so an empty policy fails; for
    // another asset it is true, so a policy that is present fails.
    EXPECT_EQ(response.content_security_policy.empty(), asset.path != "/index.html");
  }
}

TEST(PageScheme, AnswersEverythingElseWith404AndNoBody) {
  const GeneratedConfig config = build_app_context();
  for (std::string_view uri : {"holli://app/missing.js", "holli://app/", "holli://other/index.html",
                               "holli://app.evil/index.html", "holli://appindex.html", "holli:app/index.html"}) {
    SCOPED_TRACE(uri);
    const SchemeResponse response = answer_page_request(config, uri);
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(response.content_security_policy.empty());
  }
}

TEST(PageScheme, OnlyThePagesOwnOriginIsANavigationTarget) {
  EXPECT_TRUE(is_page_uri("holli://app/index.html"));
  EXPECT_TRUE(is_page_uri("holli://app/index.html#settings"));
  for (std::string_view uri : {"https://example.com/", "holli://app.example.com/index.html", "holli://other/",
                               "file:///etc/passwd", "about:blank", "data:text/html,hi", "holli://app"}) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(is_page_uri(uri));
  }
}

}  // namespace
}  // namespace hollistern::app::shell
