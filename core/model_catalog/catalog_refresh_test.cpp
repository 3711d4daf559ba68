/*
 * Drives catalogue refreshes against a scripted local HTTP source and a cache file in a temporary
 * folder, then checks the returned catalogue, the file and the requests that went out. A fixture
 * test calls start() to build a source and a service pointing at it, usually writes an old cache
 * file, and calls refresh() with a chosen time. Time is passed in as a number, so a cache ages by
 * a day without waiting. Calling start() again gives a new service and a request count of zero,
 * while the temporary folder and its cache file stay. The last test needs none of this and checks
 * the response rule on hand-built heads.
 */
#include "core/model_catalog/catalog_refresh.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/engine.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/model_catalog/catalog_test_support.hpp"
#include "core/model_catalog/snapshot.hpp"
#include "core/testing/files.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using catalog_testing::entry_of;
using file_testing::names_in;
using file_testing::read_file;
using testing::FakeConnection;
using testing::RecordedRequest;
namespace fs = std::filesystem;

// Both are in seconds, like the `now` argument. A cache checked at kNow is still fresh at kNow +
// 86,399 and stale at kNow + 86,400, so `kNow - kDay` is the youngest check time that forces a
// request.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86'400;

// An upstream document: a format description, two usable models, one that
// is skipped.
constexpr std::string_view kUpstream = R"({
  "sample_spec": {"litellm_provider": "one of litellm's providers", "mode": "chat"},
  "gpt-4o": {"litellm_provider": "openai", "mode": "chat", "max_input_tokens": 128000,
             "max_output_tokens": 16384, "max_tokens": 16384, "input_cost_per_token": 2.5e-06,
             "supports_vision": true, "supported_modalities": ["text", "image"]},
  "xai/grok-3": {"litellm_provider": "xai", "mode": "chat", "max_input_tokens": 131072,
                 "supports_low_reasoning_effort": true},
  "broken": {"litellm_provider": "openai", "mode": "Chat"}
})";

// A valid upstream document of exactly `size` bytes.
std::string upstream_of_size(std::size_t size) {
  // JSON allows whitespace after the document, so padding with spaces changes the length but not
  // the content. `size` must be at least the 49 bytes of the text itself, since resize() would
  // otherwise cut it short.
  std::string body = R"({"padded":{"litellm_provider":"p","mode":"chat"}})";
  body.resize(size, ' ');
  return body;
}

// What the fake source does with one request.
using Action = std::function<void(FakeConnection&, const RecordedRequest&)>;

// The lambda captures copies, because it runs later on behalf of the server and possibly for
// several requests, long after the arguments here are gone.
Action answer(int status, std::string body, testing::Headers headers = {}) {
  return [=](FakeConnection& c, const RecordedRequest&) { c.respond(status, body, headers); };
}

// A chunked answer announces no total length, so the size cap can only be applied to the bytes as
// they arrive.
Action answer_chunked(std::vector<std::string> parts) {
  return [=](FakeConnection& c, const RecordedRequest&) {
    c.write_chunked_head(200);
    for (const std::string& part : parts) c.write_chunk(part);
    c.end_chunks();
  };
}

// The catalogue source: answers the requests, in order, with the actions;
// the last one answers every further request.
class FakeSource {
 public:
  // Members are initialised in declaration order, whatever the order written here. The handler
  // captures `this`, so the object must stay at one address; the fixture holds it through a
  // unique_ptr.
  explicit FakeSource(std::vector<Action> actions)
      : actions_(std::move(actions)), server_([this](FakeConnection& c) { serve(c); }) {}

