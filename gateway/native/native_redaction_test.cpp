// The provider's key never reaches a native route's client in any form,
// and taking it out never breaks an answer: the official SDKs as clients,
// the upstream a loopback service scripted at the wire level, over both of
// the HTTP engine's transports (an IP address on its own connections, a
// host name through libcurl).

#include <sys/socket.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "core/crypto.hpp"
#include "core/repo/gateway/gateway_traffic_repo.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/testing/migrated_database.hpp"
#include "gateway/testing/chat_upstreams.hpp"
#include "gateway/testing/native_upstream.hpp"
#include "gateway/testing/test_gateway.hpp"
#include "platform/loopback_http.hpp"
#include "tests/support/command.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::gateway {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using tarsk::testing::FakeConnection;
using tarsk::testing::RecordedRequest;
using testing::gzipped;
using ::testing::HasSubstr;
using testing::NativeUpstream;
using ::testing::Not;
using testing::provider_key_sent;

const std::string kOpenAiKey = "sk-proj-Q7vX2mN9pL4kR8sT1wY6zB3cF5hJ0dGa";
const std::string kAnthropicKey = "sk-ant-api03-Zr8Lq2Wm5Nx7Vb1Kc4Hj6Gf9Ds3Ap0Ty";
const std::string kGeminiKey = "AIzaSyD4kR8sT1wY6zB3cF5hJ0dGaQ7vX2mN9pL";

// `text` cut into `pieces` parts of about one size.
std::vector<std::string> cut(const std::string& text, std::size_t pieces) {
  std::vector<std::string> out;
  const std::size_t step = (text.size() + pieces - 1) / pieces;
  for (std::size_t at = 0; at < text.size(); at += step) out.push_back(text.substr(at, step));
  return out;
}

// `json` with the last letter of every "type" value, and the first of
// every "text" name, written as a JSON escape: what a client reads alike.
std::string escape_names(std::string json) {
  for (auto at = json.find(R"("type":")"); at != std::string::npos;
       at = json.find(R"("type":")", at + 1)) {
    const auto end = json.find('"', at + 8);
    if (end == std::string::npos || end == at + 8) continue;
    json.replace(end - 1, 1, fmt::format("\\u{:04x}", static_cast<unsigned char>(json[end - 1])));
  }
  for (auto at = json.find(R"("text":)"); at != std::string::npos;
       at = json.find(R"("text":)", at + 1)) {
    json.replace(at + 1, 1, "\\u0074");
  }
  return json;
}

