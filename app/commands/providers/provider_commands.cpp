/*
 * Lists, edits and orders providers, and stores, reveals and checks their keys. Every handler
 * starts from the shared app state, reads its arguments, works through the core repo functions on
 * state->db and answers with JSON or the first error that TRY meets. Secrets are encrypted with
 * state->master_key before they are stored and decrypted only to be shown or validated. Plain keys
 * and Bedrock credentials share the same key records but have separate add, update and reveal
 * commands, and those commands check the provider type so that neither form is written or read as
 * the other.
 */
#include "app/commands/providers/provider_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "app/state/app_state.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "core/crypto.hpp"
#include "core/redaction.hpp"
#include "core/repo/provider/bedrock_credential.hpp"
#include "core/repo/provider/key_secrets.hpp"
#include "core/repo/provider/provider_inputs.hpp"
#include "core/repo/provider/provider_listing.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/provider/provider_rules.hpp"
#include "core/repo/settings_store.hpp"
#include "core/types/provider_config.hpp"
#include "providers/call_time_limit.hpp"
#include "providers/registry.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {
namespace {

using core::ProviderConfig;
using core::ProviderKey;
using core::ProviderType;
using core::Result;

constexpr std::string_view kTarget = "tarsk_lib::commands::providers";
// Ids that start with this name a built-in template instead of a stored provider; delete_provider
// tests for it.
constexpr std::string_view kBuiltinPrefix = "builtin_";

// Limit for one key validation, held as a plain millisecond count so that it fits in an atomic:
// the setter near the end of the file can change it while a command on another thread reads it. It
// starts at the common provider call limit.
std::atomic<std::int64_t> g_validation_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(providers::kProviderCallTimeLimit)
        .count()};

std::chrono::milliseconds validation_time_limit() {
  return std::chrono::milliseconds(g_validation_limit_ms.load());
}

// Builds the error for a provider id that matched no row: id "abc" gives a not-found error about
// "Provider abc".
core::CoreError provider_not_found(std::string_view id) {
  return core::CoreError::not_found(fmt::format("Provider {}", id));
}

core::CoreError key_not_found(std::string_view id) {
  return core::CoreError::not_found(fmt::format("ProviderKey {}", id));
}

Json providers_json(const std::vector<ProviderConfig>& providers) {
  Json list = Json::array();
  for (const ProviderConfig& provider : providers) list.push_back(provider.to_json());
  return list;
}

// A stored key with its provider.
struct KeyAndProvider {
  // Still encrypted in key.key_encrypted; loading the pair decrypts nothing.
  ProviderKey key;
  ProviderConfig provider;
};

// Loads the key first because only its row says which provider it belongs to. If either lookup
// fails, that error is returned and no half-filled pair gets out. Callers use the provider to
// check the type before they touch the secret.
Result<KeyAndProvider> load_key_and_provider(const core::DbPool& pool, std::string_view key_id) {
  ProviderKey key = TRY(core::get_provider_key(pool, key_id));
  ProviderConfig provider = TRY(core::get_provider(pool, key.provider_id));
  return KeyAndProvider{std::move(key), std::move(provider)};
}

// ---- Provider commands

CommandResult list_providers(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto providers = TRY(core::list_provider_configs(state->db));
  return providers_json(providers);
}

CommandResult create_provider(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const auto input = TRY(ctx.read("input", core::CreateProviderInput::from_json));
  const ProviderConfig provider = TRY(core::create_provider_record(state->db, input));
  return provider.to_json();
}

CommandResult update_provider(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  const auto input = TRY(ctx.read("input", core::UpdateProviderInput::from_json));
  // The id may name a built-in template, so the update goes to the id this call returns, not to
  // the one the caller sent.
  const std::string resolved = TRY(core::ensure_builtin_provider(state->db, id));
  const ProviderConfig provider = TRY(core::update_provider_record(state->db, resolved, input));
  return provider.to_json();
}