  std::string url() const { return server_.url("/model_prices_and_context_window.json"); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  // One connection may carry several requests, so the loop goes on until read_request() yields
  // nothing.
  void serve(FakeConnection& c) {
    while (auto request = c.read_request()) {
      Action action;
      {
        // Connections may be served at the same time, so picking the next action is guarded. The
        // action is copied out and run after the lock is released; a slow one then does not hold
        // up other connections.
        std::lock_guard lock(mutex_);
        // The index stops at the last action: with two actions, successive requests get 0, 1, 1,
        // 1. The list must not be empty, as `size() - 1` would wrap around.
        action = actions_[std::min(next_++, actions_.size() - 1)];
      }
      action(c, *request);
    }
  }

  // server_ has to stay the last member. Its handler uses the mutex, the actions and the index, so
  // these must exist before it starts and outlive it when the object is destroyed.
  std::mutex mutex_;
  std::vector<Action> actions_;
  std::size_t next_ = 0;
  testing::FakeHttpServer server_;
};

class CatalogRefreshTest : public ::testing::Test {
 protected:
  // Starts the source and the service; `adjust` changes the defaults.
  void start(std::vector<Action> actions,
             const std::function<void(ModelCatalogOptions&)>& adjust = {}) {
    // The source comes first because the service needs its URL, which is only known once the
    // server exists.
    source_ = std::make_unique<FakeSource>(std::move(actions));
    ModelCatalogOptions options;
    options.cache_path = cache_path_;
    options.source_url = source_->url();
    options.http_engine = &engine_;
    // Runs after the defaults are set, so a test can override any of them, and before the options
    // are moved into the service.
    if (adjust) adjust(options);
    service_ = std::make_unique<ModelCatalogService>(
        load_catalog_snapshot(builtin_catalog_snapshot_text()), std::move(options));
  }

  LoadedCatalog refresh(std::int64_t now = kNow) {
    return refresh_model_catalog(*service_, settings_, now);
  }

  // A cache file from an earlier download, checked at `checked_at`.
  CatalogCache write_cache(std::int64_t checked_at) {
    // The two times differ by 100 seconds so that they cannot be mistaken for each other.
    // "old-model" does not occur in the upstream documents of these tests, so its presence shows
    // that the old cache was used. The returned copy lets a test compare entries after a refresh.
    CatalogCache cache;
    cache.etag = "W/\"old\"";
    cache.fetched_at = checked_at - 100;
    cache.checked_at = checked_at;
    cache.entries["old-model"] = entry_of("openai", "chat");
    EXPECT_TRUE(write_catalog_cache_file(cache_path_, cache));
    return cache;
  }

  std::size_t request_count() const { return source_->requests().size(); }

