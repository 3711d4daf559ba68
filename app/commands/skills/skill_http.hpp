#pragma once

// The outside services the skill commands reach: the code-hosting service's
// REST API (repository archives, repository search, latest commits) and the
// skills listing service's search. Every request goes with the engine's
// defaults plus the environment's proxies (the application's proxy setting
// does not apply), "User-Agent: Tarsk", up to five redirects (http and https
// only), no credentials, and a time limit: 300 s for an archive, 30 s for an
// API call.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarsk::app {

inline constexpr std::string_view kSkillUserAgent = "Tarsk";
inline constexpr std::size_t kSkillMaxRedirects = 5;
inline constexpr std::chrono::milliseconds kSkillArchiveTimeLimit{300'000};
inline constexpr std::chrono::milliseconds kSkillApiTimeLimit{30'000};
// The largest repository archive taken into memory.
inline constexpr std::size_t kSkillArchiveMaxBytes = std::size_t{256} << 20;
// The largest API answer (search results, commit lists) read.
inline constexpr std::size_t kSkillApiMaxBytes = std::size_t{32} << 20;

// The code-hosting service's REST API: TARSK_GITHUB_API_URL when set and not
// empty, else the public API; without trailing "/".
std::string github_api_url();
// skills_listing_url() without trailing "/".
std::string skills_listing_base_url();

// One GET's outcome. A failure before the response head and one while
// reading the body are told apart, since their texts differ.
struct SkillHttpAnswer {
  int status = 0;
  // A 2xx body; for another status the body as far as it could be read
  // (empty when it could not).
  std::string body;
  std::optional<std::string> content_type;
};
struct SkillHttpFailure {
  bool before_head = true;
  std::string message;  // the HTTP client's text
};

// GET `url` with `accept` as Accept header, a time limit and a body cap
// (a larger 2xx body is a body failure "response body exceeds N bytes").
std::expected<SkillHttpAnswer, SkillHttpFailure> skill_http_get(
    const std::string& url, std::string_view accept, std::chrono::milliseconds time_limit,
    std::size_t max_body_bytes);

// Tests shorten the time limits: every limit above becomes `limit`; none
// restores them.
void set_skill_http_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

}  // namespace tarsk::app
