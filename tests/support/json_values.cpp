#include "tests/support/json_values.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"

namespace tarsk::testing {

nlohmann::ordered_json parsed(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error().message;
  return value ? *value : nlohmann::ordered_json();
}

}  // namespace tarsk::testing
