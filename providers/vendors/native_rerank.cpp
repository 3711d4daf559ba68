/*
 * Reads a rerank reply in two steps: the text becomes a JSON value, then nested record tables turn
 * that value into a RerankResponse. Text that is not JSON returns at the first step.
 */
#include "providers/vendors/native_rerank.hpp"

#include <nlohmann/json.hpp>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"

namespace tarsk::providers {

namespace {

namespace json = base::json;
using Json = nlohmann::ordered_json;

// The struct name and keys appear in error texts: an item `7` gives "invalid type: integer `7`,
// expected struct NativeRerankResult".
constexpr auto kResultTable = json::record_table<RerankResult>(
    "NativeRerankResult",
    {
        json::member<&RerankResult::index, json::read_u64>({"index", true}),
        json::member<&RerankResult::relevance_score, json::read_f64>({"relevance_score", true}),
    });

json::ReadResult<std::vector<RerankResult>> read_results(const Json& value) {
  return json::read_list(value, [](const Json& item) { return kResultTable.read(item); });
}

constexpr auto kResponseTable = json::record_table<RerankResponse>(
    "NativeRerankResponse",
    {json::member<&RerankResponse::results, read_results>({"results", true})});

}  // namespace

json::ReadResult<RerankResponse> parse_native_rerank_response(std::string_view body) {
  Json value = TRY(json::parse(body));
  return kResponseTable.read(value);
}

}  // namespace tarsk::providers