// Does not resolve the id as the other provider commands do. An id such as "builtin_x" succeeds
// with null and leaves the database alone, while any other id that matches no row is an error.
CommandResult delete_provider(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  // A template that is not stored has nothing to delete.
  if (id.starts_with(kBuiltinPrefix)) return Json(nullptr);
  // False means that no record was deleted, which is reported as not found; a database failure
  // leaves earlier through TRY.
  if (!TRY(core::delete_provider_record(state->db, id))) {
    return std::unexpected(CommandError(provider_not_found(id)));
  }
  return Json(nullptr);
}

CommandResult toggle_provider(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string id = TRY(ctx.string("id"));
  const bool enabled = TRY(ctx.boolean("enabled"));
  const std::string resolved = TRY(core::ensure_builtin_provider(state->db, id));
  TRY(core::set_provider_enabled(state->db, resolved, enabled));
  return Json(nullptr);
}

// Resolves the whole list before writing the order. If one id fails to resolve, the handler
// returns there and write_provider_order is not called. The resolved ids keep the sequence the
// caller sent, which is the new order.
CommandResult reorder_providers(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::vector<std::string> ids = TRY(ctx.string_list("providerIds"));
  std::vector<std::string> resolved;
  resolved.reserve(ids.size());
  for (const std::string& id : ids)
    resolved.push_back(TRY(core::ensure_builtin_provider(state->db, id)));
  TRY(core::write_provider_order(state->db, resolved));
  return Json(nullptr);
}

// ---- Key commands

constexpr std::string_view kUseAwsCredentials = "Use AWS credentials for Bedrock providers";

CommandResult add_provider_key(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string provider_id = TRY(ctx.string("providerId"));
  const std::string raw_key = TRY(ctx.string("rawKey"));
  const std::string resolved = TRY(core::ensure_builtin_provider(state->db, provider_id));
  const ProviderConfig provider = TRY(core::get_provider(state->db, resolved));
  // A Bedrock record holds a serialized credential, not a single key string. Storing a raw key
  // there would leave text that get_decrypted_bedrock_credentials cannot parse.
  if (provider.provider_type == ProviderType::bedrock) {
    return std::unexpected(CommandError(std::string(kUseAwsCredentials)));
  }
  const std::string encrypted = TRY(core::encrypt_secret(raw_key, state->master_key));
  // The display prefix is taken from the raw key, since it cannot be worked out from the encrypted
  // text later without decrypting it.
  const ProviderKey key = TRY(core::add_provider_key_record(state->db, resolved, encrypted,
                                                            core::key_display_prefix(raw_key)));
  return key.to_json();
}

CommandResult update_provider_key(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string key_id = TRY(ctx.string("keyId"));
  const std::string raw_key = TRY(ctx.string("rawKey"));
  // The caller sends only a key id, so the provider type has to come from the stored key's
  // provider. The check runs before anything is encrypted or written.
  const KeyAndProvider stored = TRY(load_key_and_provider(state->db, key_id));
  if (stored.provider.provider_type == ProviderType::bedrock) {
    return std::unexpected(CommandError(std::string(kUseAwsCredentials)));
  }
  const std::string encrypted = TRY(core::encrypt_secret(raw_key, state->master_key));
  const ProviderKey key = TRY(core::update_provider_key_record(state->db, key_id, encrypted,
                                                               core::key_display_prefix(raw_key)));
  return key.to_json();
}

// Works on the key id alone with no look at the provider type, so it removes Bedrock credentials
// as well as plain keys. toggle_provider_key is shared in the same way.
CommandResult delete_provider_key(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string key_id = TRY(ctx.string("keyId"));
  if (!TRY(core::delete_provider_key_record(state->db, key_id))) {
    return std::unexpected(CommandError(key_not_found(key_id)));
  }
  return Json(nullptr);
}

CommandResult toggle_provider_key(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string key_id = TRY(ctx.string("keyId"));
  const bool enabled = TRY(ctx.boolean("enabled"));
  TRY(core::set_provider_key_enabled(state->db, key_id, enabled));
  return Json(nullptr);
}

