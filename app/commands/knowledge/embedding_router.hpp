#pragma once

// Every text that must become a vector (document chunks, memory items,
// search queries) goes through `embed_texts`. An embedding provider
// reference "providerId::modelId" names a configured provider and one of its
// models; the exact text "builtin::multilingual-e5-small" names the model
// that runs on the device through a `BuiltinEmbeddingRunner`.
//
//   EmbeddingServices services{registry, runner};
//   auto vectors = TRY(embed_texts(db, master_key, services, kb.embedding_provider,
//                                  std::move(texts), kb.embedding_dimensions,
//                                  EmbedInputKind::Passage));
//
// The router keeps no state between calls: provider, key and settings are
// read on every call, so a changed key, proxy or header applies at once.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/embedding/manifest.hpp"
#include "core/error.hpp"
#include "core/retrieval/rag.hpp"
#include "core/types/provider_config.hpp"
#include "providers/adapter.hpp"
#include "providers/registry.hpp"

namespace tarsk::app {

inline constexpr std::string_view kBuiltinEmbeddingReference = "builtin::multilingual-e5-small";

using core::builtin_embedding_manifest;
using core::BuiltinEmbeddingFile;
using core::BuiltinEmbeddingManifest;

// Queries are what a user searches for; passages are everything stored and
// later searched. Only the on-device model marks them differently.
enum class EmbedInputKind { Query, Passage };

// Runs the on-device model on texts that already carry their prefix: one
// vector per text, or the engine's error (a coded error such as
// "EMBEDDING_ARTIFACT_MISSING", "ONNXRUNTIME_DYLIB_MISSING" or
// "EMBEDDING_INFERENCE_FAILED"). Called from worker threads, possibly several
// at once; an implementation serialises its own engine. The router checks
// count, length and finiteness of what comes back.
class BuiltinEmbeddingRunner {
 public:
  virtual ~BuiltinEmbeddingRunner() = default;
  virtual core::Result<std::vector<std::vector<float>>> run(std::vector<std::string> texts) = 0;
};

// The runner used until the local engine is installed: always the coded
// error "EMBEDDING_ARTIFACT_MISSING" {"backend": "builtin", "status": "missing"}.
class MissingBuiltinEmbeddingRunner final : public BuiltinEmbeddingRunner {
 public:
  core::Result<std::vector<std::vector<float>>> run(std::vector<std::string> texts) override;
};

// What the router calls out to. The adapter registry is the program's shared
// one (adapters are immutable and thread-safe).
struct EmbeddingServices {
  const providers::ProviderRegistry& registry;
  BuiltinEmbeddingRunner& builtin;
};

// (provider id, model id) of "providerId::modelId": split at every "::",
// exactly two non-empty pieces. Otherwise the Provider error "Invalid
// embedding_provider format '{reference}'. Expected 'providerId::modelId'".
core::Result<std::pair<std::string, std::string>> parse_embedding_provider(
    std::string_view reference);

// Nothing for the on-device model's reference, the empty text (no model) or
// "providerId::modelId" of a stored provider; otherwise the format error
// above or NotFound "Provider {id}". The model itself is not looked up: a
// provider may embed with a model it does not list.
core::Result<void> check_embedding_reference(const core::DbPool& db, std::string_view reference);

// Everything an adapter call for this provider needs, in this order of
// failure: the provider (NotFound), its active key ("No active key for
// provider {id}"), the decrypted key (Crypto). Stored settings that do not
// load are replaced by the defaults; custom headers that do not read as an
// object of texts are left out. The provider's enabled flag is not consulted.
// Shared by embedding, reranking and the provider commands.
core::Result<std::pair<providers::ProviderRequestContext, core::ProviderConfig>>
resolve_model_provider_access(const core::DbPool& db, const core::MasterKey& master_key,
                              std::string_view provider_id);

// Embeds all texts in one call. On the on-device path each text gets the
// kind's prefix ("query: " or "passage: "), `dimensions` plays no part, and
// the result is checked in order: the count ("EMBEDDING_COUNT_MISMATCH"
// {expected, actual}), then per vector its length ("EMBEDDING_DIMENSION_MISMATCH"
// {expected, actual, index}) before its values ("EMBEDDING_NON_FINITE" {index}).
// On the provider path the adapter's `embed` gets the model id, the texts
// unprefixed and `dimensions`, and its answer comes back unchecked; a
// provider type without an adapter is "Unsupported provider type: {type}".
// A stop request abandons the provider's HTTP exchange. `while_waiting`
// goes to the adapter (ProviderRequestContext::while_waiting): it may run
// while the request is on its way, or not at all.
core::Result<providers::EmbedResponse> embed_texts(
    const core::DbPool& db, const core::MasterKey& master_key, const EmbeddingServices& services,
    std::string_view reference, std::vector<std::string> texts,
    std::optional<std::uint32_t> dimensions, EmbedInputKind kind, std::stop_token stop = {},
    std::function<void()> while_waiting = {});

// The embedding of search queries handed to retrieval and the search
// commands: `embed_texts` with the query kind, yielding its vectors. The
// database, the key and the services must outlive it.
core::QueryEmbedder make_query_embedder(const core::DbPool& db, const core::MasterKey& master_key,
                                        EmbeddingServices services, std::stop_token stop = {});

}  // namespace tarsk::app
