#include "cadrel-kit/types/messages.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace cadrel {

namespace {

Json image_source_json(const ImageContentSource& source) {
  Json out = Json::object();
  out["type"] = source.type;
  out["media_type"] = source.media_type;
  out["data"] = source.data;
  return out;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string_view role_name(ApiRole role) { return role == ApiRole::User ? "user" : "assistant"; }

ApiMessage text_message(ApiRole role, std::string text) {
  return ApiMessage{.content = {TextBlock{std::move(text)}}, .role = role};
}

Json tool_result_item_json(const ToolResultContentBlock& item) {
  Json out = Json::object();
  std::visit(Overloaded{[&](const ToolResultText& t) {
                          out["type"] = "text";
                          out["text"] = t.text;
                        },
                        [&](const ToolResultImage& i) {
                          out["type"] = "image";
                          out["source"] = image_source_json(i.source);
                        }},
             item);
  return out;
}

Json content_block_json(const ContentBlock& block) {
  Json out = Json::object();
  std::visit(Overloaded{[&](const TextBlock& b) {
                          out["type"] = "text";
                          out["text"] = b.text;
                        },
                        [&](const ToolUseBlock& b) {
                          out["type"] = "tool_use";
                          out["id"] = b.id;
                          out["name"] = b.name;
                          out["input"] = *b.input;
                        },
                        [&](const ToolResultBlock& b) {
                          out["type"] = "tool_result";
                          out["tool_use_id"] = b.tool_use_id;
                          Json items = Json::array();
                          for (const auto& item : b.content)
                            items.push_back(tool_result_item_json(item));
                          out["content"] = std::move(items);
                          out["is_error"] = b.is_error;
                        },
                        [&](const ThinkingBlock& b) {
                          out["type"] = "thinking";
                          out["thinking"] = b.thinking;
                          out["signature"] = b.signature ? Json(*b.signature) : Json();
                        },
                        [&](const ImageBlock& b) {
                          out["type"] = "image";
                          out["source"] = image_source_json(b.source);
                        }},
             block);
  return out;
}

std::expected<std::string, std::string> messages_to_api_json(
    const std::vector<ContentBlock>& blocks) {
  Json array = Json::array();
  for (const auto& block : blocks) array.push_back(content_block_json(block));
  return tarsk::base::json::compact_strict(array);
}

}  // namespace cadrel
