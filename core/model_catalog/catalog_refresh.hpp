#pragma once

// The online refresh of the model catalogue: the only catalogue operation
// that reaches the network. It runs inside the commands that fetch a
// provider's remote models or reset model metadata, never on a timer, and
// only asks the source when the cache is missing, unusable or stale.
//
// One refresh talks to the network at a time. A caller that queued behind a
// successful refresh finds the renewed cache fresh; one that queued behind a
// failed attempt gets that attempt's result instead of asking again. The
// download is a GET of the service's source address with the cached ETag as
// If-None-Match, bounded in time (the whole exchange) and in size (a body
// announced or received beyond the cap is refused). A 200 replaces the cache
// file atomically; a 304 only moves its check time.
//
//   LoadedCatalog catalog = refresh_model_catalog(service, settings, now_unix_seconds());

#include <cstdint>
#include <string>
#include <string_view>

#include "core/model_catalog/catalog_service.hpp"
#include "core/types/settings/app_settings.hpp"

namespace tarsk::base::http {
struct ResponseHead;
}

namespace tarsk::core {

// The catalogue for the settings, renewed from the network when the setting
// is online and the cache is missing, unusable or stale at `now`. Never
// fails: problems become fallbacks with warnings (see catalog_service.hpp):
//   "Failed to build LiteLLM HTTP client: …"
//   "Failed to refresh LiteLLM catalog: …" (no response)
//   "LiteLLM catalog returned HTTP 404 Not Found"
//   "LiteLLM catalog response exceeds the 5 MiB limit"
//   "Failed to read LiteLLM catalog: …" (the body broke off)
//   the texts of parse_catalog_json, "LiteLLM catalog did not contain valid
//   model metadata"
//   "LiteLLM returned 304 without a local cache"
//   the cache writer's texts (the downloaded entries are used all the same)
LoadedCatalog refresh_model_catalog(ModelCatalogService& service, const AppSettings& settings,
                                    std::int64_t now);

// Whether a response may be read: a status outside 200-299 gives the
// Provider error "LiteLLM catalog returned HTTP <code> <reason>" ("<unknown
// status code>" for a code without a standard reason); a Content-Length
// above the cap gives "LiteLLM catalog response exceeds the 5 MiB limit".
Result<void> check_catalog_response(const base::http::ResponseHead& head,
                                    std::uint64_t max_response_bytes);

// "Tarsk-<os>_<architecture>/0.0.1", e.g. "Tarsk-linux_x86_64/0.0.1".
std::string catalog_user_agent();

}  // namespace tarsk::core
