#include "core/testing/real_shaped_exports.hpp"

#include <cstdlib>

namespace tarsk::core::import_testing {

std::string chatgpt_export_with_text_at(std::size_t offset, std::string_view text) {
  const std::string head =
      R"([{"id":"c1","title":"Escapes at a cut","create_time":1700000000,"current_node":"n1",)"
      R"("mapping":{"n1":{"id":"n1","message":{"id":"m1","author":{"role":"user"},)"
      R"("create_time":1700000001,"content":{"content_type":"text","parts":[")";
  if (offset < head.size()) std::abort();
  std::string out = head;
  out.reserve(offset + text.size() + 64);
  static constexpr std::string_view kWords = "words before the cut ";
  while (out.size() < offset) out += kWords[(out.size() - head.size()) % kWords.size()];
  out += text;
  out += R"( and after it"]},"status":"finished_successfully"}}}}])";
  return out;
}

}  // namespace tarsk::core::import_testing
