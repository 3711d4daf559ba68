#include "providers/openai_compat/embedding_records.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/parse.hpp"
#include "providers/openai_compat/record_reading.hpp"

namespace tarsk::providers {

namespace {

using base::json::Field;
using base::json::Json;
using base::json::ReadResult;
using base::json::RecordShape;
using detail::read_list;
using detail::read_struct;

ReadResult<std::vector<std::vector<float>>> read_embeddings(std::string_view text,
                                                            std::string_view reply_name,
                                                            std::string_view item_name) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const std::array<Field, 1> reply_fields = {{{"data", true}}};
  const RecordShape reply_shape{reply_name, reply_fields};
  const std::array<Field, 1> item_fields = {{{"embedding", true}}};
  const RecordShape item_shape{item_name, item_fields};

  std::vector<std::vector<float>> vectors;
  TRY(read_struct(*parsed, reply_shape, 1, [&](std::size_t, const Json& data) -> ReadResult<void> {
    return read_list(data, vectors, [&](const Json& item) -> ReadResult<std::vector<float>> {
      std::vector<float> vector;
      TRY(read_struct(item, item_shape, 1,
                      [&](std::size_t, const Json& numbers) -> ReadResult<void> {
                        return read_list(numbers, vector, base::json::read_f32);
                      }));
      return vector;
    });
  }));
  return vectors;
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
  return read_embeddings(text, "OpenAIEmbedResponse", "OpenAIEmbedData");
}

ReadResult<std::vector<std::vector<float>>> read_embed_resp(std::string_view text) {
  return read_embeddings(text, "EmbedResp", "EmbedDataItem");
}

}  // namespace tarsk::providers
