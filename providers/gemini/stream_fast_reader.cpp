/*
 * Turns one streamed event into a GeminiResponse by walking the parsed JSON once, and gives up at
 * the first thing it is not sure of. GeminiFastReader::read parses the text into an object, then
 * hands it to a short-lived GeminiEventReader, whose readers descend from reply to candidate,
 * content and part, filling the output as they go. A false from a nested reader passes up
 * unchanged and becomes an empty result, so a half-filled reply is dropped and does not reach the
 * caller.
 */
#include "providers/gemini/stream_fast_reader.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/json/quick.hpp"

namespace tarsk::providers {

namespace {

namespace dom = simdjson::dom;

using base::json::quick::read_array;
using base::json::quick::read_members;
using base::json::quick::read_object_members;

// The readers give false when the strict reader has to decide.
class GeminiEventReader {
 public:
  // Keeps a view, not a copy, so the text must outlive this object; read uses it within a single
  // expression.
  explicit GeminiEventReader(std::string_view data) : data_(data) {}

  bool reply(dom::object object, GeminiResponse& out) {
    static constexpr std::array<std::string_view, 4> kKeys = {"error", "promptFeedback",
                                                              "candidates", "usageMetadata"};
    // The index passed to the callback is the key's place in kKeys, so the array's order and the
    // index tests below must change together.
    return read_members(object, kKeys, [&](std::size_t index, dom::element value) {
      if (index < 2) return value.is_null();  // kept as sent, and read by the strict reader
      // Returning before emplace leaves the optional unset, which keeps a null list apart from an
      // empty one.
      if (value.is_null()) return true;
      if (index == 2) {
        return read_array(value, out.candidates.emplace(),
                          [&](dom::element element, GeminiCandidate& candidate) {
                            return read_candidate(element, candidate);
                          });
      }
      return usage(value, out.usage_metadata.emplace());
    });
  }

 private:
  bool read_candidate(dom::element value, GeminiCandidate& out) {
    static constexpr std::array<std::string_view, 2> kKeys = {"content", "finishReason"};
    return read_object_members(value, kKeys, [&](std::size_t index, dom::element member) {
      if (index == 1) return base::json::quick::optional_string(member, out.finish_reason);
      // A null content counts as read and leaves the optional empty, since emplace runs only past
      // the null test.
      return member.is_null() || content(member, out.content.emplace());
    });
  }

  bool content(dom::element value, GeminiContent& out) {
    static constexpr std::array<std::string_view, 2> kKeys = {"role", "parts"};
    bool has_parts = false;
    const bool read =
        read_object_members(value, kKeys, [&](std::size_t index, dom::element member) {
          if (index == 0) return base::json::quick::optional_string(member, out.role);
          // Set when the key is seen, not when a part is read: "parts":[] passes, while
          // {"role":"model"} alone fails.
          has_parts = true;
          return read_array(member, out.parts, [&](dom::element element, GeminiPart& part) {
            return read_part(element, part);
          });
        });
    return read && has_parts;  // the parts are required
  }

  bool read_part(dom::element value, GeminiPart& out) {
    static constexpr std::array<std::string_view, 5> kKeys = {"text", "thought", "inlineData",
                                                              "functionCall", "functionResponse"};
    return read_object_members(value, kKeys, [&](std::size_t index, dom::element member) {
      if (index == 0) return base::json::quick::optional_string(member, out.text);
      if (index == 1) return optional_bool(member, out.thought);
      return member.is_null();  // payloads other than text: strict reader
    });
  }

  bool usage(dom::element value, GeminiUsageMetadata& out) {
    static constexpr std::array<std::string_view, 3> kKeys = {
        "promptTokenCount", "candidatesTokenCount", "totalTokenCount"};
    // Runs parallel to kKeys: index 1 is candidatesTokenCount in both.
    std::optional<std::uint32_t>* const targets[] = {
        &out.prompt_token_count, &out.candidates_token_count, &out.total_token_count};
    return read_object_members(value, kKeys, [&](std::size_t index, dom::element member) {
      std::optional<std::uint32_t>& target = *targets[index];
      if (member.is_null()) {
        target.reset();
        return true;
      }
      std::uint64_t number = 0;
      // The upper limit is what lets the cast below keep the value: 4294967295 fits, 4294967296
      // does not.
      if (!base::json::quick::unsigned_integer(member, std::numeric_limits<std::uint32_t>::max(),
                                               data_, number)) {
        return false;
      }
      target = static_cast<std::uint32_t>(number);
      return true;
    });
  }

  static bool optional_bool(dom::element value, std::optional<bool>& out) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    bool flag = false;
    // There is no conversion: "thought":"yes" is a string, so the whole event goes to the strict
    // reader.
    if (value.get_bool().get(flag) != simdjson::SUCCESS) return false;
    out = flag;
    return true;
  }

  std::string_view data_;
};

}  // namespace

// Defined here so that the header needs only the name and not the JSON library.
struct GeminiFastReader::Parser {
  base::json::quick::EventParser parser;
};

GeminiFastReader::GeminiFastReader() : parser_(std::make_unique<Parser>()) {}
// Defaulted here because unique_ptr needs the complete Parser to delete it.
GeminiFastReader::~GeminiFastReader() = default;
GeminiFastReader::GeminiFastReader(GeminiFastReader&&) noexcept = default;
GeminiFastReader& GeminiFastReader::operator=(GeminiFastReader&&) noexcept = default;

std::optional<GeminiResponse> GeminiFastReader::read(std::string_view data) {
  // A moved-from reader has no parser left and turns down each event.
  if (!parser_) return std::nullopt;
  auto object = parser_->parser.object(data);
  if (!object) return std::nullopt;
  GeminiResponse reply;
  if (!GeminiEventReader(data).reply(*object, reply)) return std::nullopt;
  return reply;
}

}  // namespace tarsk::providers
