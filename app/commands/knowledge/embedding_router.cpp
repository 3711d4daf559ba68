/*
 * Turns texts into vectors by one of two paths, chosen by comparing the reference with the
 * on-device model's exact text. The on-device path prefixes the texts, runs them through the
 * injected runner and checks what comes back. The provider path splits the reference, reads the
 * provider and its active key from the database, decrypts the key, builds a request context and
 * hands the texts to the adapter registered for the provider's type. Failures come back as
 * core::Result errors, and the first failing step decides which one the caller sees.
 * make_query_embedder wraps the same routing in a callable for searches.
 */
#include "app/commands/knowledge/embedding_router.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/result.hpp"
#include "core/repo/provider/provider_repo.hpp"
#include "core/repo/settings_store.hpp"
#include "providers/request_context.hpp"

namespace tarsk::app {
namespace {

using Json = nlohmann::ordered_json;

// Takes the vectors by value and gives the same ones back when they pass. The count comes first
// because the later errors name a vector by index, which only means something when vectors and
// texts pair up. No texts and no vectors is a valid pair and passes with an empty result.
core::Result<std::vector<std::vector<float>>> check_builtin_vectors(
    std::vector<std::vector<float>> vectors, std::size_t expected_count) {
  if (vectors.size() != expected_count) {
    return std::unexpected(
        core::CoreError::coded("EMBEDDING_COUNT_MISMATCH",
                               Json{{"expected", expected_count}, {"actual", vectors.size()}}));
  }
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].size() != builtin_embedding_manifest().dimensions) {
      return std::unexpected(
          core::CoreError::coded("EMBEDDING_DIMENSION_MISMATCH",
                                 Json{{"expected", builtin_embedding_manifest().dimensions},
                                      {"actual", vectors[i].size()},
                                      {"index", i}}));
    }
    for (float f : vectors[i]) {
      if (!std::isfinite(f)) {
        return std::unexpected(core::CoreError::coded("EMBEDDING_NON_FINITE", Json{{"index", i}}));
      }
    }
  }
  return vectors;
}

}  // namespace

core::Result<std::vector<std::vector<float>>> MissingBuiltinEmbeddingRunner::run(
    std::vector<std::string>) {
  return std::unexpected(core::CoreError::coded(
      "EMBEDDING_ARTIFACT_MISSING", Json{{"backend", "builtin"}, {"status", "missing"}}));
}

// Splitting goes on after the second piece so that a model part containing another separator is
// rejected, not cut short: "a::b::c" gives three pieces. The search resumes two bytes after each
// match, so "p:::m" gives "p" and ":m" and is accepted. Nothing is trimmed, so spaces stay part of
// the ids.
core::Result<std::pair<std::string, std::string>> parse_embedding_provider(
    std::string_view reference) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = reference.find("::", start);
    if (at == std::string_view::npos) {
      pieces.push_back(reference.substr(start));
      break;
    }
    pieces.push_back(reference.substr(start, at - start));
    start = at + 2;
  }
  if (pieces.size() != 2 || pieces[0].empty() || pieces[1].empty()) {
    return std::unexpected(core::CoreError::provider(fmt::format(
        "Invalid embedding_provider format '{}'. Expected 'providerId::modelId'", reference)));
  }
  return std::pair{std::string(pieces[0]), std::string(pieces[1])};
}

core::Result<void> check_embedding_reference(const core::DbPool& db, std::string_view reference) {
  // The on-device reference has the same shape as a provider reference, so it must be recognised
  // before parsing. Otherwise it would be looked up as a provider called "builtin".
  if (reference.empty() || reference == kBuiltinEmbeddingReference) return {};
  const auto [provider_id, model_id] = TRY(parse_embedding_provider(reference));
  return core::require_provider(db, provider_id);
}

