/*
 * Turns a drawing job and its images into JSON objects for the interface. The job writer copies
 * its columns first, then nests the related images and files, using the image writer for both
 * image lists. The objects are ordered, so the sequence of assignments is the sequence of keys in
 * the output.
 */
#include "core/types/drawing_generation.hpp"

#include <nlohmann/json.hpp>

#include "base/json/value.hpp"

namespace tarsk::core {
namespace {

using base::json::optional_json;

// Starts from an explicit array so that a job without images gives [] and not null.
nlohmann::ordered_json image_list_json(const std::vector<DrawingImage>& images) {
  auto list = nlohmann::ordered_json::array();
  for (const DrawingImage& image : images) list.push_back(drawing_image_to_json(image));
  return list;
}

}  // namespace

// An image without a known width still has the "width" key, with null as its value.
nlohmann::ordered_json drawing_image_to_json(const DrawingImage& image) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = image.id;
  out["generation_id"] = image.generation_id;
  out["stored_file_id"] = image.stored_file_id;
  out["storage_path"] = image.storage_path;
  out["mime_type"] = image.mime_type;
  out["width"] = optional_json(image.width);
  out["height"] = optional_json(image.height);
  out["revised_prompt"] = optional_json(image.revised_prompt);
  out["created_at"] = image.created_at;
  return out;
}

nlohmann::ordered_json drawing_generation_to_json(const DrawingGeneration& g) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = g.id;
  out["parent_generation_id"] = optional_json(g.parent_generation_id);
  out["provider_id"] = g.provider_id;
  out["key_id"] = g.key_id;
  out["model_id"] = g.model_id;
  out["api_kind"] = g.api_kind;
  out["action"] = g.action;
  out["prompt"] = g.prompt;
  // The `_json` members go out as JSON strings, not as nested values: a stored text [] arrives as
  // "[]", and the receiver has to parse it a second time.
  out["parameters_json"] = g.parameters_json;
  out["reference_file_ids_json"] = g.reference_file_ids_json;
  out["source_image_ids_json"] = g.source_image_ids_json;
  out["mask_file_id"] = optional_json(g.mask_file_id);
  out["status"] = g.status;
  out["error_message"] = optional_json(g.error_message);
  out["response_id"] = optional_json(g.response_id);
  out["usage_json"] = optional_json(g.usage_json);
  out["adapter_id"] = optional_json(g.adapter_id);
  out["adapter_config_snapshot"] = optional_json(g.adapter_config_snapshot);
  out["remote_task_id"] = optional_json(g.remote_task_id);
  out["remote_status"] = optional_json(g.remote_status);
  out["opaque_state_json"] = optional_json(g.opaque_state_json);
  out["poll_count"] = g.poll_count;
  out["consecutive_errors"] = g.consecutive_errors;
  out["last_polled_at"] = optional_json(g.last_polled_at);
  out["deadline_at"] = optional_json(g.deadline_at);
  out["created_at"] = g.created_at;
  out["completed_at"] = optional_json(g.completed_at);
  out["images"] = image_list_json(g.images);
  out["reference_files"] = serialize_stored_file_list(g.reference_files);
  out["source_images"] = image_list_json(g.source_images);
  // The mask is dereferenced only when it is present; the explicit null keeps the key in the
  // object otherwise.
  out["mask_file"] =
      g.mask_file ? stored_file_to_json(*g.mask_file) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace tarsk::core
