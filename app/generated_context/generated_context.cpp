/*
 * Assembles the start-up record from its separate builders; an exception from one of them leaves
 * the caller without a context, and the asset table is moved in last.
 */
#include "app/generated_context/generated_context.hpp"

#include "app/generated_context/permission_catalogue.hpp"

namespace tarsk::app {

GeneratedContext generate_context(platform::EmbeddedAssetTable assets, bool with_authority) {
  GeneratedContext context;
  context.config = make_app_config();
  if (with_authority) context.authority = build_command_authority();
  context.package = make_package_description();
  context.default_window_icon = make_default_window_icon();
  context.assets = std::move(assets);
  return context;
}

}  // namespace tarsk::app
