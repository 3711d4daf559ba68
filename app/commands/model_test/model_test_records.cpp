/*
 * Turns the model test enums and records into the text and JSON that the interface reads, and
 * holds the one table of which kinds of test a provider type can run. The lookup by provider type
 * and the config answer both read that table, so for a listed type the two agree. A type outside
 * the table still gets a default pair of kinds but does not appear in the config answer. The
 * functions keep no state, and because the JSON type is ordered, the order of the assignments is
 * the order of the keys sent.
 */
#include "app/commands/model_test/model_test_records.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "base/json/value.hpp"
#include "core/repo/provider/provider_rules.hpp"

namespace tarsk::app {

namespace {

using Json = nlohmann::ordered_json;
using base::json::optional_json;
using K = ModelTestKind;

// The table rows and the spans handed to callers point into these arrays, so they need static
// storage. The order inside an array is also the order the config answer lists.
constexpr std::array<K, 2> kChatEmbedding = {K::Chat, K::Embedding};
constexpr std::array<K, 3> kChatEmbeddingRerank = {K::Chat, K::Embedding, K::Rerank};
constexpr std::array<K, 1> kChatOnly = {K::Chat};
constexpr std::array<K, 1> kRerankOnly = {K::Rerank};

// Holds views only, so a row must refer to string literals and to arrays that live as long as the
// program.
struct KindsRow {
  std::string_view provider_type;
  std::span<const K> kinds;
};

// In the order `get_model_test_config` lists them.
constexpr std::array<KindsRow, 13> kKindsTable = {{
    {"openai", kChatEmbedding},
    {"custom", kChatEmbedding},
    {"openai_responses", kChatEmbedding},
    {"deepseek", kChatEmbedding},
    {"xai", kChatEmbedding},
    {"glm", kChatEmbedding},
    {"siliconflow", kChatEmbeddingRerank},
    {"anthropic", kChatOnly},
    {"gemini", kChatEmbedding},
    {"jina", kRerankOnly},
    {"cohere", kRerankOnly},
    {"voyage", kRerankOnly},
    {"bedrock", kChatOnly},
}};

// The shared head of the progress messages. A caller adds its own keys afterwards, which keeps
// "type" and "test_id" first.
Json progress(std::string_view type, std::string_view test_id) {
  Json out = Json::object();
  out["type"] = type;
  out["test_id"] = test_id;
  return out;
}

}  // namespace

std::string_view model_test_kind_text(ModelTestKind kind) {
  switch (kind) {
    case K::Chat:
      return "chat";
    case K::Embedding:
      return "embedding";
    case K::Rerank:
      return "rerank";
  }
  // Reached only by a value that is none of the enumerators.
  return "chat";
}

std::optional<ModelTestKind> model_test_kind_of(core::ModelType type) {
  switch (type) {
    case core::ModelType::Chat:
      return K::Chat;
    case core::ModelType::Embedding:
      return K::Embedding;
    case core::ModelType::Rerank:
      return K::Rerank;
    // With no kind to return, the runner ends a test of such a model as unsupported.
    case core::ModelType::Voice:
    case core::ModelType::Image:
      return std::nullopt;
  }
  return std::nullopt;
}

std::span<const ModelTestKind> model_test_kinds(std::string_view provider_type_key) {
  // The match is exact and case-sensitive: "cohere" gives rerank only, while "Cohere" matches no
  // row and falls through to the default.
  for (const auto& row : kKindsTable) {
    if (row.provider_type == provider_type_key) return row.kinds;
  }
  return kChatEmbedding;
}

std::string_view model_test_status_text(ModelTestStatus status) {
  switch (status) {
    case ModelTestStatus::Passed:
      return "passed";
    case ModelTestStatus::Incomplete:
      return "incomplete";
    case ModelTestStatus::Failed:
      return "failed";
    case ModelTestStatus::Timeout:
      return "timeout";
    case ModelTestStatus::Cancelled:
      return "cancelled";
    case ModelTestStatus::Unsupported:
      return "unsupported";
  }
  return "failed";
}

Json ModelTestResult::to_json() const {
  Json out = Json::object();
  out["test_id"] = test_id;
  out["provider_id"] = provider_id;
  out["model_id"] = model_id;
  out["status"] = model_test_status_text(status);
  out["first_text_ms"] = optional_json(first_text_ms);
  out["total_ms"] = optional_json(total_ms);
  out["checked_at"] = checked_at;
  out["response_preview"] = optional_json(response_preview);
  out["error_code"] = optional_json(error_code);
  out["error_detail"] = optional_json(error_detail);
  return out;
}

Json model_test_registered_message(std::string_view test_id) {
  return progress("registered", test_id);
}

Json model_test_request_started_message(std::string_view test_id) {
  return progress("request_started", test_id);
}

Json model_test_first_text_message(std::string_view test_id, std::uint64_t first_text_ms) {
  Json out = progress("first_text", test_id);
  out["first_text_ms"] = first_text_ms;
  return out;
}

Json model_test_config_json() {
  Json kinds_by_type = Json::array();
  for (const auto& row : kKindsTable) {
    Json kinds = Json::array();
    for (K kind : row.kinds) kinds.push_back(model_test_kind_text(kind));
    Json entry = Json::object();
    entry["provider_type"] = row.provider_type;
    entry["kinds"] = std::move(kinds);
    kinds_by_type.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["default_prompt"] = kDefaultModelTestPrompt;
  out["max_prompt_chars"] = core::kMaxModelTestPromptChars;
  // The count is in the constant's own unit, seconds, so 120 is sent. Declaring the constant in
  // another unit would change the number under this key.
  out["timeout_secs"] = kModelTestTimeout.count();
  out["adapter_kinds"] = std::move(kinds_by_type);
  return out;
}

}  // namespace tarsk::app