  testing::TempDir home_;
  // The initialiser reads home_, so home_ must be declared before it.
  fs::path cache_path_ = ModelCatalogService::cache_path_in(home_.path());
  // The service options hold a plain pointer to this engine. Declared ahead of service_, it is
  // destroyed after it.
  base::http::HttpEngine engine_;
  AppSettings settings_ = [] {
    AppSettings s;
    s.model_catalog_source = ModelCatalogSource::online;
    return s;
  }();
  std::unique_ptr<FakeSource> source_;
  std::unique_ptr<ModelCatalogService> service_;
};

TEST_F(CatalogRefreshTest, BuiltinSettingSendsNothingAndReadsNothing) {
  start({answer(200, std::string(kUpstream))});
  // Two days old, so an online refresh would have sent a request; the count of zero below is due
  // to the setting alone.
  write_cache(kNow - 2 * kDay);
  const std::string before = read_file(cache_path_);
  settings_.model_catalog_source = ModelCatalogSource::builtin;
  LoadedCatalog loaded = refresh();
  EXPECT_EQ(loaded.source, CatalogSource::builtin);
  EXPECT_EQ(loaded.configured_source, ModelCatalogSource::builtin);
  EXPECT_EQ(loaded.entries, *service_->builtin_catalog());
  EXPECT_EQ(request_count(), 0u);
  EXPECT_EQ(read_file(cache_path_), before);
}

TEST_F(CatalogRefreshTest, DownloadsRenewsWithTheETagAndSkipsAFreshCache) {
  start({answer(200, std::string(kUpstream), {{"ETag", "\"abc-1\""}}), answer(304, "")});

  // No cache: downloaded.
  LoadedCatalog first = refresh();
  EXPECT_EQ(first.source, CatalogSource::network);
  EXPECT_EQ(first.configured_source, ModelCatalogSource::online);
  EXPECT_EQ(first.freshness, CatalogFreshness::fresh);
  EXPECT_EQ(first.checked_at, kNow);
  EXPECT_EQ(first.warning, std::nullopt);
  ASSERT_EQ(request_count(), 1u);
  RecordedRequest sent = source_->requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/model_prices_and_context_window.json");
  EXPECT_EQ(sent.header("User-Agent"), catalog_user_agent());
  // Without a cache there is no ETag to send, and the source must deliver the full document.
  EXPECT_EQ(sent.header("If-None-Match"), std::nullopt);
  EXPECT_EQ(catalog_user_agent(), "Tarsk-linux_x86_64/0.0.1");

  auto file = read_catalog_cache_file(cache_path_);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->schema_version, 2u);
  EXPECT_EQ(file->etag, "\"abc-1\"");
  EXPECT_EQ(file->fetched_at, kNow);
  EXPECT_EQ(file->checked_at, kNow);
  EXPECT_EQ(*first.entries, file->entries);
  // Of the four keys in kUpstream two remain: "sample_spec" is dropped although it names a mode of
  // "chat", and "broken" is dropped with its mode spelled "Chat".
  ASSERT_EQ(file->entries.size(), 2u);
  // The upstream order is text, image; the stored list is sorted.
  EXPECT_EQ(file->entries.at("gpt-4o").supported_modalities,
            (std::vector<std::string>{"image", "text"}));
  // The single upstream flag for low effort adds "low" to the three other options, and the result
  // is sorted too.
  EXPECT_EQ(file->entries.at("xai/grok-3").reasoning_options,
            (std::vector<std::string>{"default", "high", "low", "medium"}));
  // The cache file is alone in its folder, so the atomic replacement left no staging file behind.
  EXPECT_EQ(names_in(cache_path_.parent_path()), std::vector<std::string>{"litellm.json"});

  // Checked 86,399 seconds ago: fresh, no request.
  LoadedCatalog fresh = refresh(kNow + kDay - 1);
  EXPECT_EQ(fresh.source, CatalogSource::cache);
  EXPECT_EQ(fresh.freshness, CatalogFreshness::fresh);
  EXPECT_EQ(request_count(), 1u);

  // Exactly 86,400 seconds: stale, asked again with the ETag; 304 moves
  // only the check time.
  LoadedCatalog renewed = refresh(kNow + kDay);
  ASSERT_EQ(request_count(), 2u);
  // The ETag goes back exactly as received, with its quotation marks.
  EXPECT_EQ(source_->requests()[1].header("If-None-Match"), "\"abc-1\"");
  // A 304 carries no entries, so the source is the cache even though the network was asked.
  EXPECT_EQ(renewed.source, CatalogSource::cache);
  EXPECT_EQ(renewed.freshness, CatalogFreshness::fresh);
  EXPECT_EQ(renewed.checked_at, kNow + kDay);
  EXPECT_EQ(renewed.warning, std::nullopt);
  file = read_catalog_cache_file(cache_path_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->etag, "\"abc-1\"");
  EXPECT_EQ(file->fetched_at, kNow);
  EXPECT_EQ(file->checked_at, kNow + kDay);
  EXPECT_EQ(*renewed.entries, file->entries);
}

TEST_F(CatalogRefreshTest, AnETagThatIsNotPlainTextIsNotKept) {
  // The two bytes after "caf" lie outside ASCII. Only the ETag is dropped; the download itself is
  // still accepted and cached.
  start({answer(200, std::string(kUpstream), {{"ETag", "\"caf\xc3\xa9\""}})});
  LoadedCatalog loaded = refresh();
  EXPECT_EQ(loaded.source, CatalogSource::network);
  EXPECT_EQ(read_catalog_cache_file(cache_path_)->etag, std::nullopt);
}

