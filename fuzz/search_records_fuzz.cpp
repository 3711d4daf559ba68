// The answers of the four web-search services and their conversion into
// search results.
//
// Whatever the body: each reader gives a value or an error; a conversion
// keeps min(n, entries) results.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/search/search_records.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::search_records_target {
namespace {

using namespace tarsk::core;

template <typename Entry, typename Convert>
void check_conversion(const std::vector<Entry>& entries, Convert convert) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, entries.size() + 1}) {
    FUZZ_CHECK(convert(entries, n).size() == std::min(n, entries.size()));
  }
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(search_records)(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = tarsk::fuzz::as_text(data, size);
  if (auto tavily = read_tavily_response(body))
    check_conversion(tavily->results, tavily_to_search_results);
  if (auto exa = read_exa_response(body)) check_conversion(exa->results, exa_to_search_results);
  if (auto zhipu = read_zhipu_response(body))
    check_conversion(zhipu->search_result.value_or(std::vector<ZhipuResult>{}),
                     zhipu_to_search_results);
  if (auto bocha = read_bocha_response(body)) {
    if (bocha->data && bocha->data->web_pages && bocha->data->web_pages->value)
      check_conversion(*bocha->data->web_pages->value, bocha_to_search_results);
  }
  return 0;
}

}  // namespace tarsk::fuzz::search_records_target
