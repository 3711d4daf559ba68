#pragma once

// Inline images in streamed replies. A model may write an image inline as a
// base64 data URI; while the reply streams in, in chunks of any size,
// `InlineMediaStreamCapture` cuts each URI out of the text, decodes its
// payload straight into a staging file as the chunks arrive (image data never
// accumulates in memory: at most three undecoded characters wait), and puts
// a pending placeholder ("tarsk-inline://pending/" and an id) in the text to
// store and a marker in the text to show. When the reply ends normally the
// staged images are stored by persist_staged_inline_media
// (core/repo/media/inline_media_persistence.hpp); when it fails, the stored
// text goes through mark_failed_pending_media and the staged images are
// dropped, which deletes their files.
//
// `InlineImageRedactor` is the display-only filter: it replaces each inline
// image URI with "[图片接收中]" and keeps nothing.
//
// The three markers are part of stored and shown text, byte for byte.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarsk::core {

// An image is being received (display text; the redactor's output).
inline constexpr std::string_view kImageReceivingMarker = "[图片接收中]";
// Image data inside code was left out (both texts of the capture).
inline constexpr std::string_view kImageDataOmittedMarker = "[图片数据已省略]";
// A pending image never became a stored file (stored content).
inline constexpr std::string_view kImageReceiveFailedMarker = "[图片接收失败]";

// The longest text held back between chunks outside a data URI, and the
// longest header ("png;base64" and the like) waited for.
inline constexpr std::size_t kMaxHeldBackBytes = 10;
inline constexpr std::size_t kMaxInlineImageHeaderBytes = 32;

// The folder staging files go to: private to the current user, so that no
// other local user can read the images of a reply or take the name first.
// "$XDG_RUNTIME_DIR/tarsk-inline-media" when that variable holds an absolute
// path, else "tarsk-inline-media-{uid}" in the system temporary folder.
std::filesystem::path default_inline_media_staging_dir();

// Creates the staging folder (with missing parents) as a 0700 folder, or
// checks the one that is there: it must be a real folder (not a link) owned
// by the current user; its mode is then narrowed to 0700. Io errors.
Result<void> ensure_private_staging_dir(const std::filesystem::path& dir);

// One completed image in a staging file. It owns the file: dropping the
// record deletes the file (errors ignored). Move-only.
struct StagedInlineImage {
  std::string pending_url;             // "tarsk-inline://pending/" + id, as in the stored text
  std::string mime_type;               // "image/png", "image/jpeg", "image/webp" or "image/gif"
  std::filesystem::path staging_path;  // complete, synced and closed
  std::uint64_t size_bytes = 0;        // decoded bytes in the file

  StagedInlineImage() = default;
  StagedInlineImage(std::string pending_url, std::string mime_type,
                    std::filesystem::path staging_path, std::uint64_t size_bytes);
  StagedInlineImage(StagedInlineImage&& other) noexcept;
  StagedInlineImage& operator=(StagedInlineImage&& other) noexcept;
  StagedInlineImage(const StagedInlineImage&) = delete;
  StagedInlineImage& operator=(const StagedInlineImage&) = delete;
  ~StagedInlineImage();
};

// The result of one push or finish: text to append to the stored content
// and text to send to the interface.
struct StreamCaptureOutput {
  std::string content_text;
  std::string display_text;
  bool operator==(const StreamCaptureOutput&) const = default;
};

// Follows Markdown code in text passed through it byte by byte: runs of
// backticks or tildes open and close fenced blocks (three or more, anywhere
// in a line) and inline spans (backticks: closed by a run of exactly the
// same length).
class MarkdownCodeTracker {
 public:
  void feed(std::string_view text);
  // Ends the current run, as a byte that is neither backtick nor tilde does.
  void close_run();
  bool in_code() const { return in_fence_ || in_inline_; }

 private:
  void on_byte(char c);

  bool in_fence_ = false;
  char fence_char_ = 0;
  std::size_t fence_len_ = 0;
  bool in_inline_ = false;
  std::size_t inline_len_ = 0;
  bool run_active_ = false;
  char run_char_ = 0;
  std::size_t run_len_ = 0;
};

// The per-reply stream filter. Not thread-safe: one reply, one thread at a
// time. Dropping a capture deletes its partial staging file and the files of
// the images it still holds.
class InlineMediaStreamCapture {
 public:
  enum class State { Text, Header, Payload, SkipHeader, SkipPayload, Failed };

