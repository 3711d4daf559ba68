#pragma once

// The file a remote restore downloads into: created by the command itself
// (exclusively, never following a link, mode 0600) in the local backup
// folder as "{name}", or as "{name}.{uuid}.download" when that name is
// taken, so a file of the user's is never replaced; removed when the value
// goes, whatever happened. Failures are Gateway "Failed to write file:
// {error}".

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace tarsk::app {

class DownloadFile {
 public:
  static core::Result<DownloadFile> create(const std::filesystem::path& folder,
                                           const std::string& name);
  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Flushes the content to disk and closes the file (it stays until the
  // value goes).
  core::Result<void> finish();

 private:
  DownloadFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void close();

  int fd_;
  std::filesystem::path path_;
};

}  // namespace tarsk::app
