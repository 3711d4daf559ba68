#pragma once

// The JSON reply of a rerank service: {"results": [{"index": n,
// "relevance_score": x}, …]}. `results` is required; unknown keys are
// skipped in both records.

#include <string_view>

#include "base/json/error.hpp"
#include "providers/adapter.hpp"

namespace tarsk::providers {

// One JSON value (white space after it allowed), results in reply order.
base::json::ReadResult<RerankResponse> parse_native_rerank_response(std::string_view body);

}  // namespace tarsk::providers
