/*
 * Adapts a WebDAV client and an S3 client to the one RemoteBackupStore interface, mostly by
 * handing each call on to the client's functions. The two differ in how a bundle reaches its name:
 * over WebDAV it is staged under a temporary name and then moved, while on S3 it is uploaded
 * straight to its name on condition that the name is free. A store borrows the caller's client, or
 * owns one when for_cleanup makes it.
 */
#include "core/backup/remote_stores.hpp"

#include <utility>

#include "base/result.hpp"
#include "core/backup/remote_backup_names.hpp"
#include "core/backup/remote_upload_record.hpp"

namespace tarsk::core {
namespace {

// The fields are filled by position and are fragments of sentences; the first and third end in a
// space because more text follows directly. A size that differs reads like "WebDAV upload could
// not be confirmed: x.zip is 5 bytes on the server, but 18 were sent".
const RemotePublishTexts& webdav_texts() {
  static const RemotePublishTexts texts{"Failed to read file: ", "is already in the WebDAV folder",
                                        "WebDAV upload could not be confirmed: ", "on the server",
                                        "is not on the server after the move"};
  return texts;
}

const RemotePublishTexts& s3_texts() {
  static const RemotePublishTexts texts{
      "Failed to read file for S3 upload: ", "is already under the S3 prefix",
      "S3 upload could not be confirmed: ", "in the bucket",
      "is not in the bucket after the upload"};
  return texts;
}

class WebDavBackupStore final : public RemoteBackupStore {
 public:
  explicit WebDavBackupStore(const WebDavClient& client) : client_(client) {}
  // A store of a client of its own (a clean-up's).
  explicit WebDavBackupStore(WebDavClient&& client) : owned_(std::move(client)), client_(*owned_) {}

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

  Result<void> put_file(std::string_view name, const std::filesystem::path& file) const override {
    return webdav_upload_file(client_, name, file);
  }
  std::optional<std::string> staging_name(std::string_view home_id,
                                          std::string_view upload_id) const override {
    return remote_upload_temporary_name(home_id, upload_id);
  }
  Result<void> stage(std::string_view staged, const std::filesystem::path& bundle) const override {
    return webdav_upload_file(client_, staged, bundle);
  }
  // The bytes went up with stage(), so the bundle's path goes unused here and only the move is
  // left.
  Result<void> place(std::string_view name, const std::optional<std::string>& staged,
                     const std::filesystem::path&, int& status) const override {
    return webdav_move_file(client_, staged.value_or(""), name, &status);
  }
  // The bundle's name is ignored and the whole folder is listed, so the result is not limited to
  // that bundle's markers and the caller has to pick them out.
  Result<std::vector<std::string>> markers_of(std::string_view) const override {
    std::vector<std::string> others;
    TRY(webdav_list_folder(client_, &others));
    return others;
  }
  std::unique_ptr<RemoteBackupStore> for_cleanup() const override {
    return std::make_unique<WebDavBackupStore>(webdav_cleanup_client(client_));
  }
  const RemotePublishTexts& texts() const override { return webdav_texts(); }

 private:
  // Must stay declared before client_: members are initialized in this order, and the owning
  // constructor binds client_ to what owned_ holds. A borrowing store leaves it empty.
  std::optional<WebDavClient> owned_;
  const WebDavClient& client_;
};

class S3PrefixStore final : public RemoteBackupStore {
 public:
  S3PrefixStore(const S3BackupClient& client, std::stop_token stop)
      : client_(client), stop_(std::move(stop)) {}
  // A store of a client of its own (a clean-up's).
  explicit S3PrefixStore(S3BackupClient&& client) : owned_(std::move(client)), client_(*owned_) {}

  RemoteUploadScope scope() const override { return s3_upload_scope(client_.config()); }
  // The upload writes under the final name itself, with no move of a finished temporary, so
  // finding the name there is not enough to call the bundle whole.
  bool bundles_land_whole() const override { return false; }
  Result<std::vector<RemoteBackupInfo>> list(std::vector<std::string>* other_files) const override {
    return s3_list_backup_objects(client_, other_files);
  }
  Result<std::optional<std::int64_t>> bundle_size(std::string_view name) const override {
    return s3_object_size(client_, name);
  }
  Result<void> remove(std::string_view name) const override {
    return s3_delete_backup_object(client_, name);
  }
  bool stopped() const override { return stop_.stop_requested(); }

  Result<void> put_file(std::string_view name, const std::filesystem::path& file) const override {
    return s3_upload_backup_object(client_, file, name);
  }
  std::optional<std::string> staging_name(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  // With no staging name there is nothing to send ahead, so this succeeds and leaves the whole
  // upload to place().
  Result<void> stage(std::string_view, const std::filesystem::path&) const override { return {}; }
  Result<void> place(std::string_view name, const std::optional<std::string>&,
                     const std::filesystem::path& bundle, int& status) const override {
    // `status` tells the refusals apart: 501 leads to a second, unconditional upload that sets it
    // anew, while a 412 for a name already taken is returned as a failure without another try.
    auto done = s3_upload_backup_object(client_, bundle, name, /*only_if_absent=*/true, &status);
    // A service without conditional writes refuses the header itself; the
    // look-ups of the publish are then all that keep a taken name.
    if (!done && status == 501)
      done = s3_upload_backup_object(client_, bundle, name, /*only_if_absent=*/false, &status);
    return done;
  }
  Result<std::vector<std::string>> markers_of(std::string_view bundle) const override {
    return s3_marker_names(client_, bundle);
  }
  // The new store gets no stop token, so its stopped() stays false and a clean-up goes on after
  // the run itself was asked to stop.
  std::unique_ptr<RemoteBackupStore> for_cleanup() const override {
    return std::make_unique<S3PrefixStore>(s3_cleanup_client(client_));
  }
  const RemotePublishTexts& texts() const override { return s3_texts(); }

 private:
  std::optional<S3BackupClient> owned_;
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
