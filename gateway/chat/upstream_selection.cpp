/*
 * Maps a client's model text to an ordered list of upstreams. The slug map is built from the
 * provider list, its slugs let the text be split into an optional pin and a model name, and
 * resolving matches that name against the enabled models. Slugs and targets have to come from the
 * same provider list, since the pin is looked up through the map by provider id. The process-wide
 * cool-down table is the only state kept between calls; it is changed by the mark and clear
 * functions and affects only unpinned requests under auto routing.
 */
#include "gateway/chat/upstream_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/unicode.hpp"
#include "gateway/chat/gateway_api_error.hpp"

namespace tarsk::gateway {
namespace {

// Leaves out upper-case letters because the slug code calls it on lower-cased text.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

bool offers(const core::Model& model, std::string_view name) {
  if (model.model_id == name) return true;
  return std::find(model.aliases.begin(), model.aliases.end(), name) != model.aliases.end();
}

// Both pointers lead into the caller's provider list, so sorting moves two pointers instead of
// copying configurations.
struct Candidate {
  const core::ProviderConfig* provider;
  const std::string* model_id;
};

class CooldownTable {
 public:
  using Clock = std::chrono::steady_clock;
  // Replaces an existing entry, so a new failure restarts the wait, and an earlier `until` can
  // also shorten it.
  void mark(std::string_view provider_id, std::string_view model_id, Clock::time_point until) {
    std::lock_guard lock(mutex_);
    entries_[Key(provider_id, model_id)] = until;
  }
  void clear(std::string_view provider_id, std::string_view model_id) {
    std::lock_guard lock(mutex_);
    entries_.erase(Key(provider_id, model_id));
  }
  bool cooling(std::string_view provider_id, std::string_view model_id) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    auto found = entries_.find(Key(provider_id, model_id));
    if (found == entries_.end()) return false;
    // The comparison is strict: an entry whose instant equals `now` has expired. Expired entries
    // are dropped only when looked up here, so one that is never asked about again stays until it
    // is cleared.
    if (found->second > now) return true;
    entries_.erase(found);
    return false;
  }

 private:
  using Key = std::pair<std::string, std::string>;
  std::mutex mutex_;
  std::map<Key, Clock::time_point> entries_;
};

CooldownTable& cooldowns() {
  // Created on first use, which the language makes safe when several threads arrive at once.
  static CooldownTable table;
  return table;
}

}  // namespace

std::string provider_slug_text(std::string_view name) {
  const std::string lower = base::unicode::unicode_lower(name);
  std::string slug;
  // A separator is only remembered and written before the next kept character. In "My OpenAI
  // (Work)" the space and bracket before "Work" give one dash, and the closing bracket gives none.
  bool pending_dash = false;
  std::size_t i = 0;
  while (i < lower.size()) {
    const auto decoded = base::unicode::decode_utf8(lower, i);
    // Bytes that do not decode report length 0; stepping by one keeps the loop moving and treats
    // the byte as a separator.
    const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
    const char c = lower[i];
    if (length == 1 && ascii_alnum(c)) {
      if (pending_dash && !slug.empty()) slug += '-';
      pending_dash = false;
      slug += c;
    } else {
      pending_dash = true;
    }
    i += length;
  }
  return slug;
}

ProviderSlugMap build_provider_slug_map(const std::vector<core::ProviderConfig>& providers) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& provider : providers) {
    if (provider.enabled) groups[provider_slug_text(provider.name)].push_back(provider.id);
  }
  ProviderSlugMap slugs;
  for (auto& [slug, ids] : groups) {
    // Sorting by id makes the suffixes independent of the list order. Ids "b1" and "a7" under
    // "openai" give "openai" to a7 and "openai-2" to b1. Disabling or removing a provider can
    // therefore change the slugs of the others in its group.
    std::stable_sort(ids.begin(), ids.end());
    for (std::size_t k = 0; k < ids.size(); ++k) {
      slugs[ids[k]] = k == 0 ? slug : fmt::format("{}-{}", slug, k + 1);
    }
  }
  return slugs;
}

std::set<std::string> slug_set(const ProviderSlugMap& slugs) {
  std::set<std::string> set;
  for (const auto& [id, slug] : slugs) set.insert(slug);
  return set;
}

