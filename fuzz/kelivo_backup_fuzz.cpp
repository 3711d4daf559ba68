// A Kelivo backup archive as the importer reads it: the archive listing and
// its two documents (`read_kelivo_backup`), every listed file read back
// (`read_kelivo_backup_file`), the provider settings
// (`parse_kelivo_provider_configs`) and the planning and conversion of every
// conversation's messages.
//
// Whatever the input:
//   - a backup or a Validation or Io error with a message, never an exception;
//   - a backup has at most the one "missing_settings" warning, exactly when
//     it has no settings;
//   - every listed file reads, or is missing (a name stored with a
//     backslash), or fails as Io;
//   - provider warnings carry one of the three codes; a provider's id is
//     empty only when its own id is absent or blank (its key is empty);
//   - a planned message's parent is a message planned before it, exactly
//     one reply of a turn is active, and every converted message has one of
//     the four roles and the three statuses.

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "base/unicode.hpp"
#include "core/repo/import/kelivo_backup.hpp"
#include "core/repo/import/kelivo_convert.hpp"
#include "core/repo/import/kelivo_providers.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::kelivo_backup_target {
namespace {

using namespace tarsk;

const std::string& archive_path() {
  static const std::string path = (fuzz::process_folder() / "kelivo-backup.zip").string();
  return path;
}

void check_plan(const core::KelivoChats& chats) {
  const auto chains = core::build_kelivo_visible_chains(chats);
  const std::map<std::string, std::string> providers;
  for (const auto& conversation : chats.conversations) {
    const auto& visible = chains.at(conversation.id);
    const auto plan = core::plan_kelivo_conversation_messages(visible, chats.tool_events);
    std::set<std::string> before;
    core::KelivoMessageContext context{conversation.id, "p", "m", &providers, &chats.tool_events};
    for (const auto& planned : plan) {
      FUZZ_CHECK(!planned.parent_id || before.contains(*planned.parent_id));
      before.insert(planned.message->id);
      const auto row = core::convert_kelivo_message(planned, context);
      FUZZ_CHECK(row.role == "user" || row.role == "assistant" || row.role == "system" ||
                 row.role == "tool");
      FUZZ_CHECK(row.status == "complete" || row.status == "partial" || row.status == "error");
      FUZZ_CHECK(row.attachments == "[]");
    }
  }
}

}  // namespace

struct RemoveArchive {
  ~RemoveArchive() { std::remove(archive_path().c_str()); }
};

extern "C" int TARSK_FUZZ_ENTRY(kelivo_backup)(const std::uint8_t* data, std::size_t size) {
  const RemoveArchive remove_afterwards;
  {
    std::ofstream out(archive_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto backup = core::read_kelivo_backup(archive_path());
  if (!backup) {
    FUZZ_CHECK(!backup.error().message().empty());
    FUZZ_CHECK(backup.error().kind() == core::CoreError::Kind::Validation ||
               backup.error().kind() == core::CoreError::Kind::Io);
    return 0;
  }
  FUZZ_CHECK(!backup->is_directory);
  FUZZ_CHECK(backup->warnings.size() == (backup->settings ? 0u : 1u));

  auto source = core::open_kelivo_source(archive_path(), false);
  FUZZ_CHECK(source.has_value());
  for (const std::string& file : backup->files) {
    auto bytes = core::read_kelivo_backup_file(*source, file);
    if (!bytes) {
      FUZZ_CHECK(bytes.error().kind() == core::CoreError::Kind::Io ||
                 bytes.error().message() == "Kelivo backup is missing " + file);
    }
  }

  const auto providers = core::parse_kelivo_provider_configs(backup->settings);
  for (const auto& warning : providers.warnings) {
    FUZZ_CHECK(warning.code == "provider_configs_parse_failed" ||
               warning.code == "provider_configs_invalid" ||
               warning.code == "provider_config_parse_failed");
  }
  for (const auto& entry : providers.providers) {
    FUZZ_CHECK(!entry.id.empty() || !entry.config.id ||
               base::unicode::trim_white_space(*entry.config.id).empty());
  }
  check_plan(backup->chats);
  return 0;
}

}  // namespace tarsk::fuzz::kelivo_backup_target
