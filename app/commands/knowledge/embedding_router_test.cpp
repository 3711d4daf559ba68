/*
 * Exercises the routing of embedding references with a real migrated database, a scripted
 * on-device runner and a local HTTP server in place of a provider. The fixture holds one master
 * key, one adapter registry and one runner, and its embed helper passes them to embed_texts. Tests
 * on the on-device path script the runner's answer and then look at the texts it recorded. Tests
 * on the provider path insert rows with add_provider and compare the HTTP requests that arrive, or
 * the error that stops the call before any request is sent.
 */
#include "app/commands/knowledge/embedding_router.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "core/crypto.hpp"
#include "core/repo/settings_store.hpp"
#include "core/testing/migrated_database.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::app {
namespace {

using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using Vectors = std::vector<std::vector<float>>;

// The rejected references cover both conditions of the parser. "a::b::c" has three pieces, "p:m"
// and the empty text have one, and "::m", "p::" and "::" have two with at least one empty.
TEST(EmbeddingReference, SplitsAtEverySeparator) {
  EXPECT_EQ(parse_embedding_provider("p1::text-embedding-3-small").value(),
            (std::pair<std::string, std::string>{"p1", "text-embedding-3-small"}));
  // The trailing space survives, which makes this a different reference from the on-device one
  // although it looks the same.
  EXPECT_EQ(parse_embedding_provider("builtin::multilingual-e5-small ").value().second,
            "multilingual-e5-small ");
  for (const char* bad : {"a::b::c", "::m", "p::", "p:m", "", "::"}) {
    auto parsed = parse_embedding_provider(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().display(),
              fmt::format("Provider error: Invalid embedding_provider format '{}'. Expected "
                          "'providerId::modelId'",
                          bad));
  }
}

// Answers what the test scripted and records the texts it was given.
class ScriptedRunner final : public BuiltinEmbeddingRunner {
 public:
  // The lock covers the recording because the runner interface allows calls from several threads.
  // The answer is returned as a copy, so one script serves every call until a test replaces it.
  core::Result<Vectors> run(std::vector<std::string> texts) override {
    std::lock_guard lock(mu_);
    seen.push_back(std::move(texts));
    return answer;
  }
  std::vector<std::vector<std::string>> seen;
  core::Result<Vectors> answer = Vectors{};

 private:
  std::mutex mu_;
};

// The pool, key, registry and runner belong to the fixture and outlive each call, as the
// references inside EmbeddingServices require.
class EmbeddingRouterTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  // The key has to be the same for the whole test: add_provider encrypts with it and the router
  // decrypts with it.
  static core::MasterKey make_key() {
    std::array<std::uint8_t, core::MasterKey::kSize> bytes{};
    bytes.fill(0x21);
    return core::MasterKey(bytes);
  }

  // The custom_headers_sql text goes into the statement as it stands, so callers pass either NULL
  // or a literal with its own quotes. A fatal assertion in here leaves only this helper, which is
  // why callers wrap it in ASSERT_NO_FATAL_FAILURE. The key row's id is "k-" followed by the
  // provider id.
  void add_provider(const std::string& id, const std::string& type, const std::string& host,
                    int enabled, const std::string& custom_headers_sql, bool with_key) {
    exec(
        "INSERT INTO providers (id, name, provider_type, api_host, enabled, custom_headers, "
        "sort_order, created_at, updated_at) VALUES ('" +
        id + "', 'N', '" + type + "', '" + host + "', " + std::to_string(enabled) + ", " +
        custom_headers_sql + ", 0, 1, 1)");
    if (!with_key) return;
    auto secret = core::encrypt_secret("sk-embed", key_);
    ASSERT_TRUE(secret);
    exec(
        "INSERT INTO provider_keys (id, provider_id, key_encrypted, key_prefix, enabled, "
        "rotation_index, created_at) VALUES ('k-" +
        id + "', '" + id + "', '" + *secret + "', 'sk-e', 1, 0, 1)");
  }

