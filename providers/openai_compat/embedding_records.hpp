#pragma once

// The wire form of OpenAI-style embeddings: the request body
// ({"model", "input", "dimensions"?}) and the reply ({"data": [{"embedding":
// [numbers…]}, …]}). The chat-completions family reads the reply as
// `OpenAIEmbedResponse` / `OpenAIEmbedData`, the Responses adapter as
// `EmbedResp` / `EmbedDataItem`: one format under two names, which differ
// only in the record names of the read errors.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/request.hpp"
#include "base/json/error.hpp"
#include "providers/adapter.hpp"

namespace tarsk::providers {

// {"model":…,"input":[…]} and "dimensions" only when set (0 included).
std::string embedding_request_text(const EmbedRequest& request);
// Makes that text the request's body and adds "Content-Type:
// application/json" unless the request already names a content type.
void embedding_request_body(base::http::HttpRequest& http_request, const EmbedRequest& request);

// The vectors of a reply, in the order of its "data" array (the items'
// "index" is not consulted). Other members are skipped; "data" and each
// "embedding" are required. Exactly one JSON value, white space after it.
base::json::ReadResult<std::vector<std::vector<float>>> read_openai_embed_response(
    std::string_view text);
// The same under the Responses adapter's record names.
base::json::ReadResult<std::vector<std::vector<float>>> read_embed_resp(std::string_view text);

// Both try the quick reading first: simdjson's document read straight into
// the vectors, for a reply of up to 64 KiB whose "data" and "embedding"
// members each come once and whose numbers the strict reading would take
// as they are. For any other text it gives none, and the strict reading
// (also given alone, for the fuzz target that holds the two to the same
// vectors) decides, errors included.
std::optional<std::vector<std::vector<float>>> read_embed_vectors_quickly(std::string_view text);
base::json::ReadResult<std::vector<std::vector<float>>> read_openai_embed_response_strictly(
    std::string_view text);

}  // namespace tarsk::providers
