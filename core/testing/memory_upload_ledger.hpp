#pragma once

// An UploadLedger (core/backup/upload_ledger.hpp) kept in memory, for tests
// of a publish: each upload's state as the publish left it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/backup/upload_ledger.hpp"

namespace tarsk::core::testing {

class MemoryUploadLedger final : public UploadLedger {
 public:
  struct Entry {
    std::string file_name;
    std::int64_t size = 0;
    std::string state;  // "sending", "kept", "withdrawn"
  };

  Result<void> sending(const std::string& upload_id, const std::string& file_name,
                       std::int64_t size) override;
  Result<void> kept(const std::string& upload_id) override;
  Result<void> withdrawn(const std::string& upload_id) override;
  Result<void> dropped(const std::string& upload_id) override;

  // When set, `sending` fails with it (a record that cannot be written).
  std::optional<CoreError> refuse_sending;

  // By upload id: the uploads not dropped.
  const std::map<std::string, Entry>& entries() const { return entries_; }
  // "{file name} {state}" of each, in id order.
  std::vector<std::string> states() const;

 private:
  std::map<std::string, Entry> entries_;
};

}  // namespace tarsk::core::testing