// Returns the stored key in plain text, so the answer itself is a secret and must not be logged.
CommandResult get_decrypted_provider_key(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string key_id = TRY(ctx.string("keyId"));
  const KeyAndProvider stored = TRY(load_key_and_provider(state->db, key_id));
  if (stored.provider.provider_type == ProviderType::bedrock) {
    return std::unexpected(
        CommandError(std::string("Use the AWS credential editor for Bedrock providers")));
  }
  std::string plain = TRY(core::decrypt_secret(stored.key.key_encrypted, state->master_key));
  return Json(std::move(plain));
}

// Asks the provider's adapter whether a stored key works and records the outcome. There are three
// endings: true or false from the adapter is recorded and returned as a normal answer, while an
// error or timeout is recorded as false and returned as an error. Bedrock is not turned away here;
// for it the decrypted text is the whole serialized credential.
CommandResult validate_provider_key(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  auto registry = TRY(ctx.state<providers::ProviderRegistry>("registry"));
  const std::string key_id = TRY(ctx.string("keyId"));
  const ProviderKey key = TRY(core::get_provider_key(state->db, key_id));
  std::string plain = TRY(core::decrypt_secret(key.key_encrypted, state->master_key));
  const ProviderConfig provider = TRY(core::get_provider(state->db, key.provider_id));

  const std::string_view type_key = provider.provider_type.as_str();
  const providers::ProviderAdapter* adapter = registry->get(type_key);
  // Returns without recording anything, so the key keeps its earlier validation state when no
  // check could be made.
  if (adapter == nullptr) {
    return std::unexpected(CommandError(fmt::format("No adapter for provider type: {}", type_key)));
  }
  const core::AppSettings settings = core::load_settings_or_default(state->db);
  // Must run before the next statement, which moves plain into the request and leaves nothing
  // dependable to collect. The list is needed later to redact an error.
  const std::vector<std::string> secrets = providers::call_secret_texts(provider, plain);
  providers::ProviderRequestContext request =
      providers::build_provider_request_context(provider, std::move(plain), key.id, settings);

  const Result<bool> checked = providers::call_with_time_limit<bool>(
      validation_time_limit(), "Key validation", [&](std::stop_token stop) {
        // Hands the stop token to the request, the only thing the adapter receives, so the adapter
        // has a way to notice that the call should end.
        request.stop = std::move(stop);
        return adapter->validate_key(request);
      });
  if (checked) {
    // A failed write is returned as an error here, so a caller that gets an answer knows it was
    // also stored.
    TRY(core::record_key_validation(state->db, key_id, *checked));
    return Json(*checked);
  }
  // The adapter's text may quote the endpoint's answer, and with it the key.
  const core::CoreError shown = core::redacted_core_error(checked.error(), secrets);
  // Both the log line and the returned error use the redacted copy; checked.error() itself must
  // not be passed on.
  base::log::warn(kTarget, "Key validation failed for key {}: {}", key_id, shown.display());
  (void)core::record_key_validation(state->db, key_id, false);
  return std::unexpected(CommandError(shown));
}

// ---- Bedrock credential commands

Result<std::string> seal_credential(const core::BedrockCredentialInput& input,
                                    const core::MasterKey& master_key, std::string& prefix) {
  const core::BedrockCredential credential = TRY(core::normalize_bedrock_credential(
      input.access_key_id, input.secret_access_key, input.session_token));
  const std::string stored = TRY(core::serialize_stored_bedrock_credential(credential));
  std::string encrypted = TRY(core::encrypt_secret(stored, master_key));
  prefix = core::bedrock_credential_display_prefix(credential.access_key_id);
  return encrypted;
}

