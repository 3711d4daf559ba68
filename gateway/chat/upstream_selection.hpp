#pragma once

// From the model text a client names to the upstreams that may serve it.
//
// Slugs: every enabled provider gets one from its name (Unicode lower-case,
// every character but an ASCII letter or digit a separator, runs of them one
// "-", none at either end); providers whose slugs clash are told apart by
// provider id in byte order: the first keeps the slug, the k-th gets "-k".
// A suffixed slug is not checked against the other slugs.
//
// A model text whose part before its first "/" is a slug pins that provider
// (exact bytes); any other text is matched whole against model ids and
// aliases. Unpinned matches are ordered by the provider's `sort_order`
// (signed), provider id, model id. Without auto routing, or with one match,
// only the first is kept; with auto routing the matches not cooling down
// (all of them when every one does).
//
// Cool-downs: one table for the process, (provider id, model id) to the
// monotonic instant until which that upstream is skipped (45 s after its
// last failure). One lock, held for one look-up or one change at a time.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/types/provider_config.hpp"
#include "gateway/http_types.hpp"

namespace tarsk::gateway {

// Provider id to slug, for every enabled provider of the list.
using ProviderSlugMap = std::map<std::string, std::string>;

ProviderSlugMap build_provider_slug_map(const std::vector<core::ProviderConfig>& providers);
std::string provider_slug_text(std::string_view name);
std::set<std::string> slug_set(const ProviderSlugMap& slugs);

struct ModelReference {
  std::optional<std::string> provider_slug;  // present when pinned
  std::string model;
  bool operator==(const ModelReference&) const = default;
};

ModelReference parse_model_reference(std::string_view model, const std::set<std::string>& slugs);

struct UpstreamTarget {
  // One of the providers it was chosen from, which outlive it (a provider
  // with a long model list is costly to copy for each request).
  const core::ProviderConfig* provider = nullptr;
  std::string model_id;  // the matched model's id (never an alias)
};

// The targets in order (never empty), or the 404 answer to send. Each
// points into `providers`.
std::variant<std::vector<UpstreamTarget>, GatewayResponse> resolve_upstream_targets(
    const std::vector<core::ProviderConfig>& providers, const ProviderSlugMap& slugs,
    const ModelReference& reference, bool auto_routing);

inline constexpr std::chrono::seconds kUpstreamCooldown{45};

void mark_upstream_failed(std::string_view provider_id, std::string_view model_id);
void clear_upstream_failure(std::string_view provider_id, std::string_view model_id);
// True while the upstream cools down; an expired entry is removed.
bool upstream_cooling_down(std::string_view provider_id, std::string_view model_id);
// Sets the instant itself (tests: an entry that has just expired).
void set_upstream_cooldown_for_testing(std::string_view provider_id, std::string_view model_id,
                                       std::chrono::steady_clock::time_point until);

}  // namespace tarsk::gateway
