/*
 * Turns a streamed reply into text without image data, plus staging files that hold the decoded
 * images. Each chunk, joined to the held-back tail of the one before, runs through a state
 * machine: plain text, then header and payload for an image to keep, or two skip states for one
 * inside Markdown code. The steps share the view `rest` and consume it from the front until one
 * sets `stop`; a refusal of the data goes through `fail`, which ends the capture for good. The
 * finish function must follow the last chunk, because it releases the held text or completes an
 * image that ran to the end. The redactor and the pending-URL rewriter are separate text filters
 * that use no capture.
 */
#include "core/inline_media_stream.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/inline_media.hpp"

namespace tarsk::core {
namespace {

constexpr std::string_view kAlreadyFailed = "Inline media capture is already failed";
// Decoded bytes are gathered this far before they go to the staging file.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

// Reads errno, so it has to be called right after the failed system call, before another call can
// overwrite the value.
std::error_code last_stream_error() { return {errno, std::system_category()}; }

// '=' counts as payload here so that padding stays inside the run; whether it stands in a legal
// place is judged later, group by group.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

std::size_t leading_base64_chars(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_base64_char(text[n])) ++n;
  return n;
}

// Symbol values of the standard alphabet; -1 for every other byte ('='
// included).
constexpr std::array<std::int8_t, 256> kSymbolValues = [] {
  // Built at compile time. Filling with -1 first means that a lookup by unsigned byte value needs
  // no range check and that a negative result is enough to refuse a symbol.
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

// Decodes one group of four symbols strictly (canonical padding, unused bits
// zero) into `out`; returns the byte count (1 to 3), or 0 when it does not
// decode.
std::size_t decode_group(const char* g, std::uint8_t* out) {
  // The cast to unsigned char keeps bytes above 127 from becoming negative indexes where char is
  // signed.
  auto value = [](char c) { return kSymbolValues[static_cast<unsigned char>(c)]; };
  const int a = value(g[0]);
  const int b = value(g[1]);
  if (a < 0 || b < 0) return 0;
  // Six bits of `a` and the top two of `b` make the first byte. "TWFu" has the values 19, 22, 5
  // and 46 and gives 77, 97 and 110, which is "Man".
  out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
  if (g[2] == '=') {
    // With two padding characters only the first byte exists, so the low four bits of `b` must be
    // zero. "TQ==" passes (Q is 16), while "TR==" is refused (R is 17, which leaves 1).
    if (g[3] != '=' || (b & 0x0f) != 0) return 0;
    return 1;
  }
  const int c = value(g[2]);
  if (c < 0) return 0;
  out[1] = static_cast<std::uint8_t>(((b & 0x0f) << 4) | (c >> 2));
  if (g[3] == '=') {
    // One padding character leaves two bytes, so the low two bits of `c` carry no data and must be
    // zero.
    if ((c & 0x03) != 0) return 0;
    return 2;
  }
  const int d = value(g[3]);
  if (d < 0) return 0;
  out[2] = static_cast<std::uint8_t>(((c & 0x03) << 6) | d);
  return 3;
}

// Asked only about groups that decode_group accepted, where '=' can stand only in the third and
// fourth place.
bool has_padding(const char* g) { return g[0] == '=' || g[1] == '=' || g[2] == '=' || g[3] == '='; }

// The MIME type of a header ("png;base64" and so on, any ASCII case).
std::optional<std::string_view> mime_of_header(std::string_view header) {
  // The whole header has to match one of these forms, so an extra parameter between the type and
  // "base64" makes it unsupported. The returned view points into this static table and stays valid
  // after the header text is cleared.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kHeaders{{
      {"png;base64", "image/png"},
      {"jpeg;base64", "image/jpeg"},
      {"webp;base64", "image/webp"},
      {"gif;base64", "image/gif"},
  }};
  for (const auto& [form, mime] : kHeaders) {
    if (base::unicode::equals_ignoring_ascii_case(header, form)) return mime;
  }
  return std::nullopt;
}

