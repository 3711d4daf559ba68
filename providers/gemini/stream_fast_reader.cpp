#include "providers/gemini/stream_fast_reader.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "providers/fast_json.hpp"

namespace tarsk::providers {

namespace {

namespace dom = simdjson::dom;

// The readers give false when the strict reader has to decide. Keys are
// compared byte for byte; a known key met twice is left to the strict
// reader, which refuses it; unknown keys are skipped, as the strict reader
// skips them.
class GeminiEventReader {
 public:
  explicit GeminiEventReader(std::string_view data) : data_(data) {}

  bool reply(dom::object object, GeminiResponse& out) {
    std::array<bool, 4> seen{};
    for (const dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      std::size_t index;
      if (key == "error") {
        index = 0;
      } else if (key == "promptFeedback") {
        index = 1;
      } else if (key == "candidates") {
        index = 2;
      } else if (key == "usageMetadata") {
        index = 3;
      } else {
        continue;
      }
      if (std::exchange(seen[index], true)) return false;
      bool ok = false;
      switch (index) {
        case 0:
        case 1:
          ok = field.value.is_null();  // kept as sent, and read by the strict reader
          break;
        case 2:
          ok = field.value.is_null() || candidates(field.value, out.candidates.emplace());
          break;
        default:
          ok = field.value.is_null() || usage(field.value, out.usage_metadata.emplace());
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

 private:
  bool candidates(dom::element value, std::vector<GeminiCandidate>& out) {
    dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    out.reserve(array.size());
    for (const dom::element element : array) {
      if (!candidate(element, out.emplace_back())) return false;
    }
    return true;
  }

  bool candidate(dom::element value, GeminiCandidate& out) {
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    std::array<bool, 2> seen{};
    for (const dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      std::size_t index;
      if (key == "content") {
        index = 0;
      } else if (key == "finishReason") {
        index = 1;
      } else {
        continue;
      }
      if (std::exchange(seen[index], true)) return false;
      const bool ok = index == 0
                          ? field.value.is_null() || content(field.value, out.content.emplace())
                          : fast_json::optional_string(field.value, out.finish_reason);
      if (!ok) return false;
    }
    return true;
  }

  bool content(dom::element value, GeminiContent& out) {
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    std::array<bool, 2> seen{};
    for (const dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      std::size_t index;
      if (key == "role") {
        index = 0;
      } else if (key == "parts") {
        index = 1;
      } else {
        continue;
      }
      if (std::exchange(seen[index], true)) return false;
      const bool ok = index == 0 ? fast_json::optional_string(field.value, out.role)
                                 : parts(field.value, out.parts);
      if (!ok) return false;
    }
    return seen[1];  // the parts are required
  }

  bool parts(dom::element value, std::vector<GeminiPart>& out) {
    dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    out.reserve(array.size());
    for (const dom::element element : array) {
      if (!part(element, out.emplace_back())) return false;
    }
    return true;
  }

  bool part(dom::element value, GeminiPart& out) {
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    std::array<bool, 5> seen{};
    for (const dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      std::size_t index;
      if (key == "text") {
        index = 0;
      } else if (key == "thought") {
        index = 1;
      } else if (key == "inlineData") {
        index = 2;
      } else if (key == "functionCall") {
        index = 3;
      } else if (key == "functionResponse") {
        index = 4;
      } else {
        continue;
      }
      if (std::exchange(seen[index], true)) return false;
      bool ok = false;
      switch (index) {
        case 0:
          ok = fast_json::optional_string(field.value, out.text);
          break;
        case 1:
          ok = optional_bool(field.value, out.thought);
          break;
        default:
          ok = field.value.is_null();  // payloads other than text: strict reader
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  bool usage(dom::element value, GeminiUsageMetadata& out) {
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    std::array<bool, 3> seen{};
    for (const dom::key_value_pair field : object) {
      const std::string_view key = field.key;
      std::size_t index;
      std::optional<std::uint32_t>* target;
      if (key == "promptTokenCount") {
        index = 0;
        target = &out.prompt_token_count;
      } else if (key == "candidatesTokenCount") {
        index = 1;
        target = &out.candidates_token_count;
      } else if (key == "totalTokenCount") {
        index = 2;
        target = &out.total_token_count;
      } else {
        continue;
      }
      if (std::exchange(seen[index], true)) return false;
      if (field.value.is_null()) {
        target->reset();
        continue;
      }
      std::uint64_t number = 0;
      if (!fast_json::unsigned_integer(field.value, std::numeric_limits<std::uint32_t>::max(),
                                       data_, number)) {
        return false;
      }
      *target = static_cast<std::uint32_t>(number);
    }
    return true;
  }

  static bool optional_bool(dom::element value, std::optional<bool>& out) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    bool flag = false;
    if (value.get_bool().get(flag) != simdjson::SUCCESS) return false;
    out = flag;
    return true;
  }

  std::string_view data_;
};

}  // namespace

struct GeminiFastReader::Parser {
  fast_json::EventParser parser;
};

GeminiFastReader::GeminiFastReader() : parser_(std::make_unique<Parser>()) {}
GeminiFastReader::~GeminiFastReader() = default;
GeminiFastReader::GeminiFastReader(GeminiFastReader&&) noexcept = default;
GeminiFastReader& GeminiFastReader::operator=(GeminiFastReader&&) noexcept = default;

std::optional<GeminiResponse> GeminiFastReader::read(std::string_view data) {
  if (!parser_) return std::nullopt;
  auto object = parser_->parser.object(data);
  if (!object) return std::nullopt;
  GeminiResponse reply;
  if (!GeminiEventReader(data).reply(*object, reply)) return std::nullopt;
  return reply;
}

}  // namespace tarsk::providers
