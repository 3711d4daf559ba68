// Every provider request carries the connection scope of its credential
// (base/http/request.hpp), so that a kept connection is shared only by
// requests of one credential: the places in the sources that make an
// HttpClient for a provider, each listed, and each way of making one
// against a loopback service that counts its connections. (The gateway's
// native pass-through, which builds its client itself, is checked in
// gateway/native/native_passthrough_test.cpp.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/read_file.hpp"
#include "providers/bedrock/client.hpp"
#include "providers/registry.hpp"
#include "providers/vendors/xai.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk::providers {
namespace {

namespace fs = std::filesystem;
using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;

// Where a client is made: a constructor call, or a builder that returns
// one without a scope of its own.
const std::vector<std::string> kMakers = {"HttpClient(", "build_http_client(",
                                          "bedrock_http_client("};

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Folds line breaks and runs of blanks.
std::string folded(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') c = ' ';
    if (c == ' ' && (out.empty() || out.ends_with(' '))) continue;
    out += c;
  }
  return out;
}

// A maker call in the module sources (not their tests or test support):
// "file: the statement that holds it", and that statement with the one
// after it (where a client made and checked in one is scoped in the next).
struct MakerCall {
  std::string place;
  std::string with_next;
};

// The makers themselves, which leave the scope to their callers (or set
// it): the client's own files, and Bedrock's proxy rules.
bool inside_a_maker(const std::string& file, const std::string& text, std::size_t at) {
  if (file == "providers/http_client.cpp" || file == "providers/http_client.hpp") return true;
  if (file != "providers/bedrock/client.cpp") return false;
  const auto begin = text.rfind("\ncore::Result<HttpClient> bedrock_http_client(", at);
  return begin != std::string::npos && text.find("\n}\n", begin) > at;
}

std::vector<MakerCall> maker_calls() {
  std::vector<MakerCall> calls;
  const fs::path root = tarsk::testing::source_dir();
  for (const char* module : {"base", "core", "providers", "cadrel-kit", "agent", "acp-client",
                             "gateway", "app", "platform"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / module)) {
      const std::string name = entry.path().filename().string();
      const std::string relative = fs::relative(entry.path(), root).string();
      if (!entry.is_regular_file() || name.ends_with("_test.cpp") ||
          relative.find("/testing/") != std::string::npos ||
          !(name.ends_with(".cpp") || name.ends_with(".hpp"))) {
        continue;
      }
      auto text = base::read_file(entry.path());
      EXPECT_TRUE(text) << relative;
      if (!text) continue;
      for (const std::string& maker : kMakers) {
        for (auto at = text->find(maker); at != std::string::npos; at = text->find(maker, at + 1)) {
          if ((at > 0 && identifier_char((*text)[at - 1])) || inside_a_maker(relative, *text, at)) {
            continue;
          }
          const auto before = text->find_last_of(";{}", at);
          const std::size_t begin = before == std::string::npos ? 0 : before + 1;
          const std::size_t end = std::min(text->find(';', at), text->size());
          const std::size_t next = std::min(text->find(';', end + 1), text->size());
          calls.push_back({relative + ": " + folded(text->substr(begin, end - begin)),
                           folded(text->substr(begin, next - begin))});
        }
      }
    }
  }
  std::sort(calls.begin(), calls.end(),
            [](const MakerCall& a, const MakerCall& b) { return a.place < b.place; });
  return calls;
}

// The list: every call outside the makers, each of which gives the client
// its credential's scope in the same statement or the next
// (`with_connection_scope`, or `http_client_for_provider`, which sets it).
TEST(ProviderConnectionScopeTest, EveryPlaceThatMakesAProviderClientIsListedWithItsScope) {
  std::vector<std::string> unlisted;
  std::map<std::string, int> per_file;
  for (const MakerCall& call : maker_calls()) {
    ++per_file[call.place.substr(0, call.place.find(':'))];
    if (call.with_next.find("with_connection_scope(") == std::string::npos &&
        call.with_next.find("http_client_for_provider(") == std::string::npos) {
      unlisted.push_back(call.place);
    }
  }
  EXPECT_THAT(unlisted, ::testing::IsEmpty())
      << "a client made without its credential's connection scope";
  // The calls, as they stand today: the gateway's native pass-through,
  // Bedrock's two service clients, the image adapters' remote tasks and
  // transport, xAI's image model discovery.
  EXPECT_THAT(per_file,
              ::testing::ElementsAre(::testing::Pair("gateway/native/native_passthrough.cpp", 1),
                                     ::testing::Pair("providers/bedrock/client.cpp", 1),
                                     ::testing::Pair("providers/image_adapters/remote_task.cpp", 2),
                                     ::testing::Pair("providers/image_adapters/transport.cpp", 1),
                                     ::testing::Pair("providers/vendors/xai.cpp", 1)));
}

