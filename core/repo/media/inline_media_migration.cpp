#include "core/repo/media/inline_media_migration.hpp"

#include <unordered_map>

#include "base/result.hpp"
#include "core/inline_media.hpp"
#include "core/repo/conversation/message_repo.hpp"
#include "core/repo/media/inline_media_persistence.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kCandidatePattern = "%data:image/%";

}  // namespace

Result<std::vector<std::string>> find_inline_media_candidates(base::sqlite::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> matched;  // (id, content)
  {
    auto stmt = TRY(conn.prepare("SELECT id, content FROM messages WHERE content LIKE ?1"));
    TRY(stmt.bind(1, kCandidatePattern));
    while (TRY(stmt.step())) {
      auto id = TRY(stmt.get_text("id"));
      auto content = TRY(stmt.get_text("content"));
      matched.emplace_back(std::move(id), std::move(content));
    }
  }
  if (matched.empty()) return std::vector<std::string>();

  std::unordered_map<std::string, std::string> failed_hash;
  {
    auto stmt = TRY(conn.prepare(
        "SELECT message_id, content_hash FROM inline_media_failures WHERE message_id IN "
        "(SELECT id FROM messages WHERE content LIKE ?1)"));
    TRY(stmt.bind(1, kCandidatePattern));
    while (TRY(stmt.step())) {
      auto id = TRY(stmt.get_text("message_id"));
      failed_hash[std::move(id)] = TRY(stmt.get_text("content_hash"));
    }
  }

  std::vector<std::string> candidates;
  for (auto& [id, content] : matched) {
    if (auto known = failed_hash.find(id);
        known != failed_hash.end() && known->second == sha256_bytes_hex(content)) {
      continue;  // failed before with this very text
    }
    auto extraction = extract_inline_images(content);
    if (!extraction || !extraction->images.empty()) candidates.push_back(std::move(id));
  }
  return candidates;
}

Result<std::size_t> count_inline_media_candidates(base::sqlite::Connection& conn) {
  const auto candidates = TRY(find_inline_media_candidates(conn));
  return candidates.size();
}

Result<InlineMediaMigrationReport> migrate_historical_inline_media(
    base::sqlite::Connection& conn, const std::filesystem::path& documents_root,
    std::span<const std::string> message_ids) {
  InlineMediaMigrationReport report;
  for (const std::string& id : message_ids) {
    auto message = get_message(conn, id);
    if (!message) {
      report.failures.emplace_back(id, message.error().display());
      continue;
    }
    auto moved = persist_stored_inline_media(conn, documents_root, id, message->content);
    if (moved) {
      ++report.migrated;
      continue;
    }
    const std::string error = moved.error().display();
    // A message edited since it was loaded is left to its new text (and to
    // the next start): no failure row for it.
    if (error != stored_text_changed_error(id).display()) {
      TRY(record_inline_media_failure(conn, id, message->content, error));
    }
    report.failures.emplace_back(id, error);
  }
  return report;
}

}  // namespace tarsk::core
