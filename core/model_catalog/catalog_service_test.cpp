/*
 * Tests the staleness rule, the cache file's format and errors, and the offline loads, using real
 * files in temporary folders. Fixture ties a service to a cache path below its own temporary home,
 * small_cache supplies a valid one-model cache, and LogCapture records what is logged. The offline
 * tests rewrite or delete the file between loads, which shows whether a result came from the disk,
 * from memory or from the built-in catalogue. Many messages are compared in full, so a change of
 * wording in the service has to be made here as well.
 */
#include "core/model_catalog/catalog_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "core/model_catalog/snapshot.hpp"
#include "core/testing/catalog_entries.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::core {
namespace {

using Json = nlohmann::ordered_json;
using catalog_testing::entry_of;
using tarsk::testing::names_in;
using tarsk::testing::read_file;
using tarsk::testing::write_file;
namespace fs = std::filesystem;

constexpr std::int64_t kDaySeconds = 86'400;

// Both times come from the one argument: 1000 gives checked_at 1000 and fetched_at 990. The etag
// contains its own quotation marks, as HTTP ETags do, which also exercises escaping in the file.
CatalogCache small_cache(std::int64_t checked_at) {
  CatalogCache cache;
  cache.etag = "\"v1\"";
  cache.fetched_at = checked_at - 10;
  cache.checked_at = checked_at;
  cache.entries["xai/grok-3"] = [] {
    CatalogEntry e = entry_of("xai", "chat");
    e.max_input_tokens = 131072;
    return e;
  }();
  return cache;
}

// The order of the members matters: cache_path is computed from `home`, and `service` is built
// from cache_path. Members are initialised in declaration order, so moving `service` up would hand
// it a path that does not exist yet.
struct Fixture {
  testing::TempDir home;
  fs::path cache_path = ModelCatalogService::cache_path_in(home.path());
  ModelCatalogService service;

  explicit Fixture(
      Result<SharedCatalogEntries> builtin = load_catalog_snapshot(builtin_catalog_snapshot_text()))
      : service(std::move(builtin), ModelCatalogOptions{.cache_path = cache_path}) {}
};

// Collects what is logged while alive.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    // The sink holds `this`, so a capture must stay where it was created while it is installed.
    base::log::set_sink_for_testing(
        [this](base::log::Level level, std::string_view target, std::string_view message) {
          lines.push_back(std::string(base::log::level_name(level)) + " " + std::string(target) +
                          " " + std::string(message));
        });
  }
  // Installs an empty sink, so that later log calls do not reach the destroyed object.
  ~LogCapture() { base::log::set_sink_for_testing({}); }
};

TEST(CatalogFreshnessTest, StaleFromExactlyTheIntervalOn) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t checked_at, now, interval;
    bool stale;
  };
  // The extreme pair kMin and kMax lies 2^64 - 1 apart, more than a signed 64-bit difference can
  // hold. From 0 to kMax the elapsed time equals the interval kMax and is stale; starting from 1
  // it is one second short and fresh. An interval of 0 needs at least one elapsed second, hence 10
  // to 11 is stale and 10 to 10 is not.
  const Case cases[] = {
      {0, kDaySeconds, kDaySeconds, true},
      {0, kDaySeconds - 1, kDaySeconds, false},
      {1000, 1000, kDaySeconds, false},
      {5000, 1000, kDaySeconds, false},
      {kMin, kMax, kDaySeconds, true},
      {kMax, kMin, kDaySeconds, false},
      {10, 11, 0, true},
      {10, 10, 0, false},
      {-kDaySeconds, 0, kDaySeconds, true},
      {0, kMax, kMax, true},
      {1, kMax, kMax, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalog_cache_is_stale(c.checked_at, c.now, c.interval), c.stale)
        << c.checked_at << " " << c.now << " " << c.interval;
  }
}

