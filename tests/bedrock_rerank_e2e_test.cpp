// Bedrock and the rerank-only providers end to end: the real program with a
// temporary HOME, called through its bridge. Bedrock requests go to the
// loopback Bedrock fake (TARSK_BEDROCK_ENDPOINT_URL), which refuses any
// request whose SigV4 signature botocore does not reproduce; the rerank
// services are loopback fakes that record what they receive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/bridge.hpp"
#include "tests/e2e_support/program_fixture.hpp"
#include "tests/support/fake_bedrock.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;
using testing::FakeConnection;

// The model the Bedrock fake is expected to list, and the one the streaming check runs against.
constexpr std::string_view kClaude = "anthropic.claude-3-5-sonnet-20240620-v1:0";

// Holds both loopback fakes and the helpers that drive the program through its bridge. Provider
// ids returned by create_provider feed fetch_and_save and test_model, so a test calls them in that
// order.
class BedrockRerankE2eTest : public testing::ProgramTest {
 protected:
  void SetUp() override {
    // The fake comes up before the program because its URL goes into the program's environment
    // below. It gets the same credentials_ that the Bedrock test later stores through the bridge.
    bedrock_ = testing::FakeBedrock::start(credentials_);
    ASSERT_NE(bedrock_, nullptr) << "the Bedrock fake (python3 with botocore) did not start";
    // One connection may carry several requests; the loop ends when read_request yields nothing.
    // Only the key is checked, so any path or model gets the same answer, and a test that cares
    // about the target must look at the recorded requests.
    rerank_.emplace([this](FakeConnection& c) {
      while (auto request = c.read_request()) {
        if (request->header("Authorization") != "Bearer jina-key") {
          c.respond(401, R"({"detail":"Unauthorized"})", {{"Content-Type", "application/json"}});
        } else {
          c.respond(200, R"({"model":"m","results":[{"index":0,"relevance_score":0.75}]})",
                    {{"Content-Type", "application/json"}});
        }
      }
    });
    // A fatal failure inside start() only returns from start(), so the macro is needed to stop
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(
        start({{"TARSK_LOG", "trace"}, {"TARSK_BEDROCK_ENDPOINT_URL", bedrock_->url()}}));
  }

  // Entries in extra are assigned last and so replace the defaults of the same name. An answer
  // without an id gives an empty string.
  std::string create_provider(const std::string& type, Json extra) {
    Json input = {{"name", type}, {"provider_type", type}, {"enabled", true}};
    for (auto& [key, value] : extra.items()) input[key] = value;
    return ok("create_provider", {{"input", input}}).value("id", "");
  }

  // Saves the proposed model of each fetched candidate. Each extra id becomes a clone of the first
  // model with id and name replaced, so at(0) throws if extras are asked for and nothing was
  // fetched. The result is the list sent to save_models, not one read back.
  Json fetch_and_save(const std::string& provider_id, std::vector<std::string> extra_ids = {}) {
    const Json fetched = ok("fetch_remote_models", {{"providerId", provider_id}});
    Json models = Json::array();
    for (const Json& candidate : fetched["candidates"])
      models.push_back(candidate["proposed_model"]);
    for (const std::string& id : extra_ids) {
      Json copy = models.at(0);
      copy["model_id"] = id;
      copy["name"] = id;
      models.push_back(copy);
    }
    EXPECT_EQ(ok("save_models", {{"providerId", provider_id}, {"models", models}}), nullptr);
    return models;
  }

  // A set makes comparisons independent of listing order, but it also hides duplicates.
  static std::set<std::string> model_ids(const Json& models) {
    std::set<std::string> ids;
    for (const Json& model : models) ids.insert(model.value("model_id", ""));
    return ids;
  }

  // The counter rises before use, so the first call names "channel:1" and no two calls in a test
  // share a channel. The verdict comes from the call's own answer; the events are not read here.
  Json test_model(const std::string& provider_id, const std::string& model_id) {
    return ok("test_model", {{"testId", provider_id + "/" + model_id},
                             {"providerId", provider_id},
                             {"modelId", model_id},
                             {"onEvent", "channel:" + std::to_string(++channel_)}});
  }