// A streamed answer in the upstream's own family, its text in the given
// deltas, `gap` apart; with `escaped`, its names as escape_names writes
// them.
void write_stream(FakeConnection& c, const RecordedRequest& request,
                  const std::vector<std::string>& deltas, std::chrono::milliseconds gap,
                  bool escaped = false) {
  std::string text;
  for (const auto& delta : deltas) text += delta;
  c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
  const auto event = [&c, escaped](const std::string& type, Json data) {
    data["type"] = type;
    const std::string json = base::json::compact(data);
    c.write_sse(escaped ? escape_names(json) : json, type);
  };
  if (request.target.starts_with("/v1/responses")) {
    const Json message = {{"type", "message"},
                          {"id", "m1"},
                          {"role", "assistant"},
                          {"status", "in_progress"},
                          {"content", Json::array()}};
    const Json response = {{"id", "r1"},
                           {"object", "response"},
                           {"status", "in_progress"},
                           {"model", "gpt"},
                           {"output", Json::array()}};
    event("response.created", {{"response", response}, {"sequence_number", 0}});
    event("response.output_item.added", {{"output_index", 0}, {"item", message}});
    event("response.content_part.added",
          {{"item_id", "m1"},
           {"output_index", 0},
           {"content_index", 0},
           {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}}}});
    for (const auto& delta : deltas) {
      event("response.output_text.delta",
            {{"item_id", "m1"}, {"output_index", 0}, {"content_index", 0}, {"delta", delta}});
      c.sleep(gap);
    }
    const Json part = {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
    event("response.output_text.done",
          {{"item_id", "m1"}, {"output_index", 0}, {"content_index", 0}, {"text", text}});
    event("response.content_part.done",
          {{"item_id", "m1"}, {"output_index", 0}, {"content_index", 0}, {"part", part}});
    Json done = message;
    done["status"] = "completed";
    done["content"] = Json::array({part});
    event("response.output_item.done", {{"output_index", 0}, {"item", done}});
    Json completed = response;
    completed["status"] = "completed";
    completed["output"] = Json::array({done});
    event("response.completed", {{"response", completed}});
  } else if (request.target.starts_with("/v1/messages")) {
    event("message_start", {{"message",
                             {{"id", "msg_1"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", "claude"},
                              {"content", Json::array()},
                              {"stop_reason", nullptr},
                              {"usage", {{"input_tokens", 3}, {"output_tokens", 0}}}}}});
    event("content_block_start",
          {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (const auto& delta : deltas) {
      event("content_block_delta",
            {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", delta}}}});
      c.sleep(gap);
    }
    event("content_block_stop", {{"index", 0}});
    event("message_delta",
          {{"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}});
    event("message_stop", Json::object());
  } else {
    for (const auto& delta : deltas) {
      const std::string json = base::json::compact(
          Json{{"candidates",
                Json::array(
                    {{{"content", {{"parts", Json::array({{{"text", delta}}})}, {"role", "model"}}},
                      {"index", 0}}})}});
      c.write_sse(escaped ? escape_names(json) : json);
      c.sleep(gap);
    }
    c.write_sse(
        R"({"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":6}})");
  }
  c.end_chunks();
}

class NativeRedactionTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    key_ = testing::create_test_key(pool(), "cli");
    gateway_.emplace(pool());
  }

  // One provider of each family at `upstream`, by the host name given.
  void add_providers(const NativeUpstream& upstream, const std::string& name,
                     const std::string& openai_key = kOpenAiKey,
                     const std::string& anthropic_key = kAnthropicKey,
                     const std::string& gemini_key = kGeminiKey) {
    const std::string host = upstream.host(name);
    providers_ = {
        testing::add_test_provider(
            pool(), {"OpenAI", host, openai_key, {{"gpt-real", {"gpt"}}}, "openai_responses"}),
        testing::add_test_provider(
            pool(), {"Claude", host, anthropic_key, {{"claude-real", {"sonnet"}}}, "anthropic"}),
        testing::add_test_provider(
            pool(), {"Gem", host, gemini_key, {{"gemini-real", {"flash"}}}, "gemini"})};
  }
  void remove_providers() {
    for (const auto& id : providers_) ASSERT_TRUE(core::delete_provider_record(pool(), id));
    providers_.clear();
  }
  // Gives every provider `key` in place of its own.
  void set_keys(const std::string& key) {
    for (const auto& id : providers_) {
      auto keys = core::list_provider_keys(pool(), id);
      ASSERT_TRUE(keys && keys->size() == 1u);
      ASSERT_TRUE(core::update_provider_key_record(
          pool(), (*keys)[0].id, *core::encrypt_secret(key, *testing::test_master_key()),
          key.substr(0, 1)));
    }
  }

  std::string sdk(const std::string& mode) {
    return testing::sdk_result("native_gateway_client.cjs", mode, gateway_->port(), key_);
  }

  // curl's view: the head as received (-D) and the body.
  std::string curl(const std::string& target, const std::string& body) {
    return tarsk::testing::run_command(
               "curl -sN --max-time 30 -D - -H 'Authorization: Bearer " + key_ +
               "' -H 'Content-Type: application/json' --data-binary " +
               tarsk::testing::shell_quote(body) +
               " http://127.0.0.1:" + std::to_string(gateway_->port()) + target)
        .output;
  }

  std::string key_;
  std::optional<testing::TestGateway> gateway_;
  std::vector<std::string> providers_;
};

// A key cut over 2, 3 and 40 text deltas (20 ms apart, as a slow model
// sends them) reaches no SDK once it joins the deltas, in its stream helper
// nor in the final message; the text around it comes as it was. So too
// when the events' names are written with JSON escapes, which the SDKs
// read as the names they spell.
TEST_F(NativeRedactionTest, AKeySplitOverDeltaEventsReachesNoSdk) {
  std::atomic<std::size_t> pieces{2};
  std::atomic<bool> escaped{false};
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest& request) {
    std::vector<std::string> deltas = {"Your key is "};
    for (auto& piece : cut(provider_key_sent(request), pieces)) deltas.push_back(piece);
    deltas.push_back(", keep it");
    write_stream(c, request, deltas, 20ms, escaped);
  });
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    add_providers(upstream, host);
    for (const auto& [count, names_escaped] :
         {std::pair{std::size_t{2}, false}, std::pair{std::size_t{3}, false},
          std::pair{std::size_t{40}, false}, std::pair{std::size_t{2}, true}}) {
      pieces = count;
      escaped = names_escaped;
      SCOPED_TRACE(host + ", the key in " + std::to_string(count) + " deltas" +
                   (names_escaped ? ", names escaped" : ""));
      EXPECT_EQ(
          sdk("responses-stream-text"),
          R"({"deltas":"Your key is [REDACTED], keep it","final":"Your key is [REDACTED], keep it"})");
      EXPECT_EQ(
          sdk("anthropic-stream-text"),
          R"({"deltas":"Your key is [REDACTED], keep it","final":"Your key is [REDACTED], keep it"})");
      EXPECT_THAT(sdk("gemini-stream"), HasSubstr(R"({"text":"Your key is [REDACTED], keep it")"));
    }
    remove_providers();
  }
}

// An upstream that compresses its answers although the gateway asks for
// them as they are ("Accept-Encoding: identity"): a coded body could carry
// the key past the redaction, so it is refused with 502, whole or streamed,
// success or refusal.
TEST_F(NativeRedactionTest, ACodedAnswerNobodyAskedForIsRefused) {
  std::atomic<int> status{200};
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest& request) {
    const std::string body = R"({"error":{"message":"key )" + provider_key_sent(request) + R"("}})";
    const bool stream = request.body.find("\"stream\":true") != std::string::npos ||
                        request.target.find("alt=sse") != std::string::npos;
    c.respond(status, gzipped(stream ? "data: " + body + "\n\n" : body),
              {{"Content-Type", stream ? "text/event-stream" : "application/json"},
               {"Content-Encoding", "gzip"}});
  });
  const std::string refusal =
      "The upstream answered with Content-Encoding gzip, which was not asked for";
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    add_providers(upstream, host);
    for (const int answered : {200, 401}) {
      status = answered;
      for (const std::string mode :
           {"responses-error", "anthropic-error", "gemini-error", "responses-stream-text",
            "anthropic-stream-text", "gemini-stream"}) {
        SCOPED_TRACE(host + " " + mode + " " + std::to_string(answered));
        const std::string seen = sdk(mode);
        EXPECT_THAT(seen, HasSubstr(R"("status":502)"));
        EXPECT_THAT(seen, HasSubstr(refusal));
        for (const auto& key : {kOpenAiKey, kAnthropicKey, kGeminiKey}) {
          EXPECT_THAT(seen, Not(HasSubstr(key.substr(0, 10))));
        }
      }
    }
    remove_providers();
  }
  for (const auto& request : upstream.requests()) {
    EXPECT_EQ(request.header("accept-encoding"), "identity") << request.target;
  }
  const auto rows = core::list_gateway_request_logs(pool(), 100, 0);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 24u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.status_code, 502) << row.path;
    EXPECT_EQ(row.error_message, refusal) << row.path;
  }
}