TEST(CatalogCacheFileTest, WritesTheCompactFormAndReadsItBack) {
  testing::TempDir dir;
  // Two folder levels are missing, so the writer has to create the whole chain.
  const fs::path path = dir / "deep" / "model_metadata" / "litellm.json";
  CatalogCache cache = small_cache(1000);
  ASSERT_TRUE(write_catalog_cache_file(path, cache));
  // Compared as text, not as parsed JSON, to fix the key order, the absence of spaces and that
  // unset model fields are written as null.
  EXPECT_EQ(read_file(path),
            R"({"schema_version":2,"etag":"\"v1\"","fetched_at":990,"checked_at":1000,)"
            R"("entries":{"xai/grok-3":{"provider":"xai","mode":"chat","max_input_tokens":131072,)"
            R"("max_output_tokens":null,"supports_vision":null,"supports_function_calling":null,)"
            R"("supports_reasoning":null,"supports_system_messages":null,)"
            R"("supports_sampling_params":null,"supported_modalities":null,)"
            R"("reasoning_options":null}}})");
  auto read = read_catalog_cache_file(path);
  ASSERT_TRUE(read) << read.error().message();
  // The defaulted comparison covers every field, so a field lost on the way to disk and back would
  // show here.
  EXPECT_EQ(*read, cache);
  // Only the file itself is left in the folder.
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"litellm.json"});

  // Reading takes any key order, skips unknown keys and a missing etag.
  write_file(path, R"( {"entries":{"a":{"mode":"chat","provider":"p","price":1}},"x":[],)"
                   R"("checked_at":5,"fetched_at":4,"schema_version":2} )");
  // Besides the reversed keys, the text has blanks around the object, an unknown `price` inside a
  // model and an unknown `x` beside the entries.
  read = read_catalog_cache_file(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->etag, std::nullopt);
  EXPECT_EQ(read->checked_at, 5);
}

TEST(CatalogCacheFileTest, ReadErrorsCarryTheirExactTexts) {
  testing::TempDir dir;
  const fs::path path = dir / "litellm.json";
  const std::string p = path.string();
  Json valid = small_cache(1000).to_json();
  // Each case changes its own copy of the valid document in one place, so the expected error can
  // only stem from that change.
  auto with = [&](auto change) {
    Json doc = valid;
    change(doc);
    return base::json::compact(doc);
  };
  const std::string broken = R"({"schema_version":2,)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Errors from the version and entry checks have no path in them, while decode and parse errors
  // name the file. For the two texts that are not valid JSON, the parser itself is asked for the
  // expected message, so its wording is not repeated here.
  const Case cases[] = {
      {with([](Json& d) { d["schema_version"] = 1; }), "Unsupported LiteLLM cache schema 1"},
      {with([](Json& d) { d["entries"] = Json::object(); }),
       "LiteLLM cache contains no model entries"},
      {with([](Json& d) { d["entries"]["xai/grok-3"]["provider"] = ""; }),
       "LiteLLM cache contains invalid model metadata"},
      {with([](Json& d) { d["entries"]["xai/grok-3"]["max_output_tokens"] = 0; }),
       "LiteLLM cache contains invalid model metadata"},
      {with([](Json& d) { d.erase("checked_at"); }),
       "Invalid LiteLLM cache " + p + ": missing field `checked_at`"},
      {with([](Json& d) { d["fetched_at"] = "now"; }),
       "Invalid LiteLLM cache " + p + ": invalid type: string \"now\", expected i64"},
      {base::json::compact(valid) + " {}",
       "Invalid LiteLLM cache " + p + ": " +
           base::json::parse(base::json::compact(valid) + " {}").error().message},
      {broken, "Invalid LiteLLM cache " + p + ": " + base::json::parse(broken).error().message},
  };
  // All cases can share one path because read_catalog_cache_file keeps nothing between calls; only
  // the service holds a copy in memory.
  for (const Case& c : cases) {
    write_file(path, c.text);
    auto read = read_catalog_cache_file(path);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error);
  }
  fs::remove(path);
  EXPECT_EQ(read_catalog_cache_file(path).error().message(),
            "Failed to read LiteLLM cache " + p + ": No such file or directory (os error 2)");
  // Opening a directory for reading succeeds, so this covers the failure inside the read loop and
  // not the one at open.
  fs::create_directory(path);
  EXPECT_EQ(read_catalog_cache_file(path).error().message(),
            "Failed to read LiteLLM cache " + p + ": Is a directory (os error 21)");
}

