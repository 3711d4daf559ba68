#include "base/process/process_keeper.hpp"

#include <system_error>

namespace tarsk::base::process {

const std::filesystem::path& process_keeper_path() {
  static const std::filesystem::path path = [] {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::filesystem::path();
    return self.parent_path() / "tarsk-process-keeper";
  }();
  return path;
}

}  // namespace tarsk::base::process
