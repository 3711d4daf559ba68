#pragma once

// The record the shell is built from, made once at start-up on a thread
// with an 8 MiB stack (app/startup/app_context.hpp) and read-only after.

#include <cstdint>
#include <vector>

#include "app/dispatch/plugin_acl.hpp"
#include "app/generated_context/app_config.hpp"
#include "platform/embedded_assets.hpp"

namespace tarsk::app {

struct GeneratedContext {
  AppConfig config;
  CommandAuthority authority;  // manifests, grants, scopes
  PackageDescription package;
  std::vector<std::uint8_t> default_window_icon;  // 32 × 32 RGBA
  platform::EmbeddedAssetTable assets;
};

// Builds the parts in order: configuration, manifests, grant table, global
// scopes, authority, package description, icon, and takes the asset table.
// Throws when a part cannot be made (a version or address that does not
// parse, a capability naming a missing permission). Without `with_authority`
// the authority is left empty, for the caller to build with
// build_command_authority when it needs it (most of the work).
GeneratedContext generate_context(platform::EmbeddedAssetTable assets, bool with_authority = true);

}  // namespace tarsk::app