// These characters show that a URI inside code is over before its comma came: closing quotes and
// brackets, code marks and white space. Backtick and tilde are included so that the code tracker
// still gets to see the run that closes the code.
bool ends_skipped_header(char32_t c) {
  return c == U'"' || c == U'\'' || c == U')' || c == U'>' || c == U'`' || c == U'~' ||
         base::unicode::is_white_space(c);
}

bool is_pending_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

// ---- Staging folder ---------------------------------------------------------

std::filesystem::path default_inline_media_staging_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
    std::filesystem::path dir(runtime);
    // A relative value is ignored, since the folder would then depend on the working directory.
    if (dir.is_absolute()) return dir / "tarsk-inline-media";
  }
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  // The effective user id in the name keeps users who share the temporary folder from colliding on
  // one staging folder.
  return temp / fmt::format("tarsk-inline-media-{}", static_cast<unsigned long>(::geteuid()));
}

Result<void> ensure_private_staging_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(CoreError(ec));
  // An existing entry is not an error yet; the checks below decide whether it can be used. The
  // mode is passed to mkdir itself, so a new folder is never open to other users, not even
  // briefly.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(CoreError(last_stream_error()));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the folder test below even when it
  // points to a folder of this user.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(CoreError(last_stream_error()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(CoreError::io(fmt::format(
        "Inline media staging folder {} is not a private folder of this user", dir.string())));
  }
  // Any group or other permission bit triggers the change: 0755 & 077 is 055, so such a folder is
  // narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(CoreError(last_stream_error()));
  }
  return {};
}

// ---- Staged images ----------------------------------------------------------

StagedInlineImage::StagedInlineImage(std::string pending_url, std::string mime_type,
                                     std::filesystem::path staging_path, std::uint64_t size_bytes)
    : pending_url(std::move(pending_url)),
      mime_type(std::move(mime_type)),
      staging_path(std::move(staging_path)),
      size_bytes(size_bytes) {}

// The path of `other` is cleared explicitly because a moved-from path has no specified value. If
// it kept the old one, its destructor would delete the file that this record now owns. Being
// noexcept lets a growing vector move its records.
StagedInlineImage::StagedInlineImage(StagedInlineImage&& other) noexcept
    : pending_url(std::move(other.pending_url)),
      mime_type(std::move(other.mime_type)),
      staging_path(std::move(other.staging_path)),
      size_bytes(other.size_bytes) {
  other.staging_path.clear();
}

StagedInlineImage& StagedInlineImage::operator=(StagedInlineImage&& other) noexcept {
  if (this != &other) {
    // The file held so far is deleted before its path is overwritten, since no other record would
    // delete it afterwards. The self-assignment test keeps this from destroying the record's own
    // file.
    if (!staging_path.empty()) remove_quietly(staging_path);
    pending_url = std::move(other.pending_url);
    mime_type = std::move(other.mime_type);
    staging_path = std::move(other.staging_path);
    size_bytes = other.size_bytes;
    other.staging_path.clear();
  }
  return *this;
}

StagedInlineImage::~StagedInlineImage() {
  if (!staging_path.empty()) remove_quietly(staging_path);
}

// ---- Code tracking ----------------------------------------------------------

void MarkdownCodeTracker::feed(std::string_view text) {
  // A run survives the end of a call: "``" at the end of one chunk and "`" at the start of the
  // next count as one run of three. While a run is active each byte has to reach on_byte, as the
  // first different one closes it.
  std::size_t i = 0;
  while (i < text.size()) {
    if (!run_active_) {
      // Bytes other than backticks and tildes change nothing without a run.
      i = text.find_first_of("`~", i);
      if (i == std::string_view::npos) return;
    }
    on_byte(text[i]);
    ++i;
  }
}

