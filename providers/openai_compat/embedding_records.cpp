/*
 * Writes the embeddings request and reads the vectors out of the reply by two routes. The quick
 * route walks a simdjson document and gives either all the vectors or nothing; the strict route
 * parses the same text again through record tables and is the one that produces errors. The quick
 * route knows no record names, so the choice of table matters only once the strict one runs.
 */
#include "providers/openai_compat/embedding_records.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/quick.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/result.hpp"

namespace tarsk::providers {

namespace {

namespace json = base::json;
namespace quick = base::json::quick;
namespace dom = quick::dom;
using json::Json;
using json::member;
using json::ReadResult;

// {"data": [{"embedding": [numbers…]}, …]}, under names that differ by
// service.
struct EmbeddingItem {
  std::vector<float> embedding;
};

// Gives the list reader the one-argument form that a table member takes as a template argument.
ReadResult<std::vector<float>> read_numbers(const Json& value) {
  return json::read_list(value, json::read_f32);
}

constexpr auto kOpenAIItemTable = json::record_table<EmbeddingItem>(
    "OpenAIEmbedData", {member<&EmbeddingItem::embedding, read_numbers>({"embedding", true})});
constexpr auto kItemTable = kOpenAIItemTable.named("EmbedDataItem");

// The table is a template argument, so each item table gets a reader of its own that can in turn
// be named inside a reply table.
template <const auto& ItemTable>
ReadResult<std::vector<std::vector<float>>> read_items(const Json& value) {
  return json::read_list(value, [](const Json& item) -> ReadResult<std::vector<float>> {
    return std::move(TRY(ItemTable.read(item)).embedding);
  });
}

struct EmbeddingReply {
  std::vector<std::vector<float>> vectors;
};

// Each reply table is paired with the item table of its own family, so errors at both levels use
// matching record names.
constexpr auto kOpenAIReplyTable = json::record_table<EmbeddingReply>(
    "OpenAIEmbedResponse",
    {member<&EmbeddingReply::vectors, read_items<kOpenAIItemTable>>({"data", true})});
constexpr auto kReplyTable = json::record_table<EmbeddingReply>(
    "EmbedResp", {member<&EmbeddingReply::vectors, read_items<kItemTable>>({"data", true})});

template <std::size_t N>
ReadResult<std::vector<std::vector<float>>> read_embeddings_strictly(
    std::string_view text, const json::RecordTable<EmbeddingReply, N>& table) {
  const Json parsed = TRY(json::parse(text));
  return std::move(TRY(table.read(parsed)).vectors);
}

// An array of numbers as `read_f32` reads each (an integer converted, a
// fraction rounded to the nearest float); false where the strict reader has
// to decide: anything but a number, a zero that may have been written "-0"
// (a double there), a number past the float range.
bool read_floats(dom::element value, bool zero_may_be_negative, std::vector<float>& out) {
  dom::array numbers;
  if (value.get_array().get(numbers) != simdjson::SUCCESS) return false;
  out.reserve(numbers.size());
  for (const dom::element number : numbers) {
    switch (number.type()) {
      case dom::element_type::INT64: {
        // The type was just checked by the switch, so the unchecked accessors here and below
        // cannot meet another kind of value.
        const std::int64_t integer = number.get_int64().value_unsafe();
        // The flag speaks for the whole text, so when it is set even a plain 0 goes to the strict
        // reader.
        if (integer == 0 && zero_may_be_negative) return false;
        out.push_back(static_cast<float>(integer));
        break;
      }
      case dom::element_type::UINT64:
        // Integers past the signed 64-bit range arrive here, such as 9223372036854775808.
        out.push_back(static_cast<float>(number.get_uint64().value_unsafe()));
        break;
      case dom::element_type::DOUBLE: {
        const double fraction = number.get_double().value_unsafe();
        // Checked before the cast, because converting a double outside the float range is
        // undefined. 1e39 is past the maximum of about 3.4e38 and is left to the strict reader.
        if (!(std::fabs(fraction) <= std::numeric_limits<float>::max())) return false;
        out.push_back(static_cast<float>(fraction));
        break;
      }
      default:
        return false;
    }
  }
  // After a false, `out` may hold the numbers read so far; the caller then drops all its vectors,
  // so no partial result gets out.
  return true;
}

template <std::size_t N>
ReadResult<std::vector<std::vector<float>>> read_embeddings(
    std::string_view text, const json::RecordTable<EmbeddingReply, N>& table) {
  // Giving nothing here is not an error, it only costs a second parse.
  if (auto vectors = read_embed_vectors_quickly(text)) return std::move(*vectors);
  return read_embeddings_strictly(text, table);
}

}  // namespace

std::string embedding_request_text(const EmbedRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  // Starts as an array, so a request without inputs still sends [] and not null.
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

std::optional<std::vector<std::vector<float>>> read_embed_vectors_quickly(std::string_view text) {
  // One parser for each thread that reads replies, its buffers kept.
  thread_local quick::EventParser parser;
  // The object refers to the parser's buffers, so it has to be read before this thread parses
  // again. The returned vectors own their floats and may outlive it.
  const std::optional<dom::object> reply = parser.object(text);
  if (!reply) return std::nullopt;
  const bool zero_may_be_negative = quick::may_hold_negative_zero(text);
  static constexpr std::array<std::string_view, 1> kReplyKeys{"data"};
  static constexpr std::array<std::string_view, 1> kItemKeys{"embedding"};
  std::vector<std::vector<float>> vectors;
  // Tells a reply without "data" from one whose "data" is empty: the first goes to the strict
  // reader, the second gives an empty list.
  bool has_data = false;
  const bool read = quick::read_members(*reply, kReplyKeys, [&](std::size_t, dom::element data) {
    has_data = true;
    return quick::read_array(data, vectors, [&](dom::element item, std::vector<float>& vector) {
      // Set afresh for each item, so one item without "embedding" sends the whole reply to the
      // strict reader.
      bool has_embedding = false;
      return quick::read_object_members(item, kItemKeys,
                                        [&](std::size_t, dom::element numbers) {
                                          has_embedding = true;
                                          return read_floats(numbers, zero_may_be_negative, vector);
                                        }) &&
             has_embedding;
    });
  });
  if (!read || !has_data) return std::nullopt;
  return vectors;
}

ReadResult<std::vector<std::vector<float>>> read_openai_embed_response_strictly(
    std::string_view text) {
  return read_embeddings_strictly(text, kOpenAIReplyTable);
}

ReadResult<std::vector<std::vector<float>>> read_openai_embed_response(std::string_view text) {
  return read_embeddings(text, kOpenAIReplyTable);
}

ReadResult<std::vector<std::vector<float>>> read_embed_resp(std::string_view text) {
  return read_embeddings(text, kReplyTable);
}

}  // namespace tarsk::providers