TEST_F(CatalogRefreshTest, AnOversizedBodyIsRefusedWhetherAnnouncedOrChunked) {
  constexpr std::size_t kCap = 4096;
  const std::string limit = "LiteLLM catalog response exceeds the 5 MiB limit";
  struct Case {
    const char* what;
    Action action;
    std::optional<std::string> warning;  // none: accepted
  };
  // The chunked bodies are split at 3,000 bytes. One over the cap is 3,000 + 1,097 = 4,097, so
  // neither chunk exceeds 4,096 alone and only a running total catches it. The accepted one is
  // 3,000 + 1,096. Together the cases show that the cap itself is still allowed.
  const Case cases[] = {
      {"announced, one byte over",
       [&](FakeConnection& c, const RecordedRequest&) {
         // Only the head: the refusal must not wait for the body.
         c.write_head(200, {{"Content-Length", std::to_string(kCap + 1)}});
         c.wait_for_disconnect(5s);
       },
       limit},
      {"announced, exactly the cap", answer(200, upstream_of_size(kCap)), std::nullopt},
      {"chunked, one byte over",
       answer_chunked(
           {upstream_of_size(kCap + 1).substr(0, 3000), upstream_of_size(kCap + 1).substr(3000)}),
       limit},
      {"chunked, exactly the cap",
       answer_chunked(
           {upstream_of_size(kCap).substr(0, 3000), upstream_of_size(kCap).substr(3000)}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cache_path_.parent_path());
    start({c.action}, [](ModelCatalogOptions& o) { o.max_response_bytes = kCap; });
    // Exactly one day old, hence stale: the request is made, and there is something to fall back
    // on if it is refused.
    const CatalogCache old = write_cache(kNow - kDay);
    const std::string before = read_file(cache_path_);
    const auto started = std::chrono::steady_clock::now();
    LoadedCatalog loaded = refresh();
    // The fake source holds the connection for up to 5 seconds and the default request timeout is
    // 8, so finishing within 3 means that the refusal came from the head alone.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(loaded.warning, c.warning);
    if (c.warning) {
      EXPECT_EQ(loaded.source, CatalogSource::cache);
      EXPECT_EQ(loaded.freshness, CatalogFreshness::stale);
      EXPECT_EQ(*loaded.entries, old.entries);
      // A refused download leaves the file byte for byte as it was, check time included, so the
      // cache still counts as stale.
      EXPECT_EQ(read_file(cache_path_), before);
    } else {
      EXPECT_EQ(loaded.source, CatalogSource::network);
      EXPECT_TRUE(loaded.entries->contains("padded"));
    }
  }
}

TEST_F(CatalogRefreshTest, TheDefaultCapIsFiveMebibytes) {
  // 5 × 1,024 × 1,024 bytes. The first answer has exactly this size and is accepted; the second is
  // one byte longer.
  constexpr std::size_t kFiveMiB = 5'242'880;
  start(
      {answer_chunked({upstream_of_size(kFiveMiB)}), answer(200, upstream_of_size(kFiveMiB + 1))});
  EXPECT_EQ(service_->options().max_response_bytes, kFiveMiB);
  EXPECT_EQ(service_->options().request_timeout, 8s);
  EXPECT_EQ(refresh().source, CatalogSource::network);
  // One day on, the cache written by the first refresh is stale. At kNow it would be fresh and the
  // second answer would never be requested.
  LoadedCatalog refused = refresh(kNow + kDay);
  EXPECT_EQ(refused.warning, "LiteLLM catalog response exceeds the 5 MiB limit");
  EXPECT_EQ(refused.source, CatalogSource::cache);
  EXPECT_EQ(refused.freshness, CatalogFreshness::stale);
}

TEST_F(CatalogRefreshTest, BadAnswersKeepTheOldCache) {
  const std::string broken = R"({"gpt-4o": )";
  struct Case {
    Action action;
    std::string warning;
  };
  // The entry in the third case has no provider, so no valid entry remains and the warning matches
  // that of an empty object. For the broken text the expected message is taken from the parser
  // itself, so its wording is not fixed here. A 301 is reported like other statuses outside
  // 200-299, even with a Location header.
  const Case cases[] = {
      {answer(200, "[]"), "Model catalog must be a JSON object"},
      {answer(200, "{}"), "LiteLLM catalog did not contain valid model metadata"},
      {answer(200, R"({"a":{"mode":"chat"}})"),
       "LiteLLM catalog did not contain valid model metadata"},
      {answer(200, broken), "Invalid catalog JSON: " + base::json::parse(broken).error().message},
      {answer(404, "missing"), "LiteLLM catalog returned HTTP 404 Not Found"},
      {answer(503, ""), "LiteLLM catalog returned HTTP 503 Service Unavailable"},
      {answer(599, ""), "LiteLLM catalog returned HTTP 599 <unknown status code>"},
      {answer(301, "", {{"Location", "/elsewhere"}}),
       "LiteLLM catalog returned HTTP 301 Moved Permanently"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    fs::remove_all(cache_path_.parent_path());
    start({c.action});
    const CatalogCache old = write_cache(kNow - kDay);
    const std::string before = read_file(cache_path_);
    LoadedCatalog loaded = refresh();
    EXPECT_EQ(loaded.warning, c.warning);
    EXPECT_EQ(loaded.source, CatalogSource::cache);
    EXPECT_EQ(loaded.freshness, CatalogFreshness::stale);
    // A failed attempt does not count as a check: the time stays that of the old cache.
    EXPECT_EQ(loaded.checked_at, kNow - kDay);
    EXPECT_EQ(*loaded.entries, old.entries);
    EXPECT_EQ(read_file(cache_path_), before);
    EXPECT_EQ(names_in(cache_path_.parent_path()), std::vector<std::string>{"litellm.json"});
    // The in-memory copy is unchanged too.
    LoadedCatalog offline = load_offline_catalog(*service_, ModelCatalogSource::online, kNow);
    EXPECT_EQ(offline.freshness, CatalogFreshness::stale);
    EXPECT_EQ(offline.checked_at, kNow - kDay);
  }
}

TEST_F(CatalogRefreshTest, WithoutACacheAFailureFallsBackToTheBuiltInCatalogue) {
  // One answer for each of the three refreshes below, which all use kNow.
  start({answer(500, ""), answer(304, ""), answer(500, "")});
  LoadedCatalog failed = refresh();
  EXPECT_EQ(failed.source, CatalogSource::builtin);
  EXPECT_EQ(failed.configured_source, ModelCatalogSource::online);
  EXPECT_EQ(failed.freshness, CatalogFreshness::unknown);
  EXPECT_EQ(failed.checked_at, std::nullopt);
  EXPECT_EQ(failed.warning, "LiteLLM catalog returned HTTP 500 Internal Server Error");
  EXPECT_FALSE(fs::exists(cache_path_));

  LoadedCatalog not_modified = refresh();
  EXPECT_EQ(not_modified.source, CatalogSource::builtin);
  EXPECT_EQ(not_modified.warning, "LiteLLM returned 304 without a local cache");
  EXPECT_EQ(request_count(), 2u) << "no back-off between attempts";

  // An unusable cache file counts as none; its warning comes first.
  Json doc = write_cache(kNow).to_json();
  doc["schema_version"] = 1;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the refresh reads it.
  std::ofstream(cache_path_, std::ios::trunc) << base::json::compact(doc);
  LoadedCatalog unusable = refresh();
  EXPECT_EQ(unusable.source, CatalogSource::builtin);
  EXPECT_EQ(unusable.warning,
            "Unsupported LiteLLM cache schema 1; LiteLLM catalog returned HTTP 500 Internal Server "
            "Error");
}

TEST_F(CatalogRefreshTest, ASourceThatIsDownOrTooSlowLeavesTheStaleCache) {
  start({answer(200, "")});
  // Nothing listens.
  {
    // Replaces the service made by start() with one whose address points at a port without a
    // listener.
    ModelCatalogOptions options;
    options.cache_path = cache_path_;
    options.source_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/x.json";
    options.http_engine = &engine_;
    service_ = std::make_unique<ModelCatalogService>(
        load_catalog_snapshot(builtin_catalog_snapshot_text()), std::move(options));
  }
  const CatalogCache old = write_cache(kNow - 2 * kDay);
  const std::string before = read_file(cache_path_);
  LoadedCatalog down = refresh();
  EXPECT_EQ(down.source, CatalogSource::cache);
  EXPECT_EQ(down.freshness, CatalogFreshness::stale);
  ASSERT_TRUE(down.warning);
  // Only the prefix is compared, because the rest describes the connection failure.
  EXPECT_TRUE(down.warning->starts_with("Failed to refresh LiteLLM catalog: ")) << *down.warning;
  EXPECT_EQ(read_file(cache_path_), before);

  // No head within the time limit.
  start({[](FakeConnection& c, const RecordedRequest&) { c.wait_for_disconnect(5s); }},
        [](ModelCatalogOptions& o) { o.request_timeout = 300ms; });
  write_cache(kNow - 2 * kDay);
  auto started = std::chrono::steady_clock::now();
  LoadedCatalog silent = refresh();
  // The source would wait up to 5 seconds, so ending within 3 shows that the 300 ms limit stopped
  // the request.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_TRUE(silent.warning);
  EXPECT_TRUE(silent.warning->starts_with("Failed to refresh LiteLLM catalog: "))
      << *silent.warning;
  EXPECT_EQ(silent.freshness, CatalogFreshness::stale);

  // A body that stops half-way: the time limit covers the whole download.
  start({[](FakeConnection& c, const RecordedRequest&) {
          // Announces 1,000 bytes but sends only the start of them. As the head did arrive, the
          // failure is reported as a failed read rather than a failed refresh.
          c.write_head(200, {{"Content-Length", "1000"}});
          c.write(R"({"gpt-4o": {"litellm_provider")");
          c.wait_for_disconnect(5s);
        }},
        [](ModelCatalogOptions& o) { o.request_timeout = 300ms; });
  write_cache(kNow - 2 * kDay);
  started = std::chrono::steady_clock::now();
  LoadedCatalog stalled = refresh();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_TRUE(stalled.warning);
  EXPECT_TRUE(stalled.warning->starts_with("Failed to read LiteLLM catalog: ")) << *stalled.warning;
  // write_cache() stores the same entries on each call, so the copy from the first one still
  // serves for comparison.
  EXPECT_EQ(*stalled.entries, old.entries);
}

TEST_F(CatalogRefreshTest, LoadsThatMeetAStaleCacheSendOneRequest) {
  // A slow success: the callers queued behind it find the cache fresh.
  start({[](FakeConnection& c, const RecordedRequest&) {
    // The delay gives the other three callers time to queue behind the first request.
    c.sleep(300ms);
    c.respond(200, std::string(kUpstream));
  }});
  write_cache(kNow - kDay);
  // Sized up front so that each thread writes to its own element and none of them moves.
  std::vector<LoadedCatalog> results(4);
  {
    // The inner scope matters: the jthread destructors join the callers at its end, so the results
    // are complete before they are read.
    std::vector<std::jthread> callers;
    for (auto& result : results) callers.emplace_back([&] { result = refresh(); });
  }
  EXPECT_EQ(request_count(), 1u);
  int network = 0;
  for (const LoadedCatalog& r : results) {
    EXPECT_EQ(r.freshness, CatalogFreshness::fresh);
    EXPECT_TRUE(r.entries->contains("gpt-4o"));
    // Adds 1 for a result that came from the network. Exactly one caller downloaded; the other
    // three were served from the cache it renewed.
    network += r.source == CatalogSource::network;
  }
  EXPECT_EQ(network, 1);
  // Four loads but one replacement of the catalogue, so the generation of the new service is 1.
  EXPECT_EQ(service_->generation(), 1u);

  // A slow failure: the queued callers share its outcome.
  start({[](FakeConnection& c, const RecordedRequest&) {
    c.sleep(300ms);
    c.respond(502, "");
  }});
  fs::remove_all(cache_path_.parent_path());
  // The successful half left a fresh cache on disk, which would prevent a request. A stale one
  // takes its place.
  write_cache(kNow - kDay);
  {
    std::vector<std::jthread> callers;
    for (auto& result : results) callers.emplace_back([&] { result = refresh(); });
  }
  EXPECT_EQ(request_count(), 1u);
  for (const LoadedCatalog& r : results) {
    EXPECT_EQ(r.warning, "LiteLLM catalog returned HTTP 502 Bad Gateway");
    EXPECT_EQ(r.freshness, CatalogFreshness::stale);
  }
  // A later load asks again.
  refresh();
  // The shared failure covers only callers that were already waiting. It is not remembered, so
  // this refresh sends a second request.
  EXPECT_EQ(request_count(), 2u);
}

TEST_F(CatalogRefreshTest, AClientThatCannotBeBuiltIsReportedAndTheCacheUsed) {
  start({answer(200, std::string(kUpstream))});
  settings_.proxy_type = "http";
  // The space makes the address invalid, so building the client fails before anything can be sent.
  settings_.proxy_address = "bad host";
  settings_.proxy_port = 8080;
  const std::string warning =
      "Failed to build LiteLLM HTTP client: Invalid proxy URL: invalid proxy address: \"bad host\"";

  LoadedCatalog none = refresh();
  EXPECT_EQ(none.source, CatalogSource::builtin);
  EXPECT_EQ(none.warning, warning);

  write_cache(kNow - 10);
  LoadedCatalog fresh = refresh();
  EXPECT_EQ(fresh.source, CatalogSource::cache);
  EXPECT_EQ(fresh.freshness, CatalogFreshness::fresh);
  // A fresh cache needs no request, yet the warning appears: a client that cannot be built is
  // reported whatever the age of the cache.
  EXPECT_EQ(fresh.warning, warning);
  EXPECT_EQ(refresh(kNow + kDay).freshness, CatalogFreshness::stale);
  EXPECT_EQ(request_count(), 0u);

  // A proxy type without an address means no proxy at all.
  settings_.proxy_address.reset();
  // The type and port are still set, but without an address they are ignored. The cache is 86,410
  // seconds old by now, so the download goes ahead.
  EXPECT_EQ(refresh(kNow + kDay).source, CatalogSource::network);
}

TEST_F(CatalogRefreshTest, AFailedCacheWriteStillServesTheDownload) {
  start({answer(200, std::string(kUpstream))});
  fs::create_directories(home_.path());
  // The cache folder cannot be created because a plain file has its name, so the write fails at
  // its first step, after the download has succeeded.
  std::ofstream(home_ / "model_metadata") << "a file where the folder belongs";
  LoadedCatalog loaded = refresh();
  EXPECT_EQ(loaded.source, CatalogSource::network);
  EXPECT_EQ(loaded.freshness, CatalogFreshness::fresh);
  EXPECT_TRUE(loaded.entries->contains("gpt-4o"));
  EXPECT_EQ(loaded.warning,
            "Failed to create LiteLLM cache directory: Not a directory (os error 20)");
  // Kept in memory for the rest of the process.
  LoadedCatalog later = refresh(kNow + 60);
  EXPECT_EQ(later.source, CatalogSource::cache);
  EXPECT_EQ(later.warning, std::nullopt);
  EXPECT_EQ(request_count(), 1u);
}

TEST_F(CatalogRefreshTest, EachStepOfTheCacheWriteNamesItsOwnFailure) {
  CatalogCache cache;
  cache.entries["m"] = entry_of("openai", "chat");

  // The rename fails: a non-empty folder stands where the file goes.
  fs::create_directories(cache_path_ / "inside");
  auto replaced = write_catalog_cache_file(cache_path_, cache);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().display(),
            "IO error: Failed to replace LiteLLM cache: Is a directory (os error 21)");
  // The one name is that of the blocking directory; the staging file was removed when the rename
  // failed.
  EXPECT_EQ(names_in(cache_path_.parent_path()), std::vector<std::string>{"litellm.json"});
  fs::remove_all(cache_path_);

  // Writing the staging file fails: the file size limit is one byte.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. While it is ignored, a write beyond the limit fails with
  // an error that the code can report. It has to be ignored before the limit is lowered.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  // Only the soft limit changes. The hard limit stays, so the process may raise the soft one again
  // afterwards.
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The limit applies to the whole process, so it is lifted straight after this call and before
  // any check that may print. The signal handler is restored last, once no write can trigger it.
  auto written = write_catalog_cache_file(cache_path_, cache);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(),
            "IO error: Failed to write LiteLLM cache staging file: File too large (os error 27)");
  // The staging file went with the failure.
  EXPECT_TRUE(names_in(cache_path_.parent_path()).empty());
}

