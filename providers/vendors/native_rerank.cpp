#include "providers/vendors/native_rerank.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/result.hpp"

namespace tarsk::providers {

namespace {

namespace json = base::json;
using Json = nlohmann::ordered_json;

json::ReadResult<RerankResult> read_result(const Json& value) {
  static constexpr std::array<json::Field, 2> kFields = {
      {{"index", /*required=*/true}, {"relevance_score", /*required=*/true}}};
  RerankResult out;
  TRY(json::read_record(value, {"NativeRerankResult", kFields},
                        [&](std::size_t field, const Json& v) -> json::ReadResult<void> {
                          if (field == 0) {
                            out.index = static_cast<std::size_t>(TRY(json::read_u64(v)));
                          } else {
                            out.relevance_score = TRY(json::read_f64(v));
                          }
                          return {};
                        }));
  return out;
}

}  // namespace

json::ReadResult<RerankResponse> parse_native_rerank_response(std::string_view body) {
  static constexpr std::array<json::Field, 1> kFields = {{{"results", /*required=*/true}}};
  Json value = TRY(json::parse(body));
  RerankResponse out;
  TRY(json::read_record(value, {"NativeRerankResponse", kFields},
                        [&](std::size_t, const Json& v) -> json::ReadResult<void> {
                          return json::read_sequence(v,
                                                     [&](const Json& e) -> json::ReadResult<void> {
                                                       out.results.push_back(TRY(read_result(e)));
                                                       return {};
                                                     });
                        }));
  return out;
}

}  // namespace tarsk::providers
