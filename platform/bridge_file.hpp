#pragma once

// Writing `bridge.json` (read back by `read_bridge_info` in
// platform/bridge.hpp), kept apart from the server so that clients reading
// the file do not compile the server's networking.

#include <filesystem>
#include <string>

#include "platform/host.hpp"

namespace tarsk::platform {

// Writes {"url": ..., "token": ...} to `file` atomically, mode 0600.
HostResult<void> write_bridge_file(const std::filesystem::path& file, const std::string& url,
                                   const std::string& token);

}  // namespace tarsk::platform