  // Stages into default_inline_media_staging_dir().
  InlineMediaStreamCapture();
  // Stages into `staging_dir`, created (privately) only when a file is needed.
  explicit InlineMediaStreamCapture(std::filesystem::path staging_dir);
  InlineMediaStreamCapture(const InlineMediaStreamCapture&) = delete;
  InlineMediaStreamCapture& operator=(const InlineMediaStreamCapture&) = delete;
  ~InlineMediaStreamCapture();

  State state() const { return state_; }
  const std::filesystem::path& staging_dir() const { return staging_dir_; }
  // The images completed so far, in completion order.
  const std::vector<StagedInlineImage>& staged() const { return staged_; }
  // Hands the staged images over (the capture keeps none).
  std::vector<StagedInlineImage> take_staged();

  // Whether an image URI is being received (its header or payload, or one
  // being skipped inside code).
  bool image_in_progress() const { return state_ != State::Text && state_ != State::Failed; }
  // The plain text held back because it could start a URI; empty while an
  // image is in progress.
  std::string_view held_text() const {
    return state_ == State::Text ? std::string_view(pending_) : std::string_view();
  }
  // Drops that held-back text (when the caller wrote its own version of
  // it); nothing while an image is in progress.
  void clear_held_text() {
    if (state_ == State::Text) pending_.clear();
  }

  // One chunk of reply text. Refusals of the data fail the capture for good
  // (Validation with the rule's text; every later call answers "Inline media
  // capture is already failed"), and delete every staging file it made.
  // Creating the staging folder or file returns its Io error.
  friend Result<StreamCaptureOutput> stream_inline_image_to_staging(
      InlineMediaStreamCapture& capture, std::string_view chunk);
  // After the last chunk: the held-back tail, or the last image staged.
  // "Inline image data URI ended before its payload" when the stream stopped
  // in a header; "Inline image data URI has an invalid payload" /
  // "... payload has an invalid size" when it stopped in a payload that
  // cannot be completed.
  friend Result<StreamCaptureOutput> finish_inline_image_staging(InlineMediaStreamCapture& capture);

 private:
  struct Payload;

  Result<void> step_text(std::string_view& rest, StreamCaptureOutput& out, bool& stop);
  Result<void> step_header(std::string_view& rest, bool& stop);
  Result<void> step_payload(std::string_view& rest, bool& stop);
  void step_skip_header(std::string_view& rest, bool& stop);
  void step_skip_payload(std::string_view& rest, bool& stop);
  Result<void> append_base64_payload(std::string_view run);
  Result<void> complete_payload();
  CoreError fail(std::string text);
  void drop_payload();

  std::filesystem::path staging_dir_;
  MarkdownCodeTracker code_tracker_;
  std::string pending_;
  std::vector<StagedInlineImage> staged_;
  State state_ = State::Text;
  // Header: the pending URL and the header text so far.
  std::string pending_url_;
  std::string header_;
  // Payload: the open staging file and its decoding state.
  std::unique_ptr<Payload> payload_;
};

Result<StreamCaptureOutput> stream_inline_image_to_staging(InlineMediaStreamCapture& capture,
                                                           std::string_view chunk);
Result<StreamCaptureOutput> finish_inline_image_staging(InlineMediaStreamCapture& capture);

// Every pending placeholder ("tarsk-inline://pending/" and one or more of
// A-Z a-z 0-9 _ -) replaced by "[图片接收失败]"; a bare prefix stays.
std::string mark_failed_pending_media(std::string_view text);

// The length (0 to 10) of the longest tail of the text, at most 10 bytes,
// that equals the start of "data:image/" in any ASCII case; a 1-byte tail
// counts only when it is 'd' or 'D'.
std::size_t data_image_prefix_tail_len(std::string_view text);

// The display-only filter, chunk by chunk: each URI from "data:image/" up to
// the next '"', '\'', ')' or '>' (which stays) becomes "[图片接收中]".
class InlineImageRedactor {
 public:
  // The text to show for this chunk; none when there is nothing to show yet.
  std::optional<std::string> push(std::string_view chunk);
  // The end of the text: the held-back tail, or nothing when it ended inside
  // a URI (the rest of the URI is dropped).
  std::string finish();

 private:
  std::string pending_;
  bool in_uri_ = false;
};

// The one-shot form: a new redactor, one push of the whole text, the end.
std::string redact_inline_image_data(std::string_view text);

}  // namespace tarsk::core