TEST(CatalogCacheFileTest, WriteErrorsLeaveNoStagingFileBehind) {
  testing::TempDir dir;
  // Fails on the path alone, before anything is written to the working directory.
  EXPECT_EQ(write_catalog_cache_file("litellm.json", small_cache(1)).error().message(),
            "LiteLLM cache path has no parent: litellm.json");

  // A plain file stands where a folder is needed, so creating the parent fails and no staging file
  // is attempted.
  write_file(dir / "blocker", "a file where the folder belongs");
  EXPECT_EQ(
      write_catalog_cache_file(dir / "blocker" / "litellm.json", small_cache(1)).error().message(),
      "Failed to create LiteLLM cache directory: Not a directory (os error 20)");

  // A folder in the file's place cannot be replaced; nothing else is left.
  const fs::path folder = dir / "model_metadata";
  // The inner folder keeps the target non-empty, and a file cannot be renamed over a directory.
  // The write therefore gets as far as its last step, when the staging file already exists and has
  // to be removed again.
  fs::create_directories(folder / "litellm.json" / "inside");
  auto failed = write_catalog_cache_file(folder / "litellm.json", small_cache(1));
  ASSERT_FALSE(failed);
  // Only the start is compared; the rest is the system's own error text.
  EXPECT_TRUE(failed.error().message().starts_with("Failed to replace LiteLLM cache: "))
      << failed.error().message();
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"litellm.json"});

  // Replacing a good file keeps it whole: a reader sees the old or the new one.
  fs::remove_all(folder / "litellm.json");
  ASSERT_TRUE(write_catalog_cache_file(folder / "litellm.json", small_cache(1)));
  CatalogCache bigger = small_cache(2);
  // Together with the model from small_cache this makes 2001 entries, more than one 64 KiB buffer
  // holds, so reading it back takes several rounds of the read loop.
  for (int i = 0; i < 2000; ++i) {
    bigger.entries["model-" + std::to_string(i)] = entry_of("p", "chat");
  }
  ASSERT_TRUE(write_catalog_cache_file(folder / "litellm.json", bigger));
  EXPECT_EQ(read_catalog_cache_file(folder / "litellm.json").value(), bigger);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"litellm.json"});
}

TEST(OfflineCatalogTest, BuiltinSettingNeverTouchesTheDisk) {
  Fixture f;
  // Had the file been read, the load would carry a warning; its absence below shows that the file
  // was left alone.
  write_file(f.cache_path, "not json");
  LoadedCatalog loaded = load_offline_catalog(f.service, ModelCatalogSource::builtin, 1000);
  EXPECT_EQ(loaded.source, CatalogSource::builtin);
  EXPECT_EQ(loaded.configured_source, ModelCatalogSource::builtin);
  EXPECT_EQ(loaded.freshness, CatalogFreshness::unknown);
  EXPECT_EQ(loaded.checked_at, std::nullopt);
  EXPECT_EQ(loaded.warning, std::nullopt);
  // The built-in map itself, not a copy.
  EXPECT_EQ(loaded.entries, *f.service.builtin_catalog());

  fs::remove(f.cache_path);
  // With no file there, the load must not create one either.
  load_offline_catalog(f.service, ModelCatalogSource::builtin, 1000);
  EXPECT_FALSE(fs::exists(f.cache_path));
}