  int channel_ = 0;
  // The session token must stay set: the Bedrock test dereferences it without checking.
  const testing::FakeBedrockCredentials credentials_{.session_token = "FwoGZXIvYXdzE-session-e2e"};
  std::unique_ptr<testing::FakeBedrock> bedrock_;
  std::optional<testing::FakeHttpServer> rerank_;
};

TEST_F(BedrockRerankE2eTest, BedrockProviderListsChecksAndStreams) {
  const std::string provider =
      create_provider("bedrock", {{"api_host", ""}, {"aws_region", "us-east-1"}});
  const std::string key =
      ok("add_bedrock_credentials", {{"providerId", provider},
                                     {"credentials",
                                      {{"access_key_id", credentials_.access_key_id},
                                       {"secret_access_key", credentials_.secret_access_key},
                                       {"session_token", *credentials_.session_token}}}})
          .value("id", "");

  // The extra id is saved as a model so that test_model can name it; the expected set is the two
  // fetched models plus this one.
  const Json models = fetch_and_save(provider, {"throttled"});
  EXPECT_EQ(
      model_ids(models),
      (std::set<std::string>{std::string(kClaude), "meta.llama3-8b-instruct-v1:0", "throttled"}));

  EXPECT_EQ(ok("validate_provider_key", {{"keyId", key}}), Json(true));

  const Json passed = test_model(provider, std::string(kClaude));
  EXPECT_EQ(passed["status"], "passed") << base::json::compact(passed);
  EXPECT_EQ(passed["response_preview"], "Hello");

  // The model test tries a throttled request once.
  const Json throttled = test_model(provider, "throttled");
  EXPECT_EQ(throttled["status"], "failed") << base::json::compact(throttled);
  EXPECT_THAT(base::json::compact(throttled),
              HasSubstr("AWS Bedrock request failed: service error"));
  // The exact count is the proof that nothing was retried: a second attempt would make it 2.
  EXPECT_EQ(bedrock_->requests_to("/model/throttled/converse-stream"), 1u);

  // SIGTERM is 15, so the expected status is 143. The program has ended before the search for
  // secrets, so it can write nothing more afterwards.
  ASSERT_EQ(run_->stop(), 128 + SIGTERM);
  expect_secret_nowhere(credentials_.secret_access_key);
  expect_secret_nowhere(*credentials_.session_token);
}

TEST_F(BedrockRerankE2eTest, RerankProviderListsChecksAndTests) {
  // The host ends in a slash, yet the target expected below is "/v1/rerank", so joining the two
  // must not double it.
  const std::string provider = create_provider("jina", {{"api_host", rerank_->url("/")}});
  const std::string key =
      ok("add_provider_key", {{"providerId", provider}, {"rawKey", "jina-key"}}).value("id", "");
  const Json models = fetch_and_save(provider);
  EXPECT_EQ(model_ids(models),
            (std::set<std::string>{"jina-reranker-v3", "jina-reranker-v2-base-multilingual",
                                   "jina-colbert-v2"}));
  EXPECT_EQ(models[0]["model_type"], "Rerank");

  EXPECT_EQ(ok("validate_provider_key", {{"keyId", key}}), Json(true));
  // Taking the first recorded request as the key check also requires that fetching the models sent
  // nothing to this server.
  const auto check = rerank_->requests().at(0);
  EXPECT_EQ(check.target, "/v1/rerank");
  EXPECT_EQ(check.body,
            R"({"model":"jina-reranker-v3","query":"test","documents":["test"],"top_n":1,)"
            R"("return_documents":false})");

  const Json result = test_model(provider, "jina-colbert-v2");
  EXPECT_EQ(result["status"], "passed") << base::json::compact(result);

  // A second provider holds the wrong key, apart from the first one's working key. The expected
  // error carries the fake's 401 body word for word, so the two texts must change together.
  const std::string other = create_provider("jina", {{"api_host", rerank_->url("/")}});
  const std::string wrong =
      ok("add_provider_key", {{"providerId", other}, {"rawKey", "wrong"}}).value("id", "");
  EXPECT_EQ(error("validate_provider_key", {{"keyId", wrong}}),
            R"(Provider error: Jina rerank API error 401 Unauthorized: {"detail":"Unauthorized"})");
}

}  // namespace
}  // namespace tarsk
