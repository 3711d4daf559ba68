#pragma once

// The owner markers beside remote bundles, as the end-to-end tests look for
// them among a store's names (core/backup/remote_backup_names.hpp).

#include <string>
#include <string_view>
#include <vector>

namespace tarsk::testing {

// The names of the markers of uploads of `bundle` by the home `home_id`
// among `names`, in order.
std::vector<std::string> upload_markers_of(const std::vector<std::string>& names,
                                           std::string_view bundle, std::string_view home_id);
// The one such marker; "" (and a failure of the test when there are more)
// otherwise.
std::string upload_marker_of(const std::vector<std::string>& names, std::string_view bundle,
                             std::string_view home_id);

}  // namespace tarsk::testing