core::Result<std::pair<providers::ProviderRequestContext, core::ProviderConfig>>
resolve_model_provider_access(const core::DbPool& db, const core::MasterKey& master_key,
                              std::string_view provider_id) {
  core::ProviderConfig provider;
  core::ProviderKey key;
  {
    // The lease lives only in this block. It ends before the decryption and before the settings
    // load, which is given the pool itself, so no connection is held across them.
    auto lease = TRY(db.acquire());
    provider = TRY(core::get_provider_without_lists(*lease, provider_id));
    key = TRY(core::get_active_provider_key(*lease, provider_id));
  }
  std::string secret = TRY(core::decrypt_secret(key.key_encrypted, master_key));
  // Only the proxy of the settings is used: the loaded record is shared, not
  // copied.
  static const core::AppSettings kDefaults = core::AppSettings::defaults();
  // The first dereference opens the result and the second reaches the shared record. The local
  // keeps that record alive while the context is built from it.
  const auto loaded = core::load_shared_settings(db);
  providers::ProviderRequestContext ctx = providers::build_provider_request_context(
      provider, std::move(secret), key.id, loaded ? **loaded : kDefaults);
  return std::pair{std::move(ctx), std::move(provider)};
}

core::Result<providers::EmbedResponse> embed_texts(
    const core::DbPool& db, const core::MasterKey& master_key, const EmbeddingServices& services,
    std::string_view reference, std::vector<std::string> texts,
    std::optional<std::uint32_t> dimensions, EmbedInputKind kind, std::stop_token stop,
    std::function<void()> while_waiting) {
  if (reference == kBuiltinEmbeddingReference) {
    const std::string_view prefix = kind == EmbedInputKind::Passage
                                        ? builtin_embedding_manifest().passage_prefix
                                        : builtin_embedding_manifest().query_prefix;
    if (!prefix.empty()) {
      for (auto& text : texts) text.insert(0, prefix);
    }
    // Counted before the texts are moved into the runner, since a moved-from vector no longer has
    // a dependable size.
    const std::size_t expected = texts.size();
    auto vectors = TRY(services.builtin.run(std::move(texts)));
    providers::EmbedResponse response;
    response.embeddings = TRY(check_builtin_vectors(std::move(vectors), expected));
    response.dimensions = builtin_embedding_manifest().dimensions;
    return response;
  }

  auto [provider_id, model_id] = TRY(parse_embedding_provider(reference));
  auto [ctx, provider] = TRY(resolve_model_provider_access(db, master_key, provider_id));
  // These two reach only the provider path. The on-device branch has returned by now, and the
  // runner's interface takes neither a stop token nor a callback.
  ctx.stop = std::move(stop);
  ctx.while_waiting = std::move(while_waiting);
  const std::string_view type_key = provider.provider_type.as_str();
  // The type is looked up after provider and key are resolved, so a provider with neither an
  // active key nor a known type reports the key.
  const providers::ProviderAdapter* adapter = services.registry.get(type_key);
  if (adapter == nullptr) {
    return std::unexpected(
        core::CoreError::provider(fmt::format("Unsupported provider type: {}", type_key)));
  }
  providers::EmbedRequest request;
  request.model = std::move(model_id);
  request.input = std::move(texts);
  request.dimensions = dimensions;
  return adapter->embed(ctx, std::move(request));
}

core::QueryEmbedder make_query_embedder(const core::DbPool& db, const core::MasterKey& master_key,
                                        EmbeddingServices services, std::stop_token stop) {
  // The database and master key are captured by reference. The services struct is copied, but its
  // members are references too, so the copy extends no lifetime. The stop token is passed on as a
  // copy, leaving the callable usable for further calls.
  return
      [&db, &master_key, services, stop](std::string_view reference, std::vector<std::string> texts,
                                         std::optional<std::uint32_t> dimensions)
          -> core::Result<std::vector<std::vector<float>>> {
        auto response = TRY(embed_texts(db, master_key, services, reference, std::move(texts),
                                        dimensions, EmbedInputKind::Query, stop));
        // The embeddings are a member of a local, which a return statement does not move by
        // itself, so the explicit move avoids copying the vectors.
        return std::move(response.embeddings);
      };
}

}  // namespace tarsk::app
