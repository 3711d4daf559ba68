#include "core/repo/provider/provider_inputs.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "base/json/read.hpp"
#include "base/result.hpp"
#include "core/repo/provider/provider_config.hpp"

namespace tarsk::core {
namespace {

namespace json = base::json;
using json::assign;
using json::Field;
using json::Json;
using json::ReadResult;

// Null counts as a missing member: the field keeps what it had.
template <typename T, typename Read>
ReadResult<void> assign_unless_null(std::optional<T>& out, const Json& value, Read&& read) {
  if (json::is_null(value)) return {};
  out = TRY(read(value));
  return {};
}

}  // namespace

ReadResult<CreateProviderInput> CreateProviderInput::from_json(const Json& value) {
  static constexpr std::array<Field, 7> kFields = {{
      {"name", true},
      {"provider_type", true},
      {"api_host", true},
      {"api_path"},
      {"aws_region"},
      {"enabled", true},
      {"builtin_id"},
  }};
  CreateProviderInput input;
  TRY(json::read_record(value, {"CreateProviderInput", kFields},
                        [&](std::size_t field, const Json& v) -> ReadResult<void> {
                          switch (field) {
                            case 0:
                              return assign(input.name, v, json::read_string);
                            case 1:
                              return assign(input.provider_type, v, provider_type_from_json);
                            case 2:
                              return assign(input.api_host, v, json::read_string);
                            case 3:
                              return assign(input.api_path, v, json::read_optional_string);
                            case 4:
                              return assign(input.aws_region, v, json::read_optional_string);
                            case 5:
                              return assign(input.enabled, v, json::read_bool);
                            case 6:
                              return assign(input.builtin_id, v, json::read_optional_string);
                          }
                          return {};
                        }));
  return input;
}

ReadResult<UpdateProviderInput> UpdateProviderInput::from_json(const Json& value) {
  static constexpr std::array<Field, 10> kFields = {{
      {"name"},
      {"provider_type"},
      {"api_host"},
      {"api_path"},
      {"aws_region"},
      {"enabled"},
      {"proxy_config"},
      {"custom_headers"},
      {"icon"},
      {"sort_order"},
  }};
  UpdateProviderInput input;
  TRY(json::read_record(
      value, {"UpdateProviderInput", kFields},
      [&](std::size_t field, const Json& v) -> ReadResult<void> {
        switch (field) {
          case 0:
            return assign_unless_null(input.name, v, json::read_string);
          case 1:
            return assign_unless_null(input.provider_type, v, provider_type_from_json);
          case 2:
            return assign_unless_null(input.api_host, v, json::read_string);
          case 3:
            return assign_unless_null(input.api_path, v, json::read_string);
          case 4:
            return assign(input.aws_region, v, json::read_optional_string);
          case 5:
            return assign_unless_null(input.enabled, v, json::read_bool);
          case 6:
            return assign_unless_null(input.proxy_config, v, provider_proxy_config_from_json);
          case 7:
            return assign_unless_null(input.custom_headers, v, json::read_string);
          case 8:
            return assign_unless_null(input.icon, v, json::read_string);
          case 9:
            return assign_unless_null(input.sort_order, v, json::read_i32);
        }
        return {};
      }));
  return input;
}

ReadResult<BedrockCredentialInput> BedrockCredentialInput::from_json(const Json& value) {
  static constexpr std::array<Field, 3> kFields = {{
      {"access_key_id", true},
      {"secret_access_key", true},
      {"session_token"},
  }};
  static constexpr std::string_view kExpected = "struct BedrockCredentialInput with 3 elements";
  // The array form takes all three values; only the third may be null.
  if (value.is_array() && value.size() < kFields.size()) {
    return std::unexpected(json::invalid_length(value.size(), kExpected));
  }
  BedrockCredentialInput input;
  TRY(json::read_record(value, {"BedrockCredentialInput", kFields},
                        [&](std::size_t field, const Json& v) -> ReadResult<void> {
                          switch (field) {
                            case 0:
                              return assign(input.access_key_id, v, json::read_string);
                            case 1:
                              return assign(input.secret_access_key, v, json::read_string);
                            case 2:
                              return assign(input.session_token, v, json::read_optional_string);
                          }
                          return {};
                        }));
  return input;
}

}  // namespace tarsk::core
