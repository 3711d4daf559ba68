// The backup bundle verifier over an archive made of the input: the
// central-directory reader, the entry-name rule, the extraction bounds and
// the metadata checks.
//
// Whatever the input: the verifier returns a value or an error; it writes
// only inside the payload folder; the payload holds regular files and
// folders only, each file at tarsk.db, master.key, documents/… or
// workspace/…, with permission bits alone (no set-id or sticky bit, whatever
// mode its entry carries) that let its owner read it; a success has
// tarsk.db; the bytes written stay within the sizes the entries declare;
// a settled bundle (its database inflated in one call) is taken or refused
// alike, with the same files.
// (An archive that declares more than 64 MiB is not unpacked here: the
// verifier's bound there is the volume's room, which a fuzzing run would
// fill.)

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/backup/bundle_verifier.hpp"
#include "core/backup/zip_directory.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::backup_bundle_target {
namespace {

namespace fs = std::filesystem;

bool allowed_payload_path(const std::string& rel, bool directory) {
  if (rel == "tarsk.db" || rel == "master.key") return !directory;
  if (rel == "documents" || rel == "workspace") return directory;
  return rel.starts_with("documents/") || rel.starts_with("workspace/");
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(backup_bundle)(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = fuzz::scratch_folder("bundle");
  const fs::path bundle = dir / "bundle.zip";
  {
    std::ofstream out(bundle, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // What the entries declare (none known where this reader refuses the
  // directory: the verifier then refuses it too, or reads it otherwise).
  std::optional<std::uint64_t> declared;
  if (auto entries = tarsk::core::read_zip_directory(bundle, 1u << 16)) {
    declared = 0;
    for (const auto& entry : *entries) *declared += std::min<std::uint64_t>(entry.size, 1ull << 40);
    if (*declared > (64u << 20)) {
      fs::remove_all(dir);
      return 0;
    }
  }
  const fs::path payload = dir / "payload";
  const auto done = tarsk::core::verify_backup_bundle(bundle, payload);
  // The same bundle as a settled file, its deflated database (and any
  // entry of 16 MiB or more) inflated in one call from the bundle mapped:
  // it is taken or refused as through the archive library, with the same
  // files.
  {
    const fs::path mapped = dir / "mapped";
    tarsk::core::SettledBundle settled(size);
    const auto again = tarsk::core::verify_backup_bundle(bundle, mapped, &settled);
    FUZZ_CHECK(again.has_value() == done.has_value());
    if (done && again) {
      std::map<std::string, std::string> digests;
      for (const auto& file : *done) digests[file.path] = file.sha256;
      FUZZ_CHECK(again->size() == done->size());
      for (const auto& file : *again) FUZZ_CHECK(digests[file.path] == file.sha256);
    }
    fs::remove_all(mapped);
  }

  std::uint64_t written = 0;
  for (const auto& item : fs::directory_iterator(dir))
    FUZZ_CHECK(item.path() == bundle || item.path() == payload);
  if (fs::exists(payload)) {
    for (auto it = fs::recursive_directory_iterator(payload);
         it != fs::recursive_directory_iterator(); ++it) {
      const auto status = it->symlink_status();
      FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
      const bool directory = fs::is_directory(status);
      FUZZ_CHECK(allowed_payload_path(fs::relative(it->path(), payload).string(), directory));
      if (!directory) {
        written += fs::file_size(it->path());
        struct stat st {};
        FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
        FUZZ_CHECK((st.st_mode & 07000) == 0 && (st.st_mode & S_IRUSR) != 0);
      }
    }
  }
  if (declared) FUZZ_CHECK(written <= *declared);
  if (done) FUZZ_CHECK(fs::is_regular_file(payload / "tarsk.db"));
  fs::remove_all(dir);
  return 0;
}

}  // namespace tarsk::fuzz::backup_bundle_target