TEST(OfflineCatalogTest, OnlineSettingUsesTheCacheWithItsFreshness) {
  Fixture f;
  // No cache yet: the load falls back without a warning, since a missing file is the normal state
  // before the first download.
  LoadedCatalog none = load_offline_catalog(f.service, ModelCatalogSource::online, 1000);
  EXPECT_EQ(none.source, CatalogSource::builtin);
  EXPECT_EQ(none.configured_source, ModelCatalogSource::online);
  EXPECT_EQ(none.freshness, CatalogFreshness::unknown);
  EXPECT_EQ(none.checked_at, std::nullopt);
  EXPECT_EQ(none.warning, std::nullopt);
  EXPECT_FALSE(fs::exists(f.cache_path.parent_path())) << "nothing is created";

  // Written past the service, which still finds it because the first load had nothing to keep in
  // memory.
  ASSERT_TRUE(write_catalog_cache_file(f.cache_path, small_cache(1000)));
  // One second short of the interval: 87399 - 1000 = 86399.
  LoadedCatalog fresh =
      load_offline_catalog(f.service, ModelCatalogSource::online, 1000 + kDaySeconds - 1);
  EXPECT_EQ(fresh.source, CatalogSource::cache);
  EXPECT_EQ(fresh.configured_source, ModelCatalogSource::online);
  EXPECT_EQ(fresh.freshness, CatalogFreshness::fresh);
  EXPECT_EQ(fresh.checked_at, 1000);
  EXPECT_EQ(fresh.warning, std::nullopt);
  EXPECT_EQ(*fresh.entries, small_cache(1000).entries);

  // Read once: the in-memory copy serves later loads.
  fs::remove(f.cache_path);
  // Exactly the interval, 87400 - 1000 = 86400. With the file gone, the entries can only come from
  // memory.
  LoadedCatalog stale =
      load_offline_catalog(f.service, ModelCatalogSource::online, 1000 + kDaySeconds);
  EXPECT_EQ(stale.source, CatalogSource::cache);
  EXPECT_EQ(stale.freshness, CatalogFreshness::stale);
  // A clock earlier than checked_at counts as fresh, although the previous load of the same copy
  // was stale.
  LoadedCatalog future = load_offline_catalog(f.service, ModelCatalogSource::online, 10);
  EXPECT_EQ(future.freshness, CatalogFreshness::fresh);
  EXPECT_NE(future.entries, stale.entries) << "each load gets its own copy";
}

TEST(OfflineCatalogTest, UnusableCacheFallsBackWithItsWarningAndIsReadAgain) {
  Fixture f;
  LogCapture log;
  Json doc = small_cache(1000).to_json();
  // Everything else in the document is valid, so only the version check can reject it.
  doc["schema_version"] = 1;
  write_file(f.cache_path, base::json::compact(doc));
  LoadedCatalog loaded = load_offline_catalog(f.service, ModelCatalogSource::online, 1000);
  EXPECT_EQ(loaded.source, CatalogSource::builtin);
  EXPECT_EQ(loaded.configured_source, ModelCatalogSource::online);
  EXPECT_EQ(loaded.warning, "Unsupported LiteLLM cache schema 1");
  EXPECT_EQ(loaded.entries, *f.service.builtin_catalog());
  ASSERT_EQ(log.lines.size(), 1u);
  // The line names the source that was used in the end, not the cache that failed, and in the
  // capitalised form kept for logs.
  EXPECT_EQ(log.lines[0],
            "WARN tarsk_lib::model_catalog Model catalog loaded with a warning "
            "catalog_source=Builtin warning=\"Unsupported LiteLLM cache schema 1\"");

  // The failed load put nothing in memory, so the same service reads the replaced file.
  ASSERT_TRUE(write_catalog_cache_file(f.cache_path, small_cache(1000)));
  LoadedCatalog fixed = load_offline_catalog(f.service, ModelCatalogSource::online, 1000);
  EXPECT_EQ(fixed.source, CatalogSource::cache);
  EXPECT_EQ(fixed.warning, std::nullopt);
  EXPECT_EQ(log.lines.size(), 1u) << "nothing logged without a warning";
}

