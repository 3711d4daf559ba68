/*
 * Performs one blocking GET and returns either status, body and content type, or a failure that
 * records whether the response head had arrived. Base addresses come from the environment or a
 * built-in default and lose their trailing slashes, so a caller can append a path that begins with
 * one. A process-wide atomic, when above zero, replaces the time limit the caller passes.
 */
#include "app/commands/skills/skill_http.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "app/commands/skills/skill_source.hpp"
#include "base/http/engine.hpp"

namespace tarsk::app {
namespace {

namespace http = base::http;

constexpr std::string_view kDefaultGithubApiUrl = "https://api.github.com";

// Milliseconds; 0 means the real limits.
std::atomic<std::int64_t> skill_time_limit_override{0};

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

std::string github_api_url() {
  const char* value = std::getenv("TARSK_GITHUB_API_URL");
  return without_trailing_slashes(
      value != nullptr && *value != '\0' ? std::string(value) : std::string(kDefaultGithubApiUrl));
}

std::string skills_listing_base_url() { return without_trailing_slashes(skills_listing_url()); }

std::expected<SkillHttpAnswer, SkillHttpFailure> skill_http_get(
    const std::string& url, std::string_view accept, std::chrono::milliseconds time_limit,
    std::size_t max_body_bytes) {
  // The override replaces the caller's limit in both directions: a larger value lengthens it.
  if (const std::int64_t shortened = skill_time_limit_override.load(); shortened > 0) {
    time_limit = std::chrono::milliseconds(shortened);
  }
  http::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"User-Agent", std::string(kSkillUserAgent)});
  request.headers.push_back({"Accept", std::string(accept)});
  request.proxy = http::ProxySettings::system();
  request.total_timeout = time_limit;
  // The connect wait is cut to the whole limit, so with 300 ms in total it cannot wait longer than
  // that.
  request.connect_timeout = std::min(request.connect_timeout, time_limit);
  request.max_redirects = kSkillMaxRedirects;

  auto opened = http::open_stream(std::move(request));
  if (!opened) return std::unexpected(SkillHttpFailure{true, opened.error().message});
  http::ResponseStream& stream = *opened;
  // The transfer's own time limit ends every wait below.
  http::HeadWait head = stream.wait_head();
  if (head.kind != http::HeadWait::Kind::Head) {
    return std::unexpected(SkillHttpFailure{true, head.error.message});
  }
  SkillHttpAnswer answer{head.head.status, {}, {}};
  if (auto type = head.head.header("Content-Type")) answer.content_type = std::string(*type);
  const bool success = answer.status >= 200 && answer.status <= 299;
  for (;;) {
    http::StreamItem item = stream.next();
    if (item.kind == http::StreamItem::Kind::End) return answer;
    // TimedOut ends one wait, not the transfer, so the loop asks again.
    if (item.kind == http::StreamItem::Kind::TimedOut) continue;
    if (item.kind == http::StreamItem::Kind::Error) {
      // An error status is worth reporting even when its body breaks off: the partial text is
      // dropped and the status kept.
      if (!success) return SkillHttpAnswer{answer.status, {}, answer.content_type};
      return std::unexpected(SkillHttpFailure{false, item.error.message});
    }
    // Checked before appending, so the body stays within the cap; exactly max_body_bytes still
    // passes.
    if (answer.body.size() + item.data.size() > max_body_bytes) {
      stream.cancel();
      if (!success) return SkillHttpAnswer{answer.status, {}, answer.content_type};
      return std::unexpected(SkillHttpFailure{
          false, "response body exceeds " + std::to_string(max_body_bytes) + " bytes"});
    }
    answer.body += item.data;
  }
}

void set_skill_http_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  // Zero means no override, so a limit of 0 ms is stored as 1.
  skill_time_limit_override.store(limit ? std::max<std::int64_t>(1, limit->count()) : 0);
}

}  // namespace tarsk::app