// A keep-alive service that answers every request with `body` and records
// the connection each came on.
class CountingService {
 public:
  explicit CountingService(std::string body)
      : body_(std::move(body)), server_([this](FakeConnection& c) {
          while (auto request = c.read_request(std::chrono::seconds(30))) {
            c.respond(200, body_, {{"Content-Type", "application/json"}});
          }
        }) {}
  std::string url(std::string_view path = "") const { return server_.url(path); }
  // The connection index of each request, in order.
  std::vector<std::size_t> connections() const {
    std::vector<std::size_t> out;
    for (const auto& request : server_.requests()) out.push_back(request.connection);
    return out;
  }

 private:
  std::string body_;
  FakeHttpServer server_;
};

// Two credentials at one address, called in turn: a connection kept after
// a call of one is never lent to the other.
TEST(ProviderConnectionScopeTest, TwoCredentialsAtOneAddressNeverShareAConnection) {
  const struct {
    std::string name;
    std::string credential_a, credential_b;
    std::string answer;
    std::function<bool(const CountingService&, const std::string& credential)> call;
  } cases[] = {
      {"an adapter's call (http_client_for_provider)", "sk-first-key", "sk-second-key",
       R"({"object":"list","data":[{"id":"m1","object":"model"}]})",
       [](const CountingService& service, const std::string& key) {
         ProviderRequestContext ctx;
         ctx.api_key = key;
         ctx.provider_id = "p";
         ctx.base_url = service.url("/v1");
         auto models = ProviderRegistry().get("openai")->list_models(ctx);
         if (!models) ADD_FAILURE() << models.error().display();
         return models.has_value();
       }},
      {"xAI's image model discovery", "xai-first-key", "xai-second-key",
       R"({"models":[{"id":"grok-image"}]})",
       [](const CountingService& service, const std::string& key) {
         ProviderRequestContext ctx;
         ctx.api_key = key;
         ctx.base_url = service.url("/v1");
         return discover_xai_image_models(ctx).has_value();
       }},
      {"Bedrock's clients",
       R"({"version":1,"kind":"aws_sigv4","access_key_id":"AKIAFIRST","secret_access_key":"s1","session_token":null})",
       R"({"version":1,"kind":"aws_sigv4","access_key_id":"AKIASECOND","secret_access_key":"s2","session_token":null})",
       R"({"modelSummaries":[]})",
       [](const CountingService& service, const std::string& credential) {
         tarsk::testing::ScopedEnv endpoint("TARSK_BEDROCK_ENDPOINT_URL", service.url(""));
         ProviderRequestContext ctx;
         ctx.api_key = credential;
         ctx.aws_region = "us-east-1";
         auto clients = bedrock_client(ctx, true);
         return clients &&
                clients->control.send("GET", "/foundation-models", "", "application/json", {})
                    .has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingService service(c.answer);
    // Each call's connection is back in its cache before the next starts.
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(c.call(service, c.credential_a));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ASSERT_TRUE(c.call(service, c.credential_b));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Calls alternate: A on the even ones, B on the odd ones.
    const std::vector<std::size_t> seen = service.connections();
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t a = 0; a < seen.size(); a += 2) {
      for (std::size_t b = 1; b < seen.size(); b += 2) {
        EXPECT_NE(seen[a], seen[b]) << "calls " << a << " and " << b << " shared a connection";
      }
    }
  }
}

}  // namespace
}  // namespace tarsk::providers