void MarkdownCodeTracker::on_byte(char c) {
  if (c == '`' || c == '~') {
    if (run_active_ && c == run_char_) {
      ++run_len_;
    } else {
      // A switch from one mark to the other ends the first run, so "```~~~" is two runs of three
      // and not one of six.
      close_run();
      run_active_ = true;
      run_char_ = c;
      run_len_ = 1;
    }
  } else {
    close_run();
  }
}

// A run takes effect only here, once its full length is known; until then in_code() still gives
// the state before the run.
void MarkdownCodeTracker::close_run() {
  if (!run_active_) return;
  const char c = run_char_;
  const std::size_t length = run_len_;
  run_active_ = false;
  run_char_ = 0;
  run_len_ = 0;
  // The order matters: inside a fence, only a run of the same mark that is at least as long as the
  // opening one has an effect, and inside an inline span only an equally long backtick run. A
  // fence opened by "```" is closed by "````" but not by "``"; a span opened by "``" is not closed
  // by "```". One or two tildes outside code open nothing.
  if (in_fence_) {
    if (c == fence_char_ && length >= fence_len_) in_fence_ = false;
  } else if (in_inline_) {
    if (c == '`' && length == inline_len_) in_inline_ = false;
  } else if (length >= 3) {
    in_fence_ = true;
    fence_char_ = c;
    fence_len_ = length;
  } else if (c == '`') {
    in_inline_ = true;
    inline_len_ = length;
  }
}

// ---- Capture ----------------------------------------------------------------

struct InlineMediaStreamCapture::Payload {
  // Moved in from the capture's `pending_url_`; it is the same URL that already went into the
  // stored text, which is how the staged image is matched to its placeholder.
  std::string pending_url;
  std::string mime_type;
  std::filesystem::path path;
  int fd = -1;
  // Up to three symbols left over from a chunk that ended inside a group of four; `quartet_len`
  // says how many are valid.
  std::array<char, 4> quartet{};
  std::size_t quartet_len = 0;
  // Counts decoded bytes including those still in `buffer`, so it can be ahead of the file until
  // the last flush.
  std::uint64_t decoded = 0;
  // Set once a padded group was decoded; after that any further payload character is refused.
  bool padded = false;
  std::vector<std::uint8_t> buffer;

  // Closes the descriptor but leaves the file in place. Deleting it is up to drop_payload, or to
  // the staged record after completion.
  ~Payload() {
    if (fd >= 0) ::close(fd);
  }

  // Writes the gathered bytes to the file.
  Result<void> flush_buffer() {
    // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `done`. The buffer is cleared only after all of it is written and keeps its capacity
    // for the next round.
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(CoreError(last_stream_error()));
      }
      done += static_cast<std::size_t>(n);
    }
    buffer.clear();
    return {};
  }
};

InlineMediaStreamCapture::InlineMediaStreamCapture()
    : InlineMediaStreamCapture(default_inline_media_staging_dir()) {}

InlineMediaStreamCapture::InlineMediaStreamCapture(std::filesystem::path staging_dir)
    : staging_dir_(std::move(staging_dir)) {}

InlineMediaStreamCapture::~InlineMediaStreamCapture() { drop_payload(); }

std::vector<StagedInlineImage> InlineMediaStreamCapture::take_staged() {
  return std::exchange(staged_, {});
}

// Abandons the image being received, file included. It does nothing without an open payload, so
// the destructor and `fail` can call it in any state.
void InlineMediaStreamCapture::drop_payload() {
  if (!payload_) return;
  ::close(std::exchange(payload_->fd, -1));
  remove_quietly(payload_->path);
  payload_.reset();
}

// The one way into the Failed state. Clearing `staged_` destroys its records and with them their
// files; images already handed over by take_staged are not touched. `rest` may point into
// `pending_`, so callers must not use it after this call.
CoreError InlineMediaStreamCapture::fail(std::string text) {
  drop_payload();
  pending_.clear();
  header_.clear();
  staged_.clear();
  state_ = State::Failed;
  return CoreError::validation(std::move(text));
}