TEST_F(CatalogRefreshTest, ReadersNeverSeeAHalfWrittenCacheFile) {
  // 1,500 entries make a document of roughly 120 KB, so that writing it takes long enough for a
  // reader to meet a partial file if the replacement were not atomic.
  std::string big = "{";
  for (int i = 0; i < 1500; ++i) {
    if (i) big += ",";
    big += "\"model-" + std::to_string(i) +
           R"(":{"litellm_provider":"openai","mode":"chat","max_input_tokens":128000})";
  }
  big += "}";
  start({answer(200, big)});
  // Puts a file in place before the reader starts, so its first read already finds one.
  write_cache(kNow - kDay);

  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  std::atomic<int> failures = 0;
  std::jthread reader([&] {
    while (!done) {
      // A file caught half-written would fail to parse and be counted here.
      if (!read_catalog_cache_file(cache_path_)) ++failures;
      ++reads;
    }
  });
  // Each refresh rewrites the whole file.
  for (int round = 0; round < 3; ++round) {
    // The rounds run at kNow, one day later and two days later. Each finds the cache exactly
    // 86,400 seconds old and downloads again. A check that returned early here would leave the
    // reader's destructor waiting for a loop that never ends, so this must not become an ASSERT.
    EXPECT_EQ(refresh(kNow + round * kDay).warning, std::nullopt);
  }
  // Must precede the join, since the reader stops only when it sees this flag.
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(cache_path_.parent_path()), std::vector<std::string>{"litellm.json"});
}