ModelReference parse_model_reference(std::string_view model, const std::set<std::string>& slugs) {
  const std::size_t slash = model.find('/');
  if (slash != std::string_view::npos) {
    const std::string prefix(model.substr(0, slash));
    // An unknown prefix is no error: "meta-llama/x" without such a slug stays whole, since model
    // ids may contain slashes.
    if (slugs.contains(prefix)) return {prefix, std::string(model.substr(slash + 1))};
  }
  return {std::nullopt, std::string(model)};
}

std::variant<std::vector<UpstreamTarget>, GatewayResponse> resolve_upstream_targets(
    const std::vector<core::ProviderConfig>& providers, const ProviderSlugMap& slugs,
    const ModelReference& reference, bool auto_routing) {
  if (reference.provider_slug) {
    const core::ProviderConfig* pinned = nullptr;
    for (const auto& provider : providers) {
      if (!provider.enabled) continue;
      auto slug = slugs.find(provider.id);
      // The first enabled provider in list order wins if two carry the same slug.
      if (slug != slugs.end() && slug->second == *reference.provider_slug) {
        pinned = &provider;
        break;
      }
    }
    if (!pinned) {
      return gateway_api_error(404,
                               fmt::format("Provider '{}' not found", *reference.provider_slug));
    }
    for (const auto& model : pinned->models) {
      if (model.enabled && offers(model, reference.model)) {
        // A pin gives exactly one target, the first matching model in stored order; neither
        // routing nor cool-downs are consulted.
        return std::vector<UpstreamTarget>{{pinned, model.model_id}};
      }
    }
    return gateway_api_error(404, fmt::format("Model '{}' not found on provider '{}'",
                                              reference.model, *reference.provider_slug));
  }

  std::vector<Candidate> candidates;
  for (const auto& provider : providers) {
    if (!provider.enabled) continue;
    for (const auto& model : provider.models) {
      if (model.enabled && offers(model, reference.model)) {
        // One provider can enter several times, once for each of its models that answers to the
        // name.
        candidates.push_back({&provider, &model.model_id});
      }
    }
  }
  if (candidates.empty()) {
    return gateway_api_error(404, fmt::format("Model '{}' not found", reference.model));
  }
  // The order is settled before pointers into `candidates` are taken below; sorting later would
  // change what they point to.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.provider->sort_order != b.provider->sort_order) {
                       return a.provider->sort_order < b.provider->sort_order;
                     }
                     if (a.provider->id != b.provider->id) return a.provider->id < b.provider->id;
                     return *a.model_id < *b.model_id;
                   });
  std::vector<const Candidate*> kept;
  if (auto_routing && candidates.size() >= 2) {
    for (const auto& candidate : candidates) {
      if (!upstream_cooling_down(candidate.provider->id, *candidate.model_id)) {
        kept.push_back(&candidate);
      }
    }
    // When every candidate is cooling down, all are tried in the normal order, so cool-downs alone
    // never leave a request without a target.
    if (kept.empty()) {
      for (const auto& candidate : candidates) kept.push_back(&candidate);
    }
  } else {
    kept.push_back(&candidates.front());
  }
  std::vector<UpstreamTarget> targets;
  targets.reserve(kept.size());
  for (const Candidate* candidate : kept) {
    targets.push_back({candidate->provider, *candidate->model_id});
  }
  return targets;
}

void mark_upstream_failed(std::string_view provider_id, std::string_view model_id) {
  // The wait runs on the steady clock, so changes to the system time neither extend nor shorten
  // it.
  cooldowns().mark(provider_id, model_id, std::chrono::steady_clock::now() + kUpstreamCooldown);
}

void clear_upstream_failure(std::string_view provider_id, std::string_view model_id) {
  cooldowns().clear(provider_id, model_id);
}

bool upstream_cooling_down(std::string_view provider_id, std::string_view model_id) {
  return cooldowns().cooling(provider_id, model_id);
}

void set_upstream_cooldown_for_testing(std::string_view provider_id, std::string_view model_id,
                                       std::chrono::steady_clock::time_point until) {
  cooldowns().mark(provider_id, model_id, until);
}

}  // namespace tarsk::gateway