Result<void> InlineMediaStreamCapture::step_text(std::string_view& rest, StreamCaptureOutput& out,
                                                 bool& stop) {
  const auto at = find_data_image_start(rest);
  if (!at) {
    // The end of the text could be the start of a URI cut by the chunk border. For "see dat" the
    // tail is 3 bytes, so "see " passes and "dat" waits. The tail is not fed to the tracker now,
    // because it comes back in front of the next chunk and would be counted twice.
    const std::size_t keep = rest.size() - data_image_prefix_tail_len(rest);
    const std::string_view passed = rest.substr(0, keep);
    out.content_text.append(passed);
    out.display_text.append(passed);
    code_tracker_.feed(passed);
    rest.remove_prefix(keep);
    stop = true;
    return {};
  }
  const std::string_view passed = rest.substr(0, *at);
  out.content_text.append(passed);
  out.display_text.append(passed);
  code_tracker_.feed(passed);
  rest.remove_prefix(*at + kDataImagePrefix.size());
  // A run of marks directly before the URI, as in "`data:image/", has not taken effect yet. Ending
  // it here makes in_code() right for the URI itself.
  code_tracker_.close_run();
  if (code_tracker_.in_code()) {
    out.content_text.append(kImageDataOmittedMarker);
    out.display_text.append(kImageDataOmittedMarker);
    state_ = State::SkipHeader;
    return {};
  }
  // The placeholder goes into the stored text before the image is known to be valid; the same URL
  // is kept here until the header is complete and then passes to the payload.
  pending_url_ = std::string(kPendingMediaUrlPrefix) + new_uuid();
  out.content_text.append(pending_url_);
  out.display_text.append(kImageReceivingMarker);
  header_.clear();
  state_ = State::Header;
  return {};
}

