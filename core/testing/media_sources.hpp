#pragma once

// Rows of the five places that keep stored files alive (the tray icon
// setting, messages, external-agent messages, drawing images and drawing
// jobs), written as plain SQL for tests and benchmarks of the reference
// purge. Values are bound, so any text (malformed JSON included) goes in as
// given.

#include <cstdint>
#include <optional>
#include <string>

#include "base/sqlite/connection.hpp"

namespace tarsk::core::media_testing {

// Parent rows every helper below points at: conversation "c1", external-
// agent project "p1" with thread "t1", drawing job "g0".
inline bool insert_media_parents(base::sqlite::Connection& conn) {
  return conn
      .execute(
          "INSERT INTO conversations (id, title, model_id, provider_id, created_at, updated_at) "
          "VALUES ('c1', 't', 'm', 'p', 1, 1);"
          "INSERT INTO acp_projects (id, name, root_path, created_at, updated_at) "
          "VALUES ('p1', 'p', '/', 'x', 'x');"
          "INSERT INTO acp_threads (id, project_id, agent_id, title, created_at, updated_at) "
          "VALUES ('t1', 'p1', 'ag', 't', 'x', 'x');"
          "INSERT INTO drawing_generations (id, provider_id, key_id, model_id, api_kind, action, "
          "prompt, parameters_json, reference_file_ids_json, source_image_ids_json, status, "
          "created_at) VALUES ('g0', 'p', 'k', 'm', 'image_api', 'generate', 'x', '{}', '[]', "
          "'[]', 'succeeded', 1)")
      .has_value();
}

inline bool insert_message(base::sqlite::Connection& conn, const std::string& id,
                           const std::string& content, const std::string& attachments = "[]") {
  return conn
      .run(
          "INSERT INTO messages (id, conversation_id, role, content, attachments, created_at) "
          "VALUES (?1, 'c1', 'user', ?2, ?3, 1)",
          id, content, attachments)
      .has_value();
}

inline bool insert_acp_message(base::sqlite::Connection& conn, const std::string& id,
                               const std::string& content,
                               const std::optional<std::string>& attachments = std::nullopt) {
  return conn
      .run(
          "INSERT INTO acp_messages (id, thread_id, role, content, attachments_json, created_at) "
          "VALUES (?1, 't1', 'user', ?2, ?3, 'x')",
          id, content, attachments)
      .has_value();
}

inline bool insert_drawing_image(base::sqlite::Connection& conn, const std::string& id,
                                 const std::string& stored_file_id) {
  return conn
      .run(
          "INSERT INTO drawing_images (id, generation_id, stored_file_id, storage_path, "
          "mime_type, created_at) VALUES (?1, 'g0', ?2, 'images/x.png', 'image/png', 1)",
          id, stored_file_id)
      .has_value();
}

inline bool insert_drawing_job(base::sqlite::Connection& conn, const std::string& id,
                               const std::optional<std::string>& mask_file_id,
                               const std::string& reference_ids_json) {
  return conn
      .run(
          "INSERT INTO drawing_generations (id, provider_id, key_id, model_id, api_kind, action, "
          "prompt, parameters_json, reference_file_ids_json, source_image_ids_json, "
          "mask_file_id, status, created_at) VALUES (?1, 'p', 'k', 'm', 'image_api', 'edit', "
          "'x', '{}', ?2, '[]', ?3, 'succeeded', 1)",
          id, reference_ids_json, mask_file_id)
      .has_value();
}

// The tray icon setting row, holding `json_value` as stored text.
inline bool set_tray_icon_row(base::sqlite::Connection& conn, const std::string& json_value) {
  return conn
      .run("INSERT OR REPLACE INTO settings (key, value) VALUES ('tray_icon_file_id', ?1)",
           json_value)
      .has_value();
}

// A stored-file row for a file at `storage_path`.
inline bool insert_stored_file_row(base::sqlite::Connection& conn, const std::string& id,
                                   const std::string& storage_path,
                                   const std::string& mime = "image/png",
                                   const std::string& hash = std::string(64, '0'),
                                   std::int64_t size = 0) {
  return conn
      .run(
          "INSERT INTO stored_files (id, hash, original_name, mime_type, size_bytes, "
          "storage_path) VALUES (?1, ?2, 'n', ?3, ?4, ?5)",
          id, hash, mime, size, storage_path)
      .has_value();
}

}  // namespace tarsk::core::media_testing
