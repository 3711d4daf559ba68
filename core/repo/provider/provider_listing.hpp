#pragma once

// The provider listing and the materialisation of built-in providers: how
// the built-in templates (builtin_templates.hpp) behave like providers.
//
// A template with no stored provider is listed as an unsaved, disabled
// provider under the id "builtin_" + template id. Every command that acts on
// a provider chosen in the interface first passes the id through
// `ensure_builtin_provider`, which stores the template on first use and
// gives the stored provider's id:
//
//   const std::string id = TRY(ensure_builtin_provider(pool, requested_id));
//   auto provider = TRY(get_provider(pool, id));

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/error.hpp"
#include "core/repo/provider/builtin_templates.hpp"
#include "core/types/provider_config.hpp"

namespace tarsk::core {

// The address of the MiniMax service that earlier versions stored; the
// listing rewrites exactly this value to the template's current address.
inline constexpr std::string_view kFormerMinimaxApiHost = "https://api.minimax.chat";

// The complete provider list. First brings the stored built-in providers up
// to date: the first stored provider of each template (by `sort_order`, then
// newest first) gets the template's presets it lacks, except those marked
// deleted, and a MiniMax provider still on the former address gets the
// current one. A preset whose id equals an alias of one of the provider's
// models is skipped with a warning. Then lists, for each template in table
// order, its first stored provider or its unsaved entry, then every stored
// provider without `builtin_id`; stored providers of an unknown template and
// further providers of a template are not listed. The result is sorted
// stably: enabled first, then by `sort_order`. On an error nothing is
// listed; writes already made stay.
Result<std::vector<ProviderConfig>> list_provider_configs(const DbPool& pool);

// The id of the provider a command works on. An id that does not begin with
// "builtin_" comes back unchanged and unchecked, without a database access.
// Otherwise the rest is a template id: the stored provider carrying it is
// returned, or, the first time, the template is stored (disabled, without
// path, region or keys, with all its presets, deletion marks ignored) in one
// transaction, so that calls at the same time store it once. NotFound
// "Built-in provider {id}" for an id that names no template.
Result<std::string> ensure_builtin_provider(const DbPool& pool, std::string_view provider_id);

// The longest model id a conversation or a reply may name.
inline constexpr std::size_t kMaxModelIdBytes = 1024;

// A model id a conversation or a reply may name: neither blank (Validation
// "Model id must not be blank") nor longer than kMaxModelIdBytes (Validation
// "Model id is longer than 1024 bytes"). A model the provider does not list
// is allowed: it may be one the service knows.
Result<void> validate_model_id(std::string_view model_id);

// The provider and model a conversation's replies are to use, checked
// before anything is stored: the model id by `validate_model_id`, then the
// provider id resolved as by `ensure_builtin_provider` and required to name
// a stored provider (NotFound "Provider {id}"). Returns the provider id to
// store.
Result<std::string> validate_conversation_model_choice(const DbPool& pool,
                                                       std::string_view provider_id,
                                                       std::string_view model_id);

// How the listing shows a template with no stored provider: id
// "builtin_" + template id, disabled, every preset as a model of that id, no
// keys, `builtin_id` the template id, `sort_order` 0, both times `now`.
ProviderConfig unsaved_builtin_provider(const BuiltinProviderTemplate& builtin, std::int64_t now);

}  // namespace tarsk::core