// Keys that are no credentials: a local server's stand-ins, "x" and "a",
// shorter than any a service issues, and "lm-studio" and "password",
// words an answer may say. The answers that mention them come as they were
// written, their framing headers included, and the SDKs read them; the
// same answers quoting a real key have it replaced.
TEST_F(NativeRedactionTest, RedactionNeverBreaksAnAnswer) {
  NativeUpstream upstream([](FakeConnection& c, const RecordedRequest& request) {
    const std::string key = provider_key_sent(request);
    const std::string text = "Install lm-studio, a password manager, then run " + key;
    if (request.body.find("\"stream\":true") != std::string::npos ||
        request.target.find("alt=sse") != std::string::npos) {
      return write_stream(c, request, {text}, 0ms);
    }
    if (request.target.starts_with("/v1/responses")) {
      c.respond(
          200,
          R"({"id":"r1","object":"response","status":"completed","model":"gpt","output":[{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":")" +
              text + R"(","annotations":[]}]}]})",
          {{"Content-Type", "application/json"}, {"X-Echo", text}});
    } else if (request.target.starts_with("/v1/messages")) {
      c.respond(401,
                R"({"type":"error","error":{"type":"authentication_error","message":"bad key )" +
                    key + R"("}})",
                {{"Content-Type", "application/json"}});
    } else {
      c.respond(200,
                R"({"candidates":[{"content":{"parts":[{"text":")" + text +
                    R"("}],"role":"model"},"finishReason":"STOP","index":0}]})",
                {{"Content-Type", "application/json"}});
    }
  });
  add_providers(upstream, "127.0.0.1");
  const struct {
    std::string key;
    std::string shown;        // the key as an answer's text shows it
    std::string error_shown;  // as a refusal shows it
  } cases[] = {
      {"x", "x", "x"},
      {"a", "a", "a"},
      {"lm-studio", "lm-studio", "[REDACTED]"},
      {"password", "password", "[REDACTED]"},
      {kOpenAiKey, "[REDACTED]", "[REDACTED]"},
  };
  const auto replaced = [](std::string text, const std::string& key, const std::string& by) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + by.size())) {
      text.replace(at, key.size(), by);
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    set_keys(c.key);
    const std::string text = "Install lm-studio, a password manager, then run " + c.shown;
    EXPECT_EQ(sdk("responses-whole"), R"({"text":")" + text + R"("})");
    EXPECT_EQ(sdk("gemini-whole"), R"({"text":")" + text + R"("})");
    EXPECT_EQ(sdk("responses-stream-text"),
              R"({"deltas":")" + text + R"(","final":")" + text + R"("})");
    EXPECT_THAT(sdk("anthropic-error"), HasSubstr(R"("status":401,)"));
    EXPECT_THAT(sdk("anthropic-error"), HasSubstr("bad key " + c.error_shown));
    // The framing headers as they came; another header as an error body.
    const std::string whole = curl("/v1/responses", R"({"model":"gpt","input":"x"})");
    EXPECT_THAT(whole, HasSubstr("\r\nContent-Type: application/json\r\n"));
    EXPECT_THAT(
        whole, HasSubstr("\r\nX-Echo: " +
                         replaced("Install lm-studio, a password manager, then run " + c.key, c.key,
                                  c.error_shown) +
                         "\r\n"));
    const std::string streamed =
        curl("/v1/responses", R"({"model":"gpt","input":"x","stream":true})");
    EXPECT_THAT(streamed, HasSubstr("\r\nContent-Type: text/event-stream\r\n"));
    EXPECT_THAT(streamed, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
  }
}

