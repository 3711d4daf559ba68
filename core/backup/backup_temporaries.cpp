#include "core/backup/backup_temporaries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace tarsk::core {
namespace {

namespace fs = std::filesystem;

struct TemporaryAffixes {
  std::string_view prefix;
  std::string_view suffix;
};

constexpr TemporaryAffixes kTemporaryNames[] = {
    {".tarsk-db-", ".migrating.db"},  {".tarsk-bundle-", ".migrating"},
    {".tarsk-export-", ".migrating"}, {"_webdav_temp_", ".db"},
    {"_webdav_upload_", ".zip"},      {"_s3_temp_", ".db"},
    {"_s3_upload_", ".zip"},
};

// The claimed file names of this process.
struct Claims {
  std::mutex mutex;
  std::multiset<std::string, std::less<>> names;
};

Claims& claims() {
  static Claims instance;
  return instance;
}

}  // namespace

bool is_backup_temporary_name(std::string_view name) {
  for (const auto& [prefix, suffix] : kTemporaryNames) {
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix))
      return true;
  }
  return false;
}

ClaimedTemporaries::ClaimedTemporaries(ClaimedTemporaries&& other) noexcept
    : paths_(std::exchange(other.paths_, {})) {}

ClaimedTemporaries::~ClaimedTemporaries() { remove(); }

void ClaimedTemporaries::add(fs::path path) {
  {
    Claims& all = claims();
    const std::lock_guard lock(all.mutex);
    all.names.insert(path.filename().string());
  }
  paths_.push_back(std::move(path));
}

void ClaimedTemporaries::remove() {
  if (paths_.empty()) return;
  for (const fs::path& path : paths_) ::unlink(path.c_str());
  Claims& all = claims();
  const std::lock_guard lock(all.mutex);
  for (const fs::path& path : paths_) {
    const auto claimed = all.names.find(path.filename().string());
    if (claimed != all.names.end()) all.names.erase(claimed);
  }
  paths_.clear();
}

std::size_t sweep_backup_temporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_backup_temporary_name(name)) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    Claims& all = claims();
    const std::lock_guard lock(all.mutex);
    if (all.names.contains(name)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace tarsk::core