CommandResult add_bedrock_credentials(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string provider_id = TRY(ctx.string("providerId"));
  const auto input = TRY(ctx.read("credentials", core::BedrockCredentialInput::from_json));
  const std::string resolved = TRY(core::ensure_builtin_provider(state->db, provider_id));
  const ProviderConfig provider = TRY(core::get_provider(state->db, resolved));
  // The reverse of the check in add_provider_key: only Bedrock records may hold the serialized
  // credential form.
  if (provider.provider_type != ProviderType::bedrock) {
    return std::unexpected(
        CommandError(std::string("AWS credentials can only be added to Bedrock providers")));
  }
  std::string prefix;
  const std::string encrypted = TRY(seal_credential(input, state->master_key, prefix));
  const ProviderKey key =
      TRY(core::add_provider_key_record(state->db, resolved, encrypted, prefix));
  return key.to_json();
}

CommandResult update_bedrock_credentials(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string key_id = TRY(ctx.string("keyId"));
  const auto input = TRY(ctx.read("credentials", core::BedrockCredentialInput::from_json));
  // Loaded for the type check only; the old credential is not decrypted, and the new one replaces
  // the encrypted text under the same key id.
  const KeyAndProvider stored = TRY(load_key_and_provider(state->db, key_id));
  if (stored.provider.provider_type != ProviderType::bedrock) {
    return std::unexpected(
        CommandError(std::string("AWS credentials can only update Bedrock providers")));
  }
  std::string prefix;
  const std::string encrypted = TRY(seal_credential(input, state->master_key, prefix));
  const ProviderKey key =
      TRY(core::update_provider_key_record(state->db, key_id, encrypted, prefix));
  return key.to_json();
}

CommandResult get_decrypted_bedrock_credentials(CommandContext& ctx) {
  auto state = TRY(ctx.app_state());
  const std::string key_id = TRY(ctx.string("keyId"));
  const KeyAndProvider stored = TRY(load_key_and_provider(state->db, key_id));
  if (stored.provider.provider_type != ProviderType::bedrock) {
    return std::unexpected(
        CommandError(std::string("AWS credentials are only available for Bedrock providers")));
  }
  // Undoes seal_credential in reverse order: decrypt first, then parse the serialized text back
  // into its parts.
  const std::string plain = TRY(core::decrypt_secret(stored.key.key_encrypted, state->master_key));
  const core::BedrockCredential credential = TRY(core::parse_stored_bedrock_credential(plain));
  Json answer = Json::object();
  // The answer's field names use underscores, while the command arguments such as keyId are in
  // camel case.
  answer["access_key_id"] = credential.access_key_id;
  answer["secret_access_key"] = credential.secret_access_key;
  answer["session_token"] = base::json::optional_json(credential.session_token);
  return answer;
}

}  // namespace

// Passing nullopt restores the default limit. The value is global to the process, so a test that
// sets it has to reset it or later validations keep the changed limit.
void set_key_validation_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  g_validation_limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              limit.value_or(providers::kProviderCallTimeLimit))
                              .count();
}

// Ties each command name to its handler. The handlers are local to this file, so one that is not
// listed here cannot be reached from outside.
std::vector<CommandSpec> provider_commands() {
  return {
      task_command("list_providers", list_providers),
      task_command("create_provider", create_provider),
      task_command("update_provider", update_provider),
      task_command("delete_provider", delete_provider),
      task_command("toggle_provider", toggle_provider),
      task_command("reorder_providers", reorder_providers),
      task_command("add_provider_key", add_provider_key),
      task_command("update_provider_key", update_provider_key),
      task_command("delete_provider_key", delete_provider_key),
      task_command("toggle_provider_key", toggle_provider_key),
      task_command("get_decrypted_provider_key", get_decrypted_provider_key),
      task_command("validate_provider_key", validate_provider_key),
      task_command("add_bedrock_credentials", add_bedrock_credentials),
      task_command("update_bedrock_credentials", update_bedrock_credentials),
      task_command("get_decrypted_bedrock_credentials", get_decrypted_bedrock_credentials),
  };
}

}  // namespace tarsk::app
