#include "core/repo/provider/bedrock_credential.hpp"

#include <nlohmann/json.hpp>

#include <exception>

#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/value.hpp"
#include "base/unicode.hpp"
#include "core/crypto.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::Json;

CoreError invalid_data() { return CoreError::validation("Invalid AWS credential data"); }

// The members of the stored text as the reader takes them.
struct StoredFields {
  std::uint8_t version = 0;
  std::string kind;
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// The array form holds all five values.
std::optional<StoredFields> read_stored_fields(const Json& value) {
  using S = StoredFields;
  static constexpr auto kTable =
      json::record_table<StoredFields>(
          "StoredBedrockCredential",
          {
              json::member<&S::version, json::read_u8>({"version", true}),
              json::member<&S::kind, json::read_string>({"kind", true}),
              json::member<&S::access_key_id, json::read_string>({"access_key_id", true}),
              json::member<&S::secret_access_key, json::read_string>({"secret_access_key", true}),
              json::member<&S::session_token, json::read_optional_string>({"session_token"}),
          })
          .array_minimum(5);
  auto fields = kTable.read(value);
  if (!fields) return std::nullopt;
  return std::move(*fields);
}

}  // namespace

Result<BedrockCredential> normalize_bedrock_credential(
    std::string_view access_key_id, std::string_view secret_access_key,
    const std::optional<std::string>& session_token) {
  BedrockCredential credential;
  credential.access_key_id = std::string(base::unicode::trim_white_space(access_key_id));
  if (credential.access_key_id.empty()) {
    return std::unexpected(CoreError::validation("AWS access key ID is required"));
  }
  credential.secret_access_key = std::string(base::unicode::trim_white_space(secret_access_key));
  if (credential.secret_access_key.empty()) {
    return std::unexpected(CoreError::validation("AWS secret access key is required"));
  }
  if (session_token) {
    std::string_view token = base::unicode::trim_white_space(*session_token);
    if (!token.empty()) credential.session_token = std::string(token);
  }
  return credential;
}

Result<std::string> serialize_stored_bedrock_credential(const BedrockCredential& credential) {
  try {
    Json stored = Json::object();
    stored["version"] = kBedrockCredentialVersion;
    stored["kind"] = kBedrockCredentialKind;
    stored["access_key_id"] = credential.access_key_id;
    stored["secret_access_key"] = credential.secret_access_key;
    stored["session_token"] = json::optional_json(credential.session_token);
    return json::compact(stored);
  } catch (const std::exception&) {
    return std::unexpected(CoreError::validation("Failed to encode AWS credentials"));
  }
}

Result<BedrockCredential> parse_stored_bedrock_credential(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(invalid_data());
  auto fields = read_stored_fields(*parsed);
  if (!fields) return std::unexpected(invalid_data());
  if (fields->version != kBedrockCredentialVersion || fields->kind != kBedrockCredentialKind) {
    return std::unexpected(CoreError::validation("Unsupported AWS credential data version"));
  }
  return normalize_bedrock_credential(fields->access_key_id, fields->secret_access_key,
                                      fields->session_token);
}

std::string bedrock_credential_display_prefix(std::string_view access_key_id) {
  return secret_display_prefix(access_key_id);
}

}  // namespace tarsk::core
