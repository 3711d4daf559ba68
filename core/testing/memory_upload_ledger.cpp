/*
 * Calls move a map entry from one state to the next or erase it, and all of them succeed except
 * sending, which returns the error a test has put in refuse_sending before it touches the map.
 */
#include "core/testing/memory_upload_ledger.hpp"

namespace tarsk::core::testing {

Result<void> MemoryUploadLedger::sending(const std::string& upload_id, const std::string& file_name,
                                         std::int64_t size) {
  if (refuse_sending) return std::unexpected(*refuse_sending);
  entries_[upload_id] = {file_name, size, "sending"};
  return {};
}

Result<void> MemoryUploadLedger::kept(const std::string& upload_id) {
  // An id that was never sent gets an entry here, with an empty file name and size 0, while
  // withdrawn leaves such an id alone.
  entries_[upload_id].state = "kept";
  return {};
}

Result<void> MemoryUploadLedger::withdrawn(const std::string& upload_id) {
  if (auto found = entries_.find(upload_id); found != entries_.end())
    found->second.state = "withdrawn";
  return {};
}

Result<void> MemoryUploadLedger::dropped(const std::string& upload_id) {
  entries_.erase(upload_id);
  return {};
}

std::vector<std::string> MemoryUploadLedger::states() const {
  std::vector<std::string> states;
  for (const auto& [id, entry] : entries_) states.push_back(entry.file_name + " " + entry.state);
  return states;
}

}  // namespace tarsk::core::testing
