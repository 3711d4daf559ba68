#pragma once

// Streaming downloads of large files to disk, shared by the model and the
// ONNX Runtime installations: a GET with the user agent "Tarsk/1.0", the
// system's proxy settings, up to 10 redirects and no overall time limit; the
// body goes to a partial file chunk by chunk and is never held whole.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/engine.hpp"

namespace tarsk::core {

struct OpenedDownload {
  base::http::ResponseStream stream;
  // The announced length, when the response states one exactly.
  std::optional<std::uint64_t> content_length;
};

struct DownloadOpenError {
  enum class Kind { Transport, Status };
  Kind kind;
  // Transport: the transport's text; Status: "404 Not Found".
  std::string text;
};

std::expected<OpenedDownload, DownloadOpenError> open_download(const std::string& url);

enum class BodyEnd { Complete, Cancelled, ReadFailed, WriteFailed };
struct BodyOutcome {
  BodyEnd end = BodyEnd::Complete;
  std::string error;  // ReadFailed: the transport's text; WriteFailed: the sink's
};

// Hands each body chunk to `sink` in order. When `cancel` is given it is
// read as each chunk arrives, before the chunk is handed on, and while a
// slow server keeps the next chunk waiting.
BodyOutcome stream_body(
    base::http::ResponseStream& stream, const std::atomic<bool>* cancel,
    const std::function<std::expected<void, std::string>(std::string_view)>& sink);

// A file created empty (replacing an earlier one) and written in order.
// Errors are the system's message.
class PartialFile {
 public:
  PartialFile() = default;
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  std::expected<void, std::string> create(const std::filesystem::path& path);
  std::expected<void, std::string> write(std::string_view bytes);
  // Flushes to disk and closes; idempotent.
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

}  // namespace tarsk::core
