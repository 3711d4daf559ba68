/*
 * Picks out of a store's names the owner markers that uploads of one bundle by one home left,
 * either as a list in the given order or as the single one expected.
 */
#include "tests/e2e_support/remote_markers.hpp"

#include <gtest/gtest.h>

#include "core/backup/remote_backup_names.hpp"

namespace tarsk::testing {

std::vector<std::string> upload_markers_of(const std::vector<std::string>& names,
                                           std::string_view bundle, std::string_view home_id) {
  std::vector<std::string> found;
  for (const std::string& name : names) {
    const auto marker = core::parse_remote_backup_owner_marker(name);
    // A marker without an upload id is passed over even when its bundle and home match.
    if (marker && marker->upload_id && marker->bundle == bundle && marker->home_id == home_id)
      found.push_back(name);
  }
  return found;
}

std::string upload_marker_of(const std::vector<std::string>& names, std::string_view bundle,
                             std::string_view home_id) {
  const auto found = upload_markers_of(names, bundle, home_id);
  EXPECT_LE(found.size(), 1u) << bundle;
  return found.empty() ? std::string() : found.front();
}

}  // namespace tarsk::testing
