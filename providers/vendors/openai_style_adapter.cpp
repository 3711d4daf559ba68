/*
 * Forwards each adapter operation to the matching openai_compat function, passing along the
 * adapter's client and vendor, so vendor differences are settled there and not here. The adapter
 * keeps no state between calls. merge_image_models() stands apart: it is a plain list operation
 * for adapters that discover image models separately.
 */
#include "providers/vendors/openai_style_adapter.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "providers/openai_compat/chat.hpp"
#include "providers/openai_compat/chat_push.hpp"
#include "providers/openai_compat/models.hpp"
#include "providers/openai_compat/stream.hpp"

namespace tarsk::providers {

core::Result<ChatResponse> OpenAiStyleAdapter::chat(const ProviderRequestContext& ctx,
                                                    core::ChatRequest request) const {
  return openai_compat_chat(client_, ctx, request, vendor_);
}

ChunkStream OpenAiStyleAdapter::chat_stream(const ProviderRequestContext& ctx,
                                            core::ChatRequest request) const {
  return openai_compat_chat_stream(client_, ctx, request, vendor_);
}

core::Result<std::vector<core::Model>> OpenAiStyleAdapter::list_models(
    const ProviderRequestContext& ctx) const {
  return openai_compat_list_models(client_, ctx, vendor_);
}

core::Result<EmbedResponse> OpenAiStyleAdapter::embed(const ProviderRequestContext& ctx,
                                                      EmbedRequest request) const {
  return openai_compat_embed(client_, ctx, request, vendor_);
}

core::Result<bool> OpenAiStyleAdapter::validate_key(const ProviderRequestContext& ctx) const {
  return openai_compat_validate_key(client_, ctx, vendor_);
}

core::Result<void> OpenAiStyleAdapter::start_chat(const ProviderRequestContext& ctx,
                                                  core::ChatRequest request,
                                                  const ClientLimits& limits, ChatCall& call,
                                                  ChatCallHandler handler) const {
  return openai_compat_start_chat(client_, ctx, request, vendor_, limits, call, std::move(handler));
}

// Listed [a, b] with discovered [b, c, c] gives [a, b, c]: b becomes an image model in place, the
// first c is appended, and the second c finds that entry and adds nothing.
void merge_image_models(std::vector<core::Model>& models, std::vector<core::Model> discovered) {
  std::unordered_map<std::string, std::size_t> index;
  // Assignment lets a later equal id replace the earlier position: for ids a, b, a the entry for a
  // is 2.
  for (std::size_t i = 0; i < models.size(); ++i) index[models[i].model_id] = i;
  for (core::Model& record : discovered) {
    auto found = index.find(record.model_id);
    if (found != index.end()) {
      core::Model& listed = models[found->second];
      listed.model_type = core::ModelType::Image;
      listed.capabilities.clear();
      continue;
    }
    // This must come before the push: models.size() is still the new record's position, and
    // model_id is copied into the index before the record is moved away.
    index.emplace(record.model_id, models.size());
    models.push_back(std::move(record));
  }
}

}  // namespace tarsk::providers