Result<void> InlineMediaStreamCapture::step_header(std::string_view& rest, bool& stop) {
  const std::size_t comma = rest.find(',');
  // The same bound whether or not the comma came in this chunk.
  if (header_.size() + std::min(comma, rest.size()) > kMaxInlineImageHeaderBytes) {
    return std::unexpected(fail("Inline image data URI header is too long"));
  }
  if (comma == std::string_view::npos) {
    header_.append(rest);
    rest = {};
    stop = true;
    return {};
  }
  header_.append(rest.substr(0, comma));
  rest.remove_prefix(comma + 1);
  // The header is judged before anything is created on disk, so an unsupported type leaves no
  // folder or file behind.
  const auto mime = mime_of_header(header_);
  if (!mime) return std::unexpected(fail("Unsupported inline image data URI header"));

  TRY(ensure_private_staging_dir(staging_dir_));
  // Kept in a local until the file is open, so a failed open never leaves `payload_` set without a
  // valid descriptor.
  auto payload = std::make_unique<Payload>();
  payload->path = staging_dir_ / ("." + new_uuid() + ".migrating");
  // O_EXCL and O_NOFOLLOW insist on a new file: an existing name or a link makes the open fail
  // instead of being written through. 0600 keeps the file to this user, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  payload->fd =
      ::open(payload->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (payload->fd < 0) return std::unexpected(CoreError(last_stream_error()));
  payload->pending_url = std::exchange(pending_url_, {});
  payload->mime_type = std::string(*mime);
  payload->buffer.reserve(kWriteBufferBytes);
  header_.clear();
  payload_ = std::move(payload);
  state_ = State::Payload;
  return {};
}

// Errors are only returned from here; both callers pass them to `fail`, which removes the file.
// `run` must hold nothing but characters accepted by is_base64_char.
Result<void> InlineMediaStreamCapture::append_base64_payload(std::string_view run) {
  Payload& p = *payload_;
  if (p.padded && !run.empty()) {
    return std::unexpected(
        CoreError::validation("Inline image base64 data continues after padding"));
  }
  // Whole groups available from the carried symbols and this run together. With 3 carried and 6
  // new there are 9 / 4 = 2 groups: the first takes 1 new symbol, the second 4, and the last one
  // is carried on.
  const std::size_t groups = (p.quartet_len + run.size()) / 4;
  std::size_t used = 0;  // characters of `run` consumed
  for (std::size_t g = 0; g < groups; ++g) {
    const char* symbols;
    if (p.quartet_len > 0) {
      while (p.quartet_len < 4) p.quartet[p.quartet_len++] = run[used++];
      symbols = p.quartet.data();
      // Only the count is reset; `symbols` still reads the four characters in the array, which are
      // not overwritten before the loop is over.
      p.quartet_len = 0;
    } else {
      symbols = run.data() + used;
      used += 4;
    }
    // A group that does not decode is refused first, wherever the chunk
    // ends, so that the error does not depend on how the reply was cut.
    std::uint8_t bytes[3];
    const std::size_t n = decode_group(symbols, bytes);
    if (n == 0) {
      return std::unexpected(CoreError::validation("Inline image base64 payload is invalid"));
    }
    const bool padding = has_padding(symbols);
    // Padding may end only the last whole group of the run. Groups in later chunks are caught by
    // `padded` at the top.
    if (padding && g + 1 != groups) {
      return std::unexpected(CoreError::validation("Inline image base64 padding is not terminal"));
    }
    p.buffer.insert(p.buffer.end(), bytes, bytes + n);
    if (p.buffer.size() >= kWriteBufferBytes) TRY(p.flush_buffer());
    if (p.decoded > std::numeric_limits<std::uint64_t>::max() - n) {
      return std::unexpected(CoreError::validation("Inline image decoded size overflow"));
    }
    p.decoded += n;
    // Checked after each group, so an oversized image is stopped while it arrives and the file
    // never grows far past the limit.
    if (p.decoded > MAX_INLINE_IMAGE_BYTES) {
      return std::unexpected(CoreError::validation("Inline image exceeds the 32 MiB limit"));
    }
    if (padding) p.padded = true;
  }
  // Characters after a padded group are refused now, as they would be in
  // the next chunk, not judged later as a payload of invalid length.
  if (p.padded && used < run.size()) {
    return std::unexpected(
        CoreError::validation("Inline image base64 data continues after padding"));
  }
  while (used < run.size()) p.quartet[p.quartet_len++] = run[used++];
  return {};
}

Result<void> InlineMediaStreamCapture::complete_payload() {
  Payload& p = *payload_;
  // The order is flush, sync, close, then record: a staged image promises a complete file, so it
  // must not be listed before its bytes were accepted. Any failure up to the sync fails the whole
  // capture.
  auto flushed = p.flush_buffer();
  if (!flushed) {
    return std::unexpected(
        fail("Failed to flush inline image staging file: " + flushed.error().message()));
  }
  if (::fsync(p.fd) != 0) {
    return std::unexpected(fail("Failed to flush inline image staging file: " +
                                CoreError(last_stream_error()).message()));
  }
  ::close(std::exchange(p.fd, -1));
  // The path is copied while the URL and type are moved. From here the record owns the file, and
  // the reset below frees the payload without deleting it; `p` must not be used after that.
  staged_.emplace_back(std::move(p.pending_url), std::move(p.mime_type), p.path, p.decoded);
  payload_.reset();
  state_ = State::Text;
  return {};
}

Result<void> InlineMediaStreamCapture::step_payload(std::string_view& rest, bool& stop) {
  const std::size_t n = leading_base64_chars(rest);
  if (n > 0) {
    if (auto appended = append_base64_payload(rest.substr(0, n)); !appended) {
      return std::unexpected(fail(appended.error().display()));
    }
    rest.remove_prefix(n);
  }
  // The end of the chunk is not the end of the payload, as more symbols may follow. Only a
  // character outside base64 ends it, and that character stays in `rest` to be handled as plain
  // text.
  if (rest.empty()) {
    stop = true;
    return {};
  }
  if (payload_->decoded == 0)
    return std::unexpected(fail("Inline image data URI has an empty payload"));
  // One to three symbols without a full group cannot be decoded; unpadded base64 is therefore
  // refused.
  if (payload_->quartet_len != 0) {
    return std::unexpected(fail("Inline image base64 payload has an invalid length"));
  }
  return complete_payload();
}

void InlineMediaStreamCapture::step_skip_header(std::string_view& rest, bool& stop) {
  // Whichever comes first, however the reply is cut: the comma before the
  // payload, or a character that ends the header.
  for (std::size_t i = 0; i < rest.size();) {
    if (rest[i] == ',') {
      rest.remove_prefix(i + 1);
      state_ = State::SkipPayload;
      return;
    }
    const base::unicode::Decoded c = base::unicode::decode_utf8(rest, i);
    if (c.valid() && ends_skipped_header(c.code_point)) {
      // The ending character itself is left in `rest`, so a closing quote or backtick reaches the
      // text and the code tracker.
      rest.remove_prefix(i);
      state_ = State::Text;
      return;
    }
    i += c.length;
  }
  rest = {};
  stop = true;
}

void InlineMediaStreamCapture::step_skip_payload(std::string_view& rest, bool& stop) {
  // The payload is dropped without decoding, so nothing about it can fail; the first other
  // character returns to plain text.
  rest.remove_prefix(leading_base64_chars(rest));
  if (rest.empty()) {
    stop = true;
  } else {
    state_ = State::Text;
  }
}

Result<StreamCaptureOutput> stream_inline_image_to_staging(InlineMediaStreamCapture& capture,
                                                           std::string_view chunk) {
  using State = InlineMediaStreamCapture::State;
  if (capture.state_ == State::Failed) {
    return std::unexpected(CoreError::validation(std::string(kAlreadyFailed)));
  }
  std::string_view rest = chunk;
  // Only the Text state leaves something held back. The chunk is joined to it so that a prefix cut
  // in two is found; with nothing held, the chunk is read in place without a copy.
  if (!capture.pending_.empty()) {
    capture.pending_.append(chunk);
    rest = capture.pending_;
  }
  StreamCaptureOutput out;
  bool stop = false;
  // Each step either sets `stop`, changes the state or returns an error, so the loop ends; one
  // chunk may hold several images and the text between them.
  while (!stop) {
    switch (capture.state_) {
      case State::Text:
        TRY(capture.step_text(rest, out, stop));
        break;
      case State::Header:
        TRY(capture.step_header(rest, stop));
        break;
      case State::Payload:
        TRY(capture.step_payload(rest, stop));
        break;
      case State::SkipHeader:
        capture.step_skip_header(rest, stop);
        break;
      case State::SkipPayload:
        capture.step_skip_payload(rest, stop);
        break;
      case State::Failed:
        return std::unexpected(CoreError::validation(std::string(kAlreadyFailed)));
    }
  }
  // Assigning the view straight to the string it may point into would read from storage that is
  // being changed, so a copy is made first.
  std::string left(rest);  // `rest` may point into `pending_`
  capture.pending_ = std::move(left);
  return out;
}

Result<StreamCaptureOutput> finish_inline_image_staging(InlineMediaStreamCapture& capture) {
  using State = InlineMediaStreamCapture::State;
  StreamCaptureOutput out;
  switch (capture.state_) {
    case State::Text:
      // No further chunk can complete a prefix, so the held tail is ordinary text and goes to both
      // outputs.
      capture.code_tracker_.feed(capture.pending_);
      out.content_text = capture.pending_;
      out.display_text = std::exchange(capture.pending_, {});
      return out;
    case State::Header:
      return std::unexpected(capture.fail("Inline image data URI ended before its payload"));
    case State::Payload: {
      const std::string held = std::exchange(capture.pending_, {});
      if (leading_base64_chars(held) != held.size()) {
        return std::unexpected(capture.fail("Inline image data URI has an invalid payload"));
      }
      if (auto appended = capture.append_base64_payload(held); !appended) {
        return std::unexpected(capture.fail(appended.error().display()));
      }
      // The end of the reply may stand in for the character that normally ends a payload, so a URI
      // at the very end is still staged, provided it holds data and no group is incomplete.
      if (capture.payload_->decoded == 0 || capture.payload_->quartet_len != 0) {
        return std::unexpected(capture.fail("Inline image data URI payload has an invalid size"));
      }
      TRY(capture.complete_payload());
      return out;
    }
    case State::SkipHeader:
    case State::SkipPayload:
      // An image skipped inside code has already left its marker in the text, so ending in the
      // middle of it is not an error.
      capture.pending_.clear();
      capture.state_ = State::Text;
      return out;
    case State::Failed:
      break;
  }
  return std::unexpected(CoreError::validation(std::string(kAlreadyFailed)));
}

// ---- Text helpers -----------------------------------------------------------

std::string mark_failed_pending_media(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(kPendingMediaUrlPrefix, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    std::size_t end = at + kPendingMediaUrlPrefix.size();
    const std::size_t id_start = end;
    while (end < text.size() && is_pending_id_char(text[end])) ++end;
    if (end > id_start) {
      out.append(kImageReceiveFailedMarker);
    } else {
      out.append(kPendingMediaUrlPrefix);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::size_t data_image_prefix_tail_len(std::string_view text) {
  // Longest first, so the first match is the answer. Ten bytes are enough because "data:image/"
  // has eleven: a tail that matched in full would already have been found as a URI start.
  for (std::size_t length = std::min(kMaxHeldBackBytes, text.size()); length >= 2; --length) {
    if (base::unicode::equals_ignoring_ascii_case(text.substr(text.size() - length),
                                                  kDataImagePrefix.substr(0, length))) {
      return length;
    }
  }
  return !text.empty() && (text.back() == 'd' || text.back() == 'D') ? 1 : 0;
}

// ---- Redactor ---------------------------------------------------------------

std::optional<std::string> InlineImageRedactor::push(std::string_view chunk) {
  // `pending_` holds the tail from the last call plus this chunk. Both ways out of the loop reset
  // it, either to nothing inside a URI or to the new possible prefix, so it does not grow with the
  // reply.
  pending_.append(chunk);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    if (in_uri_) {
      const std::size_t end = pending_.find_first_of("\"')>", pos);
      // Only these characters end the URI here; white space and commas do not. If none is found
      // the rest is thrown away, and `in_uri_` stays set so that the next chunk goes on dropping.
      if (end == std::string::npos) {
        pending_.clear();
        break;
      }
      out += pending_[end];
      pos = end + 1;
      in_uri_ = false;
      continue;
    }
    const auto at = find_data_image_start(pending_, pos);
    if (!at) {
      const std::string_view rest = std::string_view(pending_).substr(pos);
      const std::size_t keep = rest.size() - data_image_prefix_tail_len(rest);
      out.append(rest.substr(0, keep));
      // `rest` looks into `pending_`, so the tail is copied into a new string before the old one
      // is replaced.
      pending_ = std::string(rest.substr(keep));
      break;
    }
    out.append(pending_, pos, *at - pos);
    out.append(kImageReceivingMarker);
    pos = *at + kDataImagePrefix.size();
    in_uri_ = true;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string InlineImageRedactor::finish() {
  // The marker was already sent when the URI began, so there is nothing left to show. Both
  // branches leave the redactor empty and ready for another text.
  if (in_uri_) {
    in_uri_ = false;
    pending_.clear();
    return {};
  }
  return std::exchange(pending_, {});
}

std::string redact_inline_image_data(std::string_view text) {
  InlineImageRedactor redactor;
  std::string out = redactor.push(text).value_or(std::string());
  out += redactor.finish();
  return out;
}

}  // namespace tarsk::core