// A service made with a reader of its built-in catalogue reads it on its
// first use only, once, however many threads ask at the same time; a reader
// that fails is kept as its error.
TEST(OfflineCatalogTest, BuiltinCatalogueReadOnItsFirstUseOnce) {
  for (const bool broken : {false, true}) {
    testing::TempDir home;
    // Atomic because the reader runs on whichever asking thread comes first.
    std::atomic<int> reads{0};
    ModelCatalogService service(
        ModelCatalogService::BuiltinRead([&reads, broken] {
          ++reads;
          return load_catalog_snapshot(broken ? std::string_view("{}")
                                              : builtin_catalog_snapshot_text());
        }),
        ModelCatalogOptions{.cache_path = ModelCatalogService::cache_path_in(home.path())});
    EXPECT_EQ(reads.load(), 0) << "nothing read when the service is made";
    std::vector<std::thread> askers;
    // Sized before the threads start, so the references stay valid, and each thread writes only
    // its own element without a lock.
    std::vector<LoadedCatalog> loaded(4);
    for (auto& one : loaded)
      askers.emplace_back([&service, &one] {
        one = load_offline_catalog(service, ModelCatalogSource::builtin, 1000);
      });
    // The results and the counter are examined only after all threads have ended.
    for (auto& asker : askers) asker.join();
    // Holds for the broken reader as well: its error is stored and not fetched again.
    EXPECT_EQ(reads.load(), 1);
    for (const auto& one : loaded) {
      EXPECT_EQ(one.source, broken ? CatalogSource::unavailable : CatalogSource::builtin);
      // Compares the pointers, not the contents, so equal copies would not pass.
      if (!broken) EXPECT_EQ(one.entries, loaded[0].entries) << "one catalogue shared";
    }
    EXPECT_EQ(service.builtin_catalog().has_value(), !broken);
    if (!broken) EXPECT_FALSE((*service.builtin_catalog())->empty());
  }
}

TEST(OfflineCatalogTest, BrokenSnapshotLeavesNoCatalogue) {
  // Valid JSON that lacks a required field, so the snapshot fails in decoding and not in parsing.
  Fixture f(load_catalog_snapshot("{}"));
  const std::string error =
      "Failed to load built-in LiteLLM catalog: Invalid built-in LiteLLM snapshot JSON: "
      "missing field `schema_version`";
  ASSERT_EQ(f.service.builtin_catalog().error().message(), error);

  LoadedCatalog builtin = load_offline_catalog(f.service, ModelCatalogSource::builtin, 1000);
  EXPECT_EQ(builtin.source, CatalogSource::unavailable);
  EXPECT_EQ(builtin.freshness, CatalogFreshness::unknown);
  // The pointer must be set even without a catalogue, because callers dereference it unchecked.
  ASSERT_TRUE(builtin.entries);
  EXPECT_TRUE(builtin.entries->empty());
  EXPECT_EQ(builtin.warning, error);

  // Also valid JSON, but an array where an object is required. Now both sources fail, and the
  // warning must hold both reasons, the cache's first.
  write_file(f.cache_path, "[]");
  LoadedCatalog online = load_offline_catalog(f.service, ModelCatalogSource::online, 1000);
  EXPECT_EQ(online.source, CatalogSource::unavailable);
  EXPECT_EQ(online.configured_source, ModelCatalogSource::online);
  EXPECT_EQ(online.warning, "Invalid LiteLLM cache " + f.cache_path.string() +
                                ": invalid type: sequence, expected struct CatalogCache; " + error);
}

TEST(OfflineCatalogTest, LoadedCatalogIsShownWithoutItsEntries) {
  // The source comes from the caller, so a cache can be presented as network; the configured
  // source is online in any case.
  LoadedCatalog loaded = catalog_from_cache(small_cache(1000), CatalogSource::network,
                                            CatalogFreshness::fresh, std::nullopt);
  // The full text proves that no `entries` key is written and that the missing warning appears as
  // null.
  EXPECT_EQ(base::json::compact(loaded.to_json()),
            R"({"checked_at":1000,"warning":null,"matched_context_windows":0,)"
            R"("total_chat_models":0,"matched_models":0,"autofilled_fields":0,)"
            R"("inferred_types":0,"unsupported_models":0,"configured_source":"online",)"
            R"("freshness":"fresh","source":"network"})");
  EXPECT_EQ(join_catalog_warnings("a", "b"), "a; b");
  EXPECT_EQ(join_catalog_warnings(std::nullopt, "b"), "b");
  EXPECT_EQ(join_catalog_warnings("a", std::nullopt), "a");
  EXPECT_EQ(join_catalog_warnings(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tarsk::core
