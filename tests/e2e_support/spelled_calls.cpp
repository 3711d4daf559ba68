#include "tests/e2e_support/spelled_calls.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"

namespace tarsk::testing {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kCall = "CALL ";

std::string sse_frame(const Json& delta, const char* finish = nullptr) {
  Json choice = {{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return base::json::compact(Json{{"choices", Json::array({choice})}});
}

// The text of a chat message's content (a string, or text parts).
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
  return text;
}

}  // namespace

// The calls the latest user message spells, one per model turn: after k
// tool results the (k+1)th, and "Done" once all have their result.
void serve_spelled_calls(FakeConnection& conn) {
  while (auto request = conn.read_request()) {
    auto body = base::json::parse(request->body);
    if (!body || !body->is_object() || !body->contains("messages") ||
        request->body.find("title generator") != std::string::npos) {
      conn.respond(404, "{}", {{"Content-Type", "application/json"}});
      continue;
    }
    std::vector<Json> calls;
    std::size_t answered = 0;
    for (const auto& message : (*body)["messages"]) {
      const std::string role = message.value("role", "");
      if (role == "tool") ++answered;
      if (role != "user") continue;
      const std::string text = content_text(message.value("content", Json()));
      std::vector<Json> spelled;
      for (std::size_t at = text.find(kCall); at != std::string::npos;
           at = text.find(std::string("\n") + std::string(kCall), at)) {
        if (text.compare(at, 1, "\n") == 0) ++at;
        const auto space = text.find(' ', at + kCall.size());
        const auto end = text.find('\n', space);
        spelled.push_back(Json{
            {"name", text.substr(at + kCall.size(), space - at - kCall.size())},
            {"arguments", text.substr(space + 1, end == std::string::npos ? std::string::npos
                                                                          : end - space - 1)}});
        if (end == std::string::npos) break;
        at = end;
      }
      if (spelled.empty()) continue;
      calls = std::move(spelled);
      answered = 0;
    }
    conn.write_chunked_head(200, {{"Content-Type", "text/event-stream"}});
    if (answered < calls.size()) {
      const std::string id = "call_" + std::to_string(answered + 1);
      conn.write_sse(sse_frame(
          {{"tool_calls",
            {{{"index", 0}, {"id", id}, {"type", "function"}, {"function", calls[answered]}}}}}));
      conn.write_sse(sse_frame(Json::object(), "tool_calls"));
    } else {
      conn.write_sse(sse_frame({{"content", "Done"}}));
      conn.write_sse(sse_frame(Json::object(), "stop"));
    }
    conn.write_sse("[DONE]");
    conn.end_chunks();
  }
}

std::string spelled_call(const std::string& tool, const nlohmann::ordered_json& arguments) {
  return std::string(kCall) + tool + " " + base::json::compact(arguments);
}

std::string spelled_calls(
    const std::vector<std::pair<std::string, nlohmann::ordered_json>>& calls) {
  std::string text;
  for (const auto& [tool, arguments] : calls) {
    if (!text.empty()) text += '\n';
    text += spelled_call(tool, arguments);
  }
  return text;
}

}  // namespace tarsk::testing
