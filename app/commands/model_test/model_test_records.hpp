#pragma once

// The fixed parameters of model tests, the kinds of test each provider type
// can run, and the records a test hands to the interface: its result, its
// progress messages and the answer of `get_model_test_config`.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/types/model.hpp"

namespace tarsk::app {

// The prompt of a chat test when none (or a blank one) is given.
inline constexpr std::string_view kDefaultModelTestPrompt = "Say 1";
// One limit over the whole measured call.
inline constexpr std::chrono::seconds kModelTestTimeout{120};
// Longest test id, in bytes.
inline constexpr std::size_t kMaxModelTestIdBytes = 128;
// Longest reply preview, in characters.
inline constexpr std::size_t kMaxModelTestPreviewChars = 500;
// What embedding and rerank tests send.
inline constexpr std::string_view kModelTestProbeText = "Tarsk model test";

enum class ModelTestKind { Chat, Embedding, Rerank };

// "chat", "embedding", "rerank".
std::string_view model_test_kind_text(ModelTestKind kind);

// Chat, Embedding and Rerank models have the kind of that name; Voice and
// Image models cannot be tested.
std::optional<ModelTestKind> model_test_kind_of(core::ModelType type);

// The kinds a provider type (by its registry key) can test, in table order;
// a key outside the table gets chat and embedding.
std::span<const ModelTestKind> model_test_kinds(std::string_view provider_type_key);

enum class ModelTestStatus { Passed, Incomplete, Failed, Timeout, Cancelled, Unsupported };

// "passed", "incomplete", "failed", "timeout", "cancelled", "unsupported".
std::string_view model_test_status_text(ModelTestStatus status);

// The answer of `test_model`.
struct ModelTestResult {
  std::string test_id;
  std::string provider_id;
  std::string model_id;
  ModelTestStatus status = ModelTestStatus::Failed;
  std::optional<std::uint64_t> first_text_ms;
  std::optional<std::uint64_t> total_ms;
  std::int64_t checked_at = 0;  // Unix seconds
  std::optional<std::string> response_preview;
  std::optional<std::string> error_code;
  std::optional<std::string> error_detail;

  // Keys in this order, always present, null for an absent value: test_id,
  // provider_id, model_id, status, first_text_ms, total_ms, checked_at,
  // response_preview, error_code, error_detail.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ModelTestResult&) const = default;
};

// Progress messages, keys in this order:
// {"type":"registered","test_id":…}
nlohmann::ordered_json model_test_registered_message(std::string_view test_id);
// {"type":"request_started","test_id":…}
nlohmann::ordered_json model_test_request_started_message(std::string_view test_id);
// {"type":"first_text","test_id":…,"first_text_ms":…}
nlohmann::ordered_json model_test_first_text_message(std::string_view test_id,
                                                     std::uint64_t first_text_ms);

// {"default_prompt":"Say 1","max_prompt_chars":2000,"timeout_secs":120,
//  "adapter_kinds":[{"provider_type":"openai","kinds":["chat","embedding"]},…]}
// with the thirteen provider types in table order.
nlohmann::ordered_json model_test_config_json();

}  // namespace tarsk::app