// A key cut inside one event, its rest coming long after the held tail
// went (300 ms later, or in three parts 50 ms apart), raw, with its "-"
// JSON-escaped or percent-encoded: the rest is cut where it comes, on both
// transports, and no client sees the key whole; the event stays well formed.
TEST_F(NativeRedactionTest, AKeyCutInsideAnEventIsCutWhereItsRestComes) {
  struct Case {
    const char* name;
    std::string form;  // the key as the event writes it
    std::vector<std::size_t> cuts;
    std::chrono::milliseconds gap;
  };
  const auto replaced = [](std::string key, const std::string& dash) {
    for (auto at = key.find('-'); at != std::string::npos; at = key.find('-', at + dash.size())) {
      key.replace(at, 1, dash);
    }
    return key;
  };
  const Case cases[] = {
      {"after its first byte", kOpenAiKey, {1}, 300ms},
      {"in three parts", kOpenAiKey, {12, 24}, 50ms},
      {"escaped", replaced(kOpenAiKey, "\\u002d"), {1}, 300ms},
      {"escaped, cut inside an escape", replaced(kOpenAiKey, "\\u002d"), {5}, 300ms},
      {"percent-encoded, in three parts", replaced(kOpenAiKey, "%2D"), {4, 20}, 50ms},
  };
  std::atomic<std::size_t> which{0};
  NativeUpstream upstream([&](FakeConnection& c, const RecordedRequest&) {
    const Case& shape = cases[which];
    c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    const std::string event =
        R"(data: {"type":"response.output_text.delta","item_id":"m1","output_index":0,)"
        R"("content_index":0,"delta":"key )" +
        shape.form + "\"}\n\n";
    const std::size_t begins = event.find(shape.form);
    std::size_t from = 0;
    for (const std::size_t cut : shape.cuts) {
      c.write_chunk(event.substr(from, begins + cut - from));
      from = begins + cut;
      c.sleep(shape.gap);
    }
    c.write_chunk(event.substr(from));
    c.end_chunks();
  });
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    add_providers(upstream, host);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      which = i;
      SCOPED_TRACE(host + ", " + cases[i].name);
      const std::string seen =
          curl("/v1/responses", R"({"model":"gpt","input":"x","stream":true})");
      EXPECT_THAT(seen, HasSubstr("[REDACTED]\"}\n\n"));
      EXPECT_THAT(seen, Not(HasSubstr(cases[i].form)));
      // The event's JSON still reads.
      const auto data = seen.find("data: ");
      ASSERT_NE(data, std::string::npos);
      const auto line = seen.substr(data + 6, seen.find('\n', data) - data - 6);
      EXPECT_TRUE(base::json::parse(line)) << line;
    }
    remove_providers();
  }
}