TEST(CheckCatalogResponseTest, StatusAndAnnouncedLength) {
  struct Case {
    int status;
    std::vector<base::http::Header> headers;
    std::optional<std::string> error;
  };
  // The cap passed below is 10, so an announced 10 is accepted and 11 refused, with the header
  // name matched in any case; the message says 5 MiB whatever the cap. A length that is not a
  // number is ignored. 199 and 300 are the nearest statuses on either side of the accepted range.
  const Case cases[] = {
      {200, {}, std::nullopt},
      {204, {{"Content-Length", "10"}}, std::nullopt},
      {200, {{"content-length", "11"}}, "LiteLLM catalog response exceeds the 5 MiB limit"},
      {200, {{"Content-Length", "junk"}}, std::nullopt},
      {199, {}, "LiteLLM catalog returned HTTP 199 <unknown status code>"},
      {300, {}, "LiteLLM catalog returned HTTP 300 Multiple Choices"},
      {429, {}, "LiteLLM catalog returned HTTP 429 Too Many Requests"},
  };
  for (const Case& c : cases) {
    base::http::ResponseHead head;
    head.status = c.status;
    head.headers = c.headers;
    auto checked = check_catalog_response(head, 10);
    // Turns the result into an optional text, so that one comparison covers both acceptance and
    // the exact message.
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().message()), c.error)
        << c.status;
  }
}

}  // namespace
}  // namespace tarsk::core
