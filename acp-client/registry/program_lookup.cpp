/*
 * Finds an installed program through a chain of fallbacks, where each step runs only if the one
 * before gave nothing usable. PATH is read again on each call, so a change to it takes effect at
 * once.
 */
#include "acp-client/registry/program_lookup.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/unicode.hpp"
#include "core/mcp_client/stdio_launch.hpp"
#include "core/storage_paths.hpp"

namespace tarsk::acp {
namespace {

// The overload with an error code does not throw on a failed file query; a missing or unreadable
// path simply gives false.
bool is_regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::optional<std::string> find_program_on_path(std::string_view name) {
  const std::string program(name);
  if (program.find_first_of("/\\") != std::string::npos && is_regular_file_at(program))
    return program;

  // Stays empty when PATH is unset.
  std::map<std::string, std::string> lookup_env;
  if (const char* path = std::getenv("PATH")) lookup_env.emplace("PATH", path);
  if (auto found = core::mcp::choose_stdio_program(program, lookup_env)) {
    if (base::unicode::validate_utf8(*found)) return found;
  }

  // Without a profile folder the search ends here, so the two system folders are not tried either.
  const auto home = core::user_profile_dir();
  if (!home) return std::nullopt;
  const std::filesystem::path folders[] = {*home / ".grok/bin", *home / ".local/bin",
                                           *home / ".cargo/bin", "/opt/homebrew/bin",
                                           "/usr/local/bin"};
  for (const auto& folder : folders) {
    // Joining an absolute name discards `folder`, so such a name is checked as it stands.
    const auto candidate = folder / program;
    if (is_regular_file_at(candidate)) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace tarsk::acp
