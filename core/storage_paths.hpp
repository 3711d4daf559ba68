#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarsk::core {

// Where the current user's well-known folders are. The program uses the
// environment lookup below; tests install their own through
// set_known_folders_for_testing so that nothing touches the real profile.
class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // The user profile folder, or none when it cannot be determined.
  virtual std::optional<std::filesystem::path> profile_dir() const = 0;
  // The user's Documents folder, or none when it cannot be determined.
  virtual std::optional<std::filesystem::path> documents_dir() const = 0;
};

// The Linux lookup:
// - profile: $HOME (unset or empty: unknown);
// - Documents: XDG_DOCUMENTS_DIR as written in user-dirs.dirs of the XDG
//   configuration folder ($XDG_CONFIG_HOME when it is an absolute path, else
//   $HOME/.config), else $HOME/Documents; unknown when the profile is.
class EnvironmentKnownFolders final : public KnownFolders {
 public:
  // Reads one environment variable; none when it is not set.
  using Getenv = std::function<std::optional<std::string>(const char* name)>;

  // Reads the process environment.
  EnvironmentKnownFolders();
  explicit EnvironmentKnownFolders(Getenv getenv);

  std::optional<std::filesystem::path> profile_dir() const override;
  std::optional<std::filesystem::path> documents_dir() const override;

 private:
  Getenv getenv_;
};

// The lookup in use. Never null.
std::shared_ptr<const KnownFolders> known_folders();
// Replaces the lookup in use; null puts the environment lookup back.
void set_known_folders_for_testing(std::shared_ptr<const KnownFolders> folders);

// Reads the Documents entry out of the text of a user-dirs.dirs file: the
// last well-formed line XDG_DOCUMENTS_DIR="$HOME/…" (relative to `home`) or
// XDG_DOCUMENTS_DIR="/…" (absolute), with backslash escapes inside the quotes
// undone. None when no line qualifies.
std::optional<std::filesystem::path> parse_xdg_documents_dir(std::string_view user_dirs,
                                                             const std::filesystem::path& home);

// The user profile folder of the lookup in use, or none.
std::optional<std::filesystem::path> user_profile_dir();
// The program's data folder: the user profile folder joined with ".tarsk".
std::optional<std::filesystem::path> tarsk_home_dir();

// The Documents folder joined with "tarsk"; fails with the Io error
// "Could not determine Documents directory" when the Documents folder is
// unknown. There is no fallback folder.
Result<std::filesystem::path> default_documents_dir();

// The process-wide documents-root override. Empty at start; the shell sets it
// from the stored setting, the move and reset commands replace or clear it.
// Readers see either the old or the new value, never a mixture.
std::optional<std::filesystem::path> documents_root_override();
void set_documents_root_override(std::optional<std::filesystem::path> root);

// The override when set, else default_documents_dir().
Result<std::filesystem::path> documents_root();

// The bucket folders directly under the documents root.
inline constexpr std::string_view kImagesBucket = "images";
inline constexpr std::string_view kFilesBucket = "files";
inline constexpr std::string_view kBackupsBucket = "backups";

// Resolves the documents root once and creates "images", "files" and
// "backups" under it, in that order, with missing parents. Folders that exist
// already are no error; the first failure is returned.
Result<void> ensure_documents_dirs();

}  // namespace tarsk::core
