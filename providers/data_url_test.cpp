/*
 * Runs parse_data_url over a table of inputs and compares the whole optional, so a row checks
 * either both halves of a split or a refusal.
 */
#include "providers/data_url.hpp"

#include <gtest/gtest.h>

namespace tarsk::providers {
namespace {

TEST(ParseDataUrlTest, Cases) {
  const struct {
    std::string_view url;
    std::optional<DataUrl> split;
  } cases[] = {
      {"data:image/png;base64,iVBORw0KGgo=", DataUrl{"image/png", "iVBORw0KGgo="}},
      // Parameters before the marker stay in the media type; only the first
      // marker splits.
      {"data:text/plain;charset=utf-8;base64,aGk=;base64,x",
       DataUrl{"text/plain;charset=utf-8", "aGk=;base64,x"}},
      {"data:;base64,aGk=", std::nullopt},
      {"data:image/png;base64,", std::nullopt},
      {"data:image/png,aGk=", std::nullopt},
      {"DATA:image/png;base64,aGk=", std::nullopt},
      {"data", std::nullopt},
      {"", std::nullopt},
      {"https://example.com/cat.png", std::nullopt},
  };
  // The rows share this one expectation, so the URL is printed to tell which failed; a failing row
  // does not stop the ones after it.
  for (const auto& c : cases) EXPECT_EQ(parse_data_url(c.url), c.split) << c.url;
}

}  // namespace
}  // namespace tarsk::providers
