#include "providers/openai_compat/embedding_records.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"

namespace tarsk::providers {

namespace {

namespace json = base::json;
using json::Json;
using json::member;
using json::ReadResult;

// {"data": [{"embedding": [numbers…]}, …]}, under names that differ by
// service.
struct EmbeddingItem {
  std::vector<float> embedding;
};

ReadResult<std::vector<float>> read_numbers(const Json& value) {
  return json::read_list(value, json::read_f32);
}

constexpr auto kOpenAIItemTable = json::record_table<EmbeddingItem>(
    "OpenAIEmbedData", {member<&EmbeddingItem::embedding, read_numbers>({"embedding", true})});
constexpr auto kItemTable = kOpenAIItemTable.named("EmbedDataItem");

template <const auto& ItemTable>
ReadResult<std::vector<std::vector<float>>> read_items(const Json& value) {
  return json::read_list(value, [](const Json& item) -> ReadResult<std::vector<float>> {
    return std::move(TRY(ItemTable.read(item)).embedding);
  });
}

struct EmbeddingReply {
  std::vector<std::vector<float>> vectors;
};

constexpr auto kOpenAIReplyTable = json::record_table<EmbeddingReply>(
    "OpenAIEmbedResponse",
    {member<&EmbeddingReply::vectors, read_items<kOpenAIItemTable>>({"data", true})});
constexpr auto kReplyTable = json::record_table<EmbeddingReply>(
    "EmbedResp", {member<&EmbeddingReply::vectors, read_items<kItemTable>>({"data", true})});

template <std::size_t N>
ReadResult<std::vector<std::vector<float>>> read_embeddings(
    std::string_view text, const json::RecordTable<EmbeddingReply, N>& table) {
  const Json parsed = TRY(json::parse(text));
  return std::move(TRY(table.read(parsed)).vectors);
}

}  // namespace

std::string embedding_request_text(const EmbedRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  Json input = Json::array();
  for (const auto& text : request.input) input.push_back(text);
  body["input"] = std::move(input);
  if (request.dimensions) body["dimensions"] = *request.dimensions;
  return base::json::compact(body);
}

void embedding_request_body(base::http::HttpRequest& http_request, const EmbedRequest& request) {
  if (!base::http::find_header(http_request.headers, "content-type")) {
    http_request.headers.push_back({"Content-Type", "application/json"});
  }
  http_request.body = embedding_request_text(request);
}

ReadResult<std::vector<std::vector<float>>> read_openai_embed_response(std::string_view text) {
  return read_embeddings(text, kOpenAIReplyTable);
}

ReadResult<std::vector<std::vector<float>>> read_embed_resp(std::string_view text) {
  return read_embeddings(text, kReplyTable);
}

}  // namespace tarsk::providers