// A chunk that ends inside an event with what may begin the key does not
// wait for the upstream's next chunk: here the upstream sends its next one
// only once the client has seen the first (or gives up after 10 s), which
// the client waits 5 s for. A chunk that ends an event waits for nothing.
TEST_F(NativeRedactionTest, AHeldTailGoesOnWithoutWaitingForTheNextChunk) {
  auto seen_first = std::make_shared<tarsk::testing::Signal>();
  NativeUpstream upstream([seen_first](FakeConnection& c, const RecordedRequest&) {
    c.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    c.write_chunk("data: {\"type\":\"response.in_progress\",\"note\":\"s\"}\n\n");
    c.write_chunk("data: {\"type\":\"response.in_progress\",\"note\":\"50% of it, s");
    seen_first->wait(10s);
    c.write_chunk("o on\"}\n\n");
    c.end_chunks();
  });
  add_providers(upstream, "127.0.0.1");
  auto connection = platform::RawHttpConnection::open(gateway_->port());
  ASSERT_TRUE(connection);
  const std::string body = R"({"model":"gpt","input":"x","stream":true})";
  ASSERT_TRUE((*connection)
                  ->write("POST /v1/responses HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          key_ + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          body));
  std::string seen;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen.find(", s") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv((*connection)->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      seen.append(buffer, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  seen_first->notify();
  EXPECT_THAT(seen, HasSubstr("\"note\":\"s\"}\n\n"));
  EXPECT_THAT(seen, HasSubstr("50% of it, s"));
}

}  // namespace
}  // namespace tarsk::gateway
