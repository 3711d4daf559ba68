/*
 * Opens an HTTP download, passes its body on chunk by chunk and writes bytes to a file on disk. A
 * caller first gets the stream from open_download, which returns only after a 2xx head, then lets
 * stream_body drive it until the end, a cancel or an error. The sink it passes in can write to a
 * PartialFile, which must be created first and closed explicitly if flush errors matter.
 */
#include "core/embedding/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include "base/http/status.hpp"
#include "core/error.hpp"

namespace tarsk::core {
namespace {

namespace http = base::http;

std::string system_message(int err) {
  return CoreError(std::error_code(err, std::system_category())).message();
}

}  // namespace

std::expected<OpenedDownload, DownloadOpenError> open_download(const std::string& url) {
  http::HttpRequest request;
  request.url = url;
  request.headers.push_back({"User-Agent", "Tarsk/1.0"});
  request.proxy = http::ProxySettings::system();
  request.max_redirects = 10;
  auto stream = http::open_stream(std::move(request));
  if (!stream) {
    return std::unexpected(
        DownloadOpenError{DownloadOpenError::Kind::Transport, stream.error().message});
  }
  // An opened stream has no answer yet; a failure while waiting for the head is still a transport
  // error.
  auto head = stream->wait_head();
  if (head.kind != http::HeadWait::Kind::Head) {
    return std::unexpected(
        DownloadOpenError{DownloadOpenError::Kind::Transport, head.error.message});
  }
  if (head.head.status < 200 || head.head.status > 299) {
    return std::unexpected(DownloadOpenError{DownloadOpenError::Kind::Status,
                                             http::http_status_text(head.head.status)});
  }
  OpenedDownload out{std::move(*stream), std::nullopt};
  if (auto length = head.head.header("Content-Length")) {
    std::uint64_t value = 0;
    const auto* end = length->data() + length->size();
    // The whole text has to be a number that fits: "5000" is taken, while "5000, 5000" stops at
    // the comma and leaves the length unset.
    if (auto [ptr, ec] = std::from_chars(length->data(), end, value);
        ec == std::errc() && ptr == end) {
      out.content_length = value;
    }
  }
  return out;
}

BodyOutcome stream_body(
    http::ResponseStream& stream, const std::atomic<bool>* cancel,
    const std::function<std::expected<void, std::string>(std::string_view)>& sink) {
  for (;;) {
    // Short waits, so that a cancel is seen while a slow server keeps us waiting.
    const auto deadline =
        cancel != nullptr ? http::Clock::now() + std::chrono::milliseconds(200) : http::kNoDeadline;
    http::StreamItem item = stream.next(deadline);
    switch (item.kind) {
      case http::StreamItem::Kind::TimedOut:
        if (cancel != nullptr && cancel->load()) return {BodyEnd::Cancelled, {}};
        continue;
      case http::StreamItem::Kind::End:
        // The flag is not read here, so a cancel raised after the last chunk still ends as
        // Complete.
        return {BodyEnd::Complete, {}};
      case http::StreamItem::Kind::Error:
        return {BodyEnd::ReadFailed, item.error.message};
      case http::StreamItem::Kind::Data:
        if (cancel != nullptr && cancel->load()) return {BodyEnd::Cancelled, {}};
        if (auto written = sink(item.data); !written)
          return {BodyEnd::WriteFailed, written.error()};
        continue;
    }
  }
}

// Any error is dropped here, so callers that need it call close themselves.
PartialFile::~PartialFile() { (void)close(); }

std::expected<void, std::string> PartialFile::create(const std::filesystem::path& path) {
  (void)close();
  // The descriptor is not inherited by programs the process starts.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return std::unexpected(system_message(errno));
  return {};
}

std::expected<void, std::string> PartialFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take fewer bytes than offered: if 600 of 1000 are written, the loop goes on
    // with the remaining 400. A signal before any byte is written only causes a retry.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_message(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> PartialFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the system calls, so a second close does nothing even after a failure and
  // cannot hit a descriptor number that has been reused.
  fd_ = -1;
  const bool synced = ::fsync(fd) == 0;
  // Saved because closing may overwrite errno; a flush error takes precedence over a close error.
  const int sync_error = errno;
  if (::close(fd) != 0 && synced) return std::unexpected(system_message(errno));
  if (!synced) return std::unexpected(system_message(sync_error));
  return {};
}

}  // namespace tarsk::core