  core::Result<providers::EmbedResponse> embed(std::string_view reference,
                                               std::vector<std::string> texts,
                                               std::optional<std::uint32_t> dims = std::nullopt,
                                               EmbedInputKind kind = EmbedInputKind::Passage) {
    return embed_texts(pool(), key_, {registry_, runner_}, reference, std::move(texts), dims, kind);
  }

  core::MasterKey key_ = make_key();
  providers::ProviderRegistry registry_;
  ScriptedRunner runner_;
};

// Follows the on-device path from the prefixes through each vector check to the missing engine.
// The vectors have 384 values because that is the manifest's dimension count, and the one call
// asking for 256 still succeeds since that path does not use the argument.
TEST_F(EmbeddingRouterTest, BuiltinPathPrefixesAndChecksVectors) {
  const std::vector<float> good(384, 0.1f);
  runner_.answer = Vectors{good};
  auto passage = embed(kBuiltinEmbeddingReference, {"hello"});
  ASSERT_TRUE(passage) << passage.error().display();
  EXPECT_EQ(passage->dimensions, 384u);
  ASSERT_TRUE(embed(kBuiltinEmbeddingReference, {"hello"}, 256, EmbedInputKind::Query));
  // The embedder is given no input kind, so the "query: " prefix recorded for "hi" shows that it
  // chooses the query kind itself.
  ASSERT_TRUE(make_query_embedder(pool(), key_, {registry_, runner_})(kBuiltinEmbeddingReference,
                                                                      {"hi"}, std::nullopt));
  EXPECT_EQ(runner_.seen, (std::vector<std::vector<std::string>>{
                              {"passage: hello"}, {"query: hello"}, {"query: hi"}}));

  // With no texts the runner is still called and zero vectors match the expected zero. The
  // dimension comes from the manifest, not from a vector, so it is 384 even here.
  runner_.answer = Vectors{};
  auto none = embed(kBuiltinEmbeddingReference, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->embeddings.empty());
  EXPECT_EQ(none->dimensions, 384u);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // This vector breaks two rules at once, with 383 values of which the first is NaN. Expecting the
  // dimension error fixes the order of the checks: length before values.
  std::vector<float> short_with_nan(383, 0.0f);
  short_with_nan[0] = nan;
  std::vector<float> with_inf = good;
  // The infinity sits at position 100 of the first vector, but the error's index names the vector,
  // so 0 is expected.
  with_inf[100] = -std::numeric_limits<float>::infinity();
  const struct {
    Vectors answer;
    std::size_t texts;
    const char* error;
  } cases[] = {
      {{good, good, good},
       4,
       R"({"code":"EMBEDDING_COUNT_MISMATCH","args":{"expected":4,"actual":3}})"},
      {{good, std::vector<float>(383, 0.0f)},
       2,
       R"({"code":"EMBEDDING_DIMENSION_MISMATCH","args":{"expected":384,"actual":383,"index":1}})"},
      {{with_inf, good}, 2, R"({"code":"EMBEDDING_NON_FINITE","args":{"index":0}})"},
      {{short_with_nan},
       1,
       R"({"code":"EMBEDDING_DIMENSION_MISMATCH","args":{"expected":384,"actual":383,"index":0}})"},
  };
  for (const auto& c : cases) {
    // Each case scripts its vectors separately from the number of texts, so the count case can
    // send 4 texts and get 3 vectors back.
    runner_.answer = c.answer;
    auto result = embed(kBuiltinEmbeddingReference, std::vector<std::string>(c.texts, "t"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
  }

  MissingBuiltinEmbeddingRunner missing;
  auto absent = embed_texts(pool(), key_, {registry_, missing}, kBuiltinEmbeddingReference, {"x"},
                            std::nullopt, EmbedInputKind::Query);
  ASSERT_FALSE(absent);
  EXPECT_EQ(
      absent.error().display(),
      R"({"code":"EMBEDDING_ARTIFACT_MISSING","args":{"backend":"builtin","status":"missing"}})");
}

TEST_F(EmbeddingRouterTest, ProviderPathCallsTheAdapterAsConfigured) {
  FakeHttpServer server([](FakeConnection& c) {
    // The loop keeps answering on the same connection, so the test works whether or not the client
    // reuses it for the second call.
    while (auto request = c.read_request()) {
      // One vector for however many texts: the router passes it on unchanged.
      c.respond(200, R"({"data":[{"index":0,"embedding":[0.5,-1]}]})",
                {{"Content-Type", "application/json"}});
    }
  });
  // Disabled providers are used all the same; unreadable headers are left out.
  ASSERT_NO_FATAL_FAILURE(add_provider("p1", "openai", server.url("/api"), 0, "'[1,2]'", true));
  ASSERT_NO_FATAL_FAILURE(
      add_provider("p2", "openai", server.url("/api"), 1, R"('{"X-Team":"blue"}')", true));
  // Stored settings that do not read fall back to the defaults.
  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('proxy_port', 'x')");
  // Confirms that the bad row really makes loading fail. Without this, the calls below could
  // succeed on settings that loaded normally and prove nothing about the fallback.
  ASSERT_FALSE(core::load_settings(pool()));

  // A query is sent here on purpose: the body checked below holds "alpha" and "beta" without a
  // prefix, so the input kind has no effect on this path. The 256 appears as "dimensions", while
  // the second call gives none and its body has no such field.
  auto first = embed("p1::text-embedding-3-small", {"alpha", "beta"}, 256, EmbedInputKind::Query);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->embeddings, (Vectors{{0.5f, -1.0f}}));
  ASSERT_TRUE(embed("p2::m", {"gamma"}));
  // Both requests must have been recorded before they are indexed. The embed calls run one after
  // the other, so request 0 belongs to p1 and request 1 to p2.
  ASSERT_TRUE(server.wait_for_requests(2));
  const auto requests = server.requests();
  EXPECT_TRUE(requests[0].target.ends_with("/embeddings")) << requests[0].target;
  EXPECT_EQ(requests[0].body,
            R"({"model":"text-embedding-3-small","input":["alpha","beta"],"dimensions":256})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-embed");
  EXPECT_EQ(requests[0].header("X-Team"), std::nullopt);
  EXPECT_EQ(requests[1].body, R"({"model":"m","input":["gamma"]})");
  EXPECT_EQ(requests[1].header("X-Team"), "blue");
  // A provider reference must not touch the on-device runner.
  EXPECT_TRUE(runner_.seen.empty());
}

// Each case gets one step further or stops at a different one: the format, then the provider row,
// then its key. The reference with the trailing space is not the on-device one, so it ends as a
// provider "builtin" that does not exist.
TEST_F(EmbeddingRouterTest, ProviderAccessFailsInOrder) {
  ASSERT_NO_FATAL_FAILURE(add_provider("nokey", "openai", "https://example.com", 1, "NULL", false));
  const struct {
    const char* reference;
    const char* error;
  } cases[] = {
      {"ghost::m", "Not found: Provider ghost"},
      {"builtin::multilingual-e5-small ", "Not found: Provider builtin"},
      {"nokey::m", "Not found: No active key for provider nokey"},
      {"nokey",
       "Provider error: Invalid embedding_provider format 'nokey'. Expected "
       "'providerId::modelId'"},
  };
  for (const auto& c : cases) {
    auto result = embed(c.reference, {"x"});
    ASSERT_FALSE(result) << c.reference;
    EXPECT_EQ(result.error().display(), c.error);
  }
  // With a key row present the lookup now succeeds and the failure moves on to decryption, since
  // the stored text was not produced by encrypt_secret. Only the error's kind is compared, not its
  // wording.
  exec(
      "INSERT INTO provider_keys (id, provider_id, key_encrypted, key_prefix, enabled, "
      "rotation_index, created_at) VALUES ('k1', 'nokey', 'garbage', 'g', 1, 0, 1)");
  auto access = resolve_model_provider_access(pool(), key_, "nokey");
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error().kind(), core::CoreError::Kind::Crypto);
}

}  // namespace
}  // namespace tarsk::app
