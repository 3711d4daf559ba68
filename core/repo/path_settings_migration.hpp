#pragma once

// The start-up pass that makes stored paths portable (core/path_vars.hpp).

namespace tarsk::core {

class DbPool;

// The start-up pass that rewrites stored absolute paths into portable form:
// the settings "backup_dir", "gateway_ssl_cert_path", "gateway_ssl_key_path"
// and "agent_workspace_root", then "file_path" of every backup manifest.
// Values that are empty or already hold "{{" are skipped. Never fails: a
// failed read skips quietly, a failed write is logged and the pass goes on.
void migrate_path_settings(const DbPool& pool);

}  // namespace tarsk::core
