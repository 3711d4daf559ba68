/*
 * Runs rejected texts through both entry points, matching the reason from one and the empty result
 * of the other, then checks one accepted text.
 */
#include "core/url_parse.hpp"

#include <gtest/gtest.h>

namespace tarsk::core {
namespace {

TEST(UrlParseTest, ReasonsATextIsNoUrl) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"10.0.0.1:3128", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@:1", "empty host"},
      {"http://host:99999", "invalid port number"},
      {"http://a:b:1", "invalid port number"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[1:2]", "invalid IPv6 address"},
      {"http://bad host:1", "invalid domain character"},
      {"http://a<b", "invalid domain character"},
      {"foo://a b/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_url_or_reason(c.text);
    // Has to stop the test here, since calling error() on a parsed value is undefined.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.reason) << c.text;
    EXPECT_FALSE(parse_absolute_url(c.text)) << c.text;
  }
  // The outer spaces are dropped, and 3128 is kept because it differs from the default of http,
  // 80.
  auto ok = parse_url_or_reason(" http://10.0.0.1:3128 ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "10.0.0.1");
  EXPECT_EQ(ok->port, 3128);
}

}  // namespace
}  // namespace tarsk::core
