#include "gateway/auth.hpp"

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/time.hpp"
#include "core/file_store.hpp"
#include "core/repo/gateway/gateway_key_repo.hpp"

namespace tarsk::gateway {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
// The Gemini routes' path, whose clients (the GenAI SDK, Gemini CLI) send
// their key in `x-goog-api-key`.
constexpr std::string_view kGeminiRoutesPrefix = "/v1beta/";

// The routes an Anthropic client calls (the SDK, Claude Code), which send
// their key in `x-api-key`. The model list is shared with OpenAI-style
// clients, which send a bearer token instead.
bool is_anthropic_route(std::string_view path) {
  return path == "/v1/messages" || path == "/v1/messages/count_tokens" || path == "/v1/models";
}

// The key header of the route's own API family, when it has one besides
// `authorization`.
std::optional<std::string_view> vendor_key_header(std::string_view path) {
  if (path.starts_with(kGeminiRoutesPrefix)) return "x-goog-api-key";
  if (is_anthropic_route(path)) return "x-api-key";
  return std::nullopt;
}

GatewayResponse key_refusal(std::string_view body) {
  return GatewayResponse::json(401, std::string(body));
}

// Only bytes a header value may carry as text: 0x20-0x7E and the tab.
bool is_visible_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// The last-use stamps of the process, by key id: a request adds no write of
// its own while a stamp of its key waits to run (that stamp takes the time
// when it runs, which is no earlier than the request), nor when its key was
// stamped within the same second (the row holds that second already). So
// the row ends up exactly as with one write per request, and a busy key
// costs at most one write per second.
class LastUseStamps {
 public:
  bool claim(const std::string& id, std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (entries_.size() > kMaxEntries) forget_settled();
    Entry& entry = entries_[id];
    if (entry.waiting || entry.stamped == now) return false;
    entry.waiting = true;
    return true;
  }
  // The stamp starts: requests from now on need a write of their own.
  void running(const std::string& id) {
    std::lock_guard lock(mutex_);
    entries_[id].waiting = false;
  }
  void stamped(const std::string& id, std::int64_t second) {
    std::lock_guard lock(mutex_);
    entries_[id].stamped = second;
  }

 private:
  struct Entry {
    bool waiting = false;
    std::int64_t stamped = -1;
  };
  static constexpr std::size_t kMaxEntries = 4096;
  void forget_settled() {
    std::erase_if(entries_, [](const auto& item) { return !item.second.waiting; });
  }
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Never destroyed: a stamp may still run on an executor thread while the
// process exits and its static objects go.
LastUseStamps& last_use_stamps() {
  static auto* stamps = new LastUseStamps;
  return *stamps;
}

}  // namespace

GatewayResponse missing_authorization_answer() {
  return key_refusal(
      R"({"error":{"message":"Missing or invalid Authorization header. Expected: Bearer <api-key>","type":"invalid_request_error","code":"invalid_api_key"}})");
}

GatewayResponse empty_x_api_key_answer() {
  return key_refusal(
      R"({"error":{"message":"Empty x-api-key header. Expected: x-api-key: <api-key>","type":"invalid_request_error","code":"invalid_api_key"}})");
}

GatewayResponse invalid_api_key_answer() {
  return key_refusal(
      R"({"error":{"message":"Invalid or disabled API key","type":"invalid_request_error","code":"invalid_api_key"}})");
}

namespace {

// The presented key, or the refusal of a malformed or missing header.
std::variant<std::string_view, GatewayResponse> presented_key(const GatewayRequest& request) {
  if (const auto value = request.header("authorization")) {
    if (!is_visible_header_text(*value) || !value->starts_with(kBearerPrefix)) {
      return missing_authorization_answer();
    }
    return value->substr(kBearerPrefix.size());
  }
  if (const auto name = vendor_key_header(request.path)) {
    if (const auto value = request.header(*name)) {
      if (!is_visible_header_text(*value)) return missing_authorization_answer();
      // An empty Authorization is refused as malformed; an empty x-api-key
      // (an Anthropic client whose key variable is set but empty) says so.
      if (value->empty() && *name == "x-api-key") return empty_x_api_key_answer();
      return *value;
    }
  }
  return missing_authorization_answer();
}

}  // namespace

std::variant<AuthenticatedKey, GatewayResponse> require_gateway_key(const GatewayState& state,
                                                                    const GatewayRequest& request) {
  auto presented = presented_key(request);
  if (auto* refusal = std::get_if<GatewayResponse>(&presented)) return std::move(*refusal);
  const std::string_view key = std::get<std::string_view>(presented);
  std::string digest;
  std::uint64_t generation = 0;
  if (state.cache) {
    // The generation before the read: a commit after it drops what is kept.
    generation = state.db.write_generation();
    digest = core::sha256_hex(key);
    if (auto kept = state.cache->key(digest, generation)) {
      stamp_gateway_key_last_use(state, kept->id);
      return AuthenticatedKey{std::move(*kept)};
    }
  }
  auto found = core::find_enabled_gateway_key_by_hash(state.db, key);
  if (!found) return invalid_api_key_answer();
  if (state.cache) state.cache->keep_key(std::move(digest), *found, generation);
  stamp_gateway_key_last_use(state, found->id);
  return AuthenticatedKey{std::move(*found)};
}

std::optional<std::variant<AuthenticatedKey, GatewayResponse>> cached_gateway_key(
    const GatewayState& state, const GatewayRequest& request) {
  auto presented = presented_key(request);
  if (auto* refusal = std::get_if<GatewayResponse>(&presented)) return std::move(*refusal);
  if (!state.cache) return std::nullopt;
  auto kept = state.cache->key(core::sha256_hex(std::get<std::string_view>(presented)),
                               state.db.write_generation());
  if (!kept) return std::nullopt;
  stamp_gateway_key_last_use(state, kept->id);
  return AuthenticatedKey{std::move(*kept)};
}

void stamp_gateway_key_last_use(const GatewayState& state, const std::string& key_id) {
  if (state.executor && last_use_stamps().claim(key_id, base::time::now_unix_seconds())) {
    state.executor->post([db = state.db, id = key_id](std::stop_token) {
      auto& stamps = last_use_stamps();
      stamps.running(id);
      // The stamp changes nothing the key check reads: it leaves the kept
      // keys kept.
      base::sqlite::Connection::UncountedCommits uncounted;
      const std::int64_t now = base::time::now_unix_seconds();
      if (core::touch_gateway_key_last_used(db, id, now)) stamps.stamped(id, now);
    });
  }
}

}  // namespace tarsk::gateway
