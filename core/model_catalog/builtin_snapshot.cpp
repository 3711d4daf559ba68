/*
 * Holds the catalogue that ships inside the program as one JSON text and hands it out unparsed.
 * Reading it into entries is left to the caller, so a slip in a row compiles and shows up when the
 * text is read. The rows use the shape that CatalogEntry::to_json writes, not the upstream shape
 * that parse_catalog_json takes: reasoning levels are already a list, and limits are already
 * within range. Lookups later depend on both the key and the `provider` member of a row, so the
 * two have to be edited together.
 */
#include "core/model_catalog/snapshot.hpp"

namespace tarsk::core {

// The built-in catalogue, in the normalised form the online refresh writes:
// keys in byte order, every entry with its eleven members (null when
// unknown), lists sorted. The rows are written by hand from the upstream
// data of the models the program's own tests and examples name; they come
// from no single upstream commit, so the commit field is all zeros.
// A full catalogue can take their place: the `entries` of a refreshed
// cache file, with the upstream commit they were taken from.
namespace {

// Everything between the raw string's delimiters is data, so a C++ comment placed there would end
// up in the JSON. Byte order puts '-' before '/', hence "gemini-2.5-pro" ahead of
// "gemini/gemini-2.5-pro". Those two rows differ in provider: for provider key "gemini" and model
// "gemini-2.5-pro", lookup_catalog_entry finds the bare key first, rejects it because its provider
// is "vertex_ai-language-models", and then takes the prefixed one. Null and false are not the
// same: "o3-mini" states that it has no vision, while "xai/grok-3" leaves it unknown. The last row
// takes no trailing comma, which JSON forbids.
constexpr std::string_view kSnapshot = R"json({
  "schema_version": 2,
  "provenance": {
    "project": "LiteLLM",
    "repository": "https://github.com/BerriAI/litellm",
    "source_file": "model_prices_and_context_window.json",
    "source_commit": "0000000000000000000000000000000000000000",
    "generated_at": "2026-12-17T07:10:32Z",
    "license": "MIT",
    "copyright": "Copyright (c) 2023 Berri AI"
  },
  "entries": {
    "1024-x-1024/dall-e-2": {"provider":"openai","mode":"image_generation","max_input_tokens":null,"max_output_tokens":null,"supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,"supports_system_messages":null,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null},
    "azure/eu/gpt-5.5": {"provider":"azure","mode":"chat","max_input_tokens":1050000,"max_output_tokens":128000,"supports_vision":true,"supports_function_calling":true,"supports_reasoning":true,"supports_system_messages":true,"supports_sampling_params":null,"supported_modalities":["image","text"],"reasoning_options":["default","high","medium","none","xhigh"]},
    "dall-e-3": {"provider":"openai","mode":"image_generation","max_input_tokens":null,"max_output_tokens":null,"supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,"supports_system_messages":null,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null},
    "deepseek-reasoner": {"provider":"deepseek","mode":"chat","max_input_tokens":131072,"max_output_tokens":65536,"supports_vision":false,"supports_function_calling":false,"supports_reasoning":true,"supports_system_messages":true,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null},
    "gemini-2.5-pro": {"provider":"vertex_ai-language-models","mode":"chat","max_input_tokens":1048576,"max_output_tokens":65535,"supports_vision":true,"supports_function_calling":true,"supports_reasoning":true,"supports_system_messages":true,"supports_sampling_params":null,"supported_modalities":["audio","image","text","video"],"reasoning_options":null},
    "gemini/gemini-2.5-pro": {"provider":"gemini","mode":"chat","max_input_tokens":1048576,"max_output_tokens":65535,"supports_vision":true,"supports_function_calling":true,"supports_reasoning":true,"supports_system_messages":true,"supports_sampling_params":null,"supported_modalities":["audio","image","text","video"],"reasoning_options":null},
    "gpt-4o": {"provider":"openai","mode":"chat","max_input_tokens":128000,"max_output_tokens":16384,"supports_vision":true,"supports_function_calling":true,"supports_reasoning":null,"supports_system_messages":true,"supports_sampling_params":null,"supported_modalities":["image","text"],"reasoning_options":null},
    "gpt-4o-audio-preview": {"provider":"openai","mode":"chat","max_input_tokens":128000,"max_output_tokens":16384,"supports_vision":null,"supports_function_calling":true,"supports_reasoning":null,"supports_system_messages":true,"supports_sampling_params":null,"supported_modalities":["audio","text"],"reasoning_options":null},
    "gpt-4o-realtime-preview": {"provider":"openai","mode":"realtime","max_input_tokens":128000,"max_output_tokens":4096,"supports_vision":null,"supports_function_calling":true,"supports_reasoning":null,"supports_system_messages":null,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null},
    "gpt-5.5": {"provider":"openai","mode":"chat","max_input_tokens":1050000,"max_output_tokens":128000,"supports_vision":true,"supports_function_calling":true,"supports_reasoning":true,"supports_system_messages":true,"supports_sampling_params":null,"supported_modalities":["image","text"],"reasoning_options":["default","high","medium","none","xhigh"]},
    "gpt-5.6": {"provider":"openai","mode":"chat","max_input_tokens":1050000,"max_output_tokens":128000,"supports_vision":true,"supports_function_calling":true,"supports_reasoning":true,"supports_system_messages":true,"supports_sampling_params":null,"supported_modalities":["image","text"],"reasoning_options":["default","high","medium","none","xhigh"]},
    "gpt-5.6-sol": {"provider":"openai","mode":"chat","max_input_tokens":1050000,"max_output_tokens":128000,"supports_vision":true,"supports_function_calling":true,"supports_reasoning":true,"supports_system_messages":true,"supports_sampling_params":null,"supported_modalities":["image","text"],"reasoning_options":["default","high","medium","none","xhigh"]},
    "gpt-image-1": {"provider":"openai","mode":"image_generation","max_input_tokens":null,"max_output_tokens":null,"supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,"supports_system_messages":null,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null},
    "o3-mini": {"provider":"openai","mode":"chat","max_input_tokens":200000,"max_output_tokens":100000,"supports_vision":false,"supports_function_calling":true,"supports_reasoning":true,"supports_system_messages":true,"supports_sampling_params":false,"supported_modalities":null,"reasoning_options":["default","high","low","medium"]},
    "openrouter/openai/gpt-4o": {"provider":"openrouter","mode":"chat","max_input_tokens":128000,"max_output_tokens":4096,"supports_vision":true,"supports_function_calling":true,"supports_reasoning":null,"supports_system_messages":null,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null},
    "rerank-english-v3.0": {"provider":"cohere","mode":"rerank","max_input_tokens":4096,"max_output_tokens":4096,"supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,"supports_system_messages":null,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null},
    "sora-2": {"provider":"openai","mode":"video_generation","max_input_tokens":null,"max_output_tokens":null,"supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,"supports_system_messages":null,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null},
    "text-embedding-3-small": {"provider":"openai","mode":"embedding","max_input_tokens":8191,"max_output_tokens":null,"supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,"supports_system_messages":null,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null},
    "whisper-1": {"provider":"openai","mode":"audio_transcription","max_input_tokens":null,"max_output_tokens":null,"supports_vision":null,"supports_function_calling":null,"supports_reasoning":null,"supports_system_messages":null,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null},
    "xai/grok-3": {"provider":"xai","mode":"chat","max_input_tokens":131072,"max_output_tokens":131072,"supports_vision":null,"supports_function_calling":true,"supports_reasoning":false,"supports_system_messages":true,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null},
    "zai/glm-4.6": {"provider":"zai","mode":"chat","max_input_tokens":200000,"max_output_tokens":128000,"supports_vision":null,"supports_function_calling":true,"supports_reasoning":true,"supports_system_messages":null,"supports_sampling_params":null,"supported_modalities":null,"reasoning_options":null}

  }
})json";

}  // namespace

// The view refers to a string literal, which lives as long as the program, so callers may keep it
// without copying. Each call returns the same bytes and does no parsing. To pass
// validate_catalog_entries, a row needs a non-empty provider and mode, an input limit that is null
// or from 1024 to 10,000,000, and an output limit that is null or from 1 to 10,000,000. A limit
// that is out of range makes that check refuse the whole set of entries, not just the row.
std::string_view builtin_catalog_snapshot_text() { return kSnapshot; }

}  // namespace tarsk::core
