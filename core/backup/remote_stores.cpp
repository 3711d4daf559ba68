#include "core/backup/remote_stores.hpp"

#include <utility>

#include "base/result.hpp"
#include "core/backup/remote_upload_record.hpp"

namespace tarsk::core {
namespace {

class WebDavBackupStore final : public RemoteBackupStore {
 public:
  explicit WebDavBackupStore(const WebDavClient& client) : client_(client) {}

  RemoteUploadScope scope() const override { return webdav_upload_scope(client_.config()); }
  bool bundles_land_whole() const override { return true; }
  Result<std::vector<RemoteBackupInfo>> list(std::vector<std::string>* other_files) const override {
    return webdav_list_remote_backups(client_, other_files);
  }
  Result<std::optional<std::int64_t>> bundle_size(std::string_view name) const override {
    return webdav_file_size(client_, name);
  }
  Result<void> remove(std::string_view name) const override {
    return webdav_delete_file(client_, name);
  }
  bool stopped() const override { return client_.stop().stop_requested(); }

 private:
  const WebDavClient& client_;
};

class S3PrefixStore final : public RemoteBackupStore {
 public:
  S3PrefixStore(const S3BackupClient& client, std::stop_token stop)
      : client_(client), stop_(std::move(stop)) {}

  RemoteUploadScope scope() const override { return s3_upload_scope(client_.config()); }
  bool bundles_land_whole() const override { return false; }
  Result<std::vector<RemoteBackupInfo>> list(std::vector<std::string>* other_files) const override {
    return s3_list_backup_objects(client_, other_files);
  }
  Result<std::optional<std::int64_t>> bundle_size(std::string_view name) const override {
    const auto found = TRY(s3_find_backup_object(client_, name));
    if (!found) return std::nullopt;
    return std::optional<std::int64_t>(found->size);
  }
  Result<void> remove(std::string_view name) const override {
    return s3_delete_backup_object(client_, name);
  }
  bool stopped() const override { return stop_.stop_requested(); }

 private:
  const S3BackupClient& client_;
  std::stop_token stop_;
};

}  // namespace

std::unique_ptr<RemoteBackupStore> webdav_backup_store(const WebDavClient& client) {
  return std::make_unique<WebDavBackupStore>(client);
}

std::unique_ptr<RemoteBackupStore> s3_backup_store(const S3BackupClient& client,
                                                   std::stop_token stop) {
  return std::make_unique<S3PrefixStore>(client, std::move(stop));
}

}  // namespace tarsk::core
