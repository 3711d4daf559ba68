/*
 * Prepares and bounds a call to a provider. Stored settings, parsed headers and one key are
 * combined into a request context, and the key's secret parts are listed for redaction. A separate
 * watchdog thread puts a time limit on a blocking call, which must itself react to the stop token
 * for the limit to shorten it.
 */
#include "app/commands/providers/request_context.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "core/proxy.hpp"
#include "core/repo/provider/bedrock_credential.hpp"
#include "core/repo/settings_store.hpp"
#include "providers/http_client.hpp"

namespace tarsk::app {

core::AppSettings load_settings_or_default(const core::DbPool& pool) {
  auto settings = core::load_settings(pool);
  if (!settings) return core::AppSettings::defaults();
  return std::move(*settings);
}

// Three outcomes stay distinct: no text gives an empty optional, "{}" gives an empty header list,
// and unreadable text gives an error. One value that is not a string fails the whole set, so no
// partial list is returned.
std::expected<std::optional<providers::CustomHeaders>, std::string> parse_custom_headers(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = base::json::parse(*text);
  if (!parsed) return std::unexpected(std::move(parsed).error().message);
  const base::json::Json& value = *parsed;
  if (!value.is_object()) {
    return std::unexpected(base::json::invalid_type(value, "a map").message);
  }
  providers::CustomHeaders headers;
  for (const auto& [name, header] : value.items()) {
    auto text_value = base::json::read_string(header);
    if (!text_value) return std::unexpected(std::move(text_value).error().message);
    // Names are compared exactly, so "X-Tag" and "x-tag" stay two entries.
    auto same = std::find_if(headers.begin(), headers.end(),
                             [&](const auto& entry) { return entry.first == name; });
    if (same != headers.end()) {
      same->second = std::move(*text_value);
    } else {
      headers.emplace_back(name, std::move(*text_value));
    }
  }
  return std::optional<providers::CustomHeaders>(std::move(headers));
}

providers::ProviderRequestContext build_provider_request_context(
    const core::ProviderConfig& provider, std::string api_key, std::string key_id,
    const core::AppSettings& settings, std::optional<providers::CustomHeaders> custom_headers) {
  providers::ProviderRequestContext ctx;
  ctx.api_key = std::move(api_key);
  ctx.key_id = std::move(key_id);
  ctx.provider_id = provider.id;
  ctx.base_url = providers::provider_base_url(provider.api_host, provider.provider_type);
  ctx.api_path = provider.api_path;
  ctx.aws_region = provider.aws_region;
  ctx.proxy_config =
      core::resolve_proxy_config(provider.proxy_config, core::settings_proxy(settings));
  ctx.custom_headers = std::move(custom_headers);
  return ctx;
}

providers::ProviderRequestContext build_provider_request_context(
    const core::ProviderConfig& provider, std::string api_key, std::string key_id,
    const core::AppSettings& settings) {
  auto headers = parse_custom_headers(provider.custom_headers);
  return build_provider_request_context(provider, std::move(api_key), std::move(key_id), settings,
                                        headers ? std::move(*headers) : std::nullopt);
}

std::vector<std::string> secret_texts_of_key(core::ProviderType type, std::string_view secret) {
  std::vector<std::string> texts;
  // Skips empty and repeated texts; the linear search is enough for the three parts a credential
  // has at most.
  auto add = [&](std::string_view text) {
    if (!text.empty() && std::find(texts.begin(), texts.end(), text) == texts.end()) {
      texts.emplace_back(text);
    }
  };
  if (type == core::ProviderType::bedrock) {
    if (auto credential = core::parse_stored_bedrock_credential(secret)) {
      add(credential->access_key_id);
      add(credential->secret_access_key);
      if (credential->session_token) add(*credential->session_token);
    } else {
      add(secret);
    }
  } else {
    add(secret);
  }
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return texts;
}

core::CoreError provider_time_out_error(std::string_view what, std::chrono::milliseconds limit) {
  // The cast drops fractions: a limit of 1500 ms is reported as 1 second, and one below a second
  // as 0.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return core::CoreError::provider(fmt::format("{} timed out after {} seconds", what, seconds));
}

// The limit is cooperative: this function returns only after the call does, however late. A true
// result means the stop was requested, not that the call failed, so callers must still look at the
// call's own answer.
bool run_with_time_limit(std::chrono::milliseconds limit,
                         const std::function<void(std::stop_token)>& call) {
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  bool timed_out = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wake-ups and a call that finishes before the watchdog starts
    // waiting, when the notification would otherwise be lost.
    if (!finished_cv.wait_for(lock, limit, [&] { return finished; })) {
      timed_out = true;
      // Stop callbacks run on this thread inside request_stop, so the mutex is released first;
      // otherwise finish would be blocked for as long as they run.
      lock.unlock();
      stop.request_stop();
    }
  });
  // Joining here ends the watchdog's use of the locals it captured by reference, and makes its
  // write to timed_out visible to the plain read at the end.
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    finished_cv.notify_one();
    watchdog.join();
  };
  try {
    call(stop.get_token());
  } catch (...) {
    // Without this, the jthread destructor would join a watchdog never told that the call ended,
    // delaying the exception until the limit ran out.
    finish();
    throw;
  }
  finish();
  return timed_out;
}

}  // namespace tarsk::app
