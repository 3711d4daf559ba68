#pragma once

// The provider repository: the storage of providers (`providers`), their API
// keys (`provider_keys`), their models (`models`) and the preset models the
// user removed from built-in providers (`builtin_model_deletions`).
//
// The repository neither encrypts nor decrypts: callers hand over the text
// made by `encrypt_secret` with the master key, with the display prefix of
// the plain key, and decrypt what they read back.
//
//   auto key = TRY(get_active_provider_key(pool, provider_id));
//   auto secret = TRY(decrypt_secret(key.key_encrypted, master_key));
//
// The operations on a pool take one connection for their whole run; the
// overloads on a connection run on the caller's connection, inside the
// caller's transaction when one is open. Nothing is kept in memory.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/connection.hpp"
#include "core/db.hpp"
#include "core/error.hpp"
#include "core/repo/provider/provider_inputs.hpp"
#include "core/types/model.hpp"
#include "core/types/provider_config.hpp"

namespace tarsk::core {

// ---- Reads ----

// The provider with its keys (`list_provider_keys`) and models
// (`list_provider_models`). NotFound "Provider {id}" without a row.
Result<ProviderConfig> get_provider(const DbPool& pool, std::string_view provider_id);
Result<ProviderConfig> get_provider(base::sqlite::Connection& conn, std::string_view provider_id);

// The provider's own fields, its `keys` and `models` left empty: for a call
// that needs only where and how to reach it. NotFound "Provider {id}".
Result<ProviderConfig> get_provider_without_lists(base::sqlite::Connection& conn,
                                                  std::string_view provider_id);

// Nothing when a provider has this id; NotFound "Provider {id}" otherwise.
Result<void> require_provider(const DbPool& pool, std::string_view provider_id);
Result<void> require_provider(base::sqlite::Connection& conn, std::string_view provider_id);

// The key requests use: among the provider's keys whose `enabled` is exactly
// 1, the one with the lowest `rotation_index`. Reading it changes nothing;
// the same key stays active until the stored keys change. NotFound
// "No active key for provider {id}" when no key is enabled.
Result<ProviderKey> get_active_provider_key(const DbPool& pool, std::string_view provider_id);
Result<ProviderKey> get_active_provider_key(base::sqlite::Connection& conn,
                                            std::string_view provider_id);

// NotFound "Model {provider_id}/{model_id}" without a row.
Result<Model> get_provider_model(const DbPool& pool, std::string_view provider_id,
                                 std::string_view model_id);

// The provider's keys by ascending `rotation_index`; empty when the provider
// has none or does not exist.
Result<std::vector<ProviderKey>> list_provider_keys(const DbPool& pool,
                                                    std::string_view provider_id);
Result<std::vector<ProviderKey>> list_provider_keys(base::sqlite::Connection& conn,
                                                    std::string_view provider_id);

// The provider's models by ascending `name` (byte order); empty when the
// provider has none or does not exist. Unreadable JSON columns fall back as
// `model_from_row` says.
Result<std::vector<Model>> list_provider_models(const DbPool& pool, std::string_view provider_id);
Result<std::vector<Model>> list_provider_models(base::sqlite::Connection& conn,
                                                std::string_view provider_id);

// Every stored provider, by `sort_order` ascending then `created_at`
// descending, each with its keys and models. No built-in templates are added
// and `enabled` is not looked at.
Result<std::vector<ProviderConfig>> list_stored_provider_configs(const DbPool& pool);
Result<std::vector<ProviderConfig>> list_stored_provider_configs(base::sqlite::Connection& conn);

// ---- Providers ----

// Stores a new provider (new id, `sort_order` 0, no proxy, headers or icon,
// `created_at` = `updated_at` = now) and returns it. The region of a Bedrock
// provider is stored trimmed and is required (Validation "AWS region is
// required for Bedrock", nothing written); other types store none.
Result<ProviderConfig> create_provider_record(const DbPool& pool, const CreateProviderInput& input);
Result<ProviderConfig> create_provider_record(base::sqlite::Connection& conn,
                                              const CreateProviderInput& input);

// Applies `input` to the stored provider and returns it as stored after the
// change; `updated_at` moves on every successful call. Errors: NotFound
// "Provider {id}"; Validation "AWS Bedrock providers cannot be converted to
// or from API-key providers"; Validation "AWS region is required for
// Bedrock". Nothing is written on a validation error.
Result<ProviderConfig> update_provider_record(const DbPool& pool, std::string_view provider_id,
                                              const UpdateProviderInput& input);
Result<ProviderConfig> update_provider_record(base::sqlite::Connection& conn,
                                              std::string_view provider_id,
                                              const UpdateProviderInput& input);

// Deletes the provider; its keys and models go with it (the schema's
// cascades). True when a row went, false for an id without a row.
Result<bool> delete_provider_record(const DbPool& pool, std::string_view provider_id);

// Sets `enabled` and moves `updated_at` to now. NotFound "Provider {id}"
// without a row.
Result<void> set_provider_enabled(const DbPool& pool, std::string_view provider_id, bool enabled);

// Gives each listed provider its list position as `sort_order` and now as
// `updated_at`; an id without a row changes nothing, providers not listed
// keep their places. One transaction (the caller's when one is open on the
// connection): a failing write leaves every position as it was.
Result<void> write_provider_order(const DbPool& pool, const std::vector<std::string>& provider_ids);
Result<void> write_provider_order(base::sqlite::Connection& conn,
                                  const std::vector<std::string>& provider_ids);

// ---- Model lists (always written whole) ----

// Replaces the provider's model rows with `models`, in one transaction; the
// records' own `provider_id` is ignored. The list is checked first
// (`validate_model_aliases`, then no `model_id` twice: Validation
// "Model id '{id}' appears more than once in the list"), and nothing is
// written when it fails. Deletion marks are neither read nor written.
Result<void> replace_provider_models(const DbPool& pool, std::string_view provider_id,
                                     const std::vector<Model>& models);

// The save behind the interface's model list. Like `replace_provider_models`,
// but the provider must exist (NotFound "Provider {id}"), and for a provider
// stored from a built-in template the presets it had stored and the new list
// leaves out are marked deleted in `builtin_model_deletions` (a mark that
// exists gets the new time), and the marks of every preset in the new list
// are removed, in the same transaction as the rows.
Result<void> save_provider_models(const DbPool& pool, std::string_view provider_id,
                                  const std::vector<Model>& models);

// Sets the model's `enabled` flag and returns the model as stored. NotFound
// "Model {provider_id}/{model_id}" without a row.
Result<Model> set_provider_model_enabled(const DbPool& pool, std::string_view provider_id,
                                         std::string_view model_id, bool enabled);

// Replaces the model's request overrides (stored in their compact JSON form,
// every member written) and returns the model as stored. NotFound as above.
Result<Model> set_provider_model_overrides(const DbPool& pool, std::string_view provider_id,
                                           std::string_view model_id,
                                           const ModelParamOverrides& overrides);

// The shared step of the two list writes, for a connection with an open
// transaction: deletes the provider's model rows and inserts one row per
// model, in list order. A repeated `model_id` is refused as above before
// anything is deleted; the first failing statement ends the step.
Result<void> write_provider_model_rows(base::sqlite::Connection& conn, std::string_view provider_id,
                                       const std::vector<Model>& models);

// ---- Keys ----

// NotFound "ProviderKey {id}" without a row.
Result<ProviderKey> get_provider_key(const DbPool& pool, std::string_view key_id);

// Stores a new enabled key, never checked, at the rotation index one above
// the provider's highest (0 for its first key; gaps left by deleted keys are
// kept). The index is read and the row inserted in one transaction, so two
// keys added at once get different indexes. The provider is not looked up.
Result<ProviderKey> add_provider_key_record(const DbPool& pool, std::string_view provider_id,
                                            std::string_view key_encrypted,
                                            std::string_view key_prefix);

// Replaces a key's secret and prefix and clears its check time and error;
// its `enabled` flag and place in the rotation stay. NotFound
// "ProviderKey {id}" without a row.
Result<ProviderKey> update_provider_key_record(const DbPool& pool, std::string_view key_id,
                                               std::string_view key_encrypted,
                                               std::string_view key_prefix);

// Deletes the key; true when a row went, false for an id without a row.
Result<bool> delete_provider_key_record(const DbPool& pool, std::string_view key_id);

// Sets the key's `enabled` flag; nothing else changes. NotFound
// "ProviderKey {id}" without a row.
Result<void> set_provider_key_enabled(const DbPool& pool, std::string_view key_id, bool enabled);

// Records the outcome of a key check: the time, and the error
// "Validation failed" or none. A key id without a row is no error and writes
// nothing.
Result<void> record_key_validation(const DbPool& pool, std::string_view key_id, bool passed);

// The text `record_key_validation` stores after a failed check.
inline constexpr std::string_view kKeyValidationFailed = "Validation failed";

}  // namespace tarsk::core
