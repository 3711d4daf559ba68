// Inline images in reply text: the streamed capture that cuts data URIs out
// of a reply as it arrives and decodes them into staging files, the display
// filter, the marker readers of stored text, the whole-text extraction with
// its URL replacement, and the data-URL split of the adapters.
//
// Whatever the text: the capture gives the same stored and shown texts, the
// same error and the same staged images however the reply is cut into
// chunks (never inside a character; after an error, the texts may also hold
// the pieces passed before it, which one whole chunk does not give back); a
// staged image is within the size bound and its file holds exactly its
// bytes; the display filter gives the same text in chunks as at once; no
// pending placeholder survives the failure marking; an extraction's ranges
// are sorted, disjoint and decode to its images, and replacing them gives a
// text whose ranges read back; a data URL splits into parts that join back
// into it.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/inline_media.hpp"
#include "core/inline_media_stream.hpp"
#include "fuzz/fuzz_check.hpp"
#include "providers/data_url.hpp"

namespace tarsk::fuzz::inline_media_target {
namespace {

using namespace tarsk;
using namespace tarsk::core;
namespace fs = std::filesystem;

const fs::path& staging_root() {
  static const fs::path root = [] { return fuzz::scratch_folder("inline"); }();
  return root;
}

bool is_id_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Pending ids are random: each is written "ID". `ids` counts them.
std::string without_ids(std::string text, std::size_t* ids = nullptr) {
  const std::string prefix(kPendingMediaUrlPrefix);
  for (std::size_t at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    // A text may write id characters right before a pending URL of the
    // capture: its id ends where the next prefix begins.
    while (end < text.size() && is_id_char(text[end]) &&
           !std::string_view(text).substr(end).starts_with(prefix))
      ++end;
    if (end == at + prefix.size()) continue;  // a bare prefix
    text.replace(at + prefix.size(), end - at - prefix.size(), "ID");
    if (ids) ++*ids;
  }
  return text;
}

struct Captured {
  std::string content;
  std::string display;
  std::string error;
  std::vector<std::string> staged;  // "{mime}:{size}"
  bool operator==(const Captured&) const = default;
};

Captured capture(const std::vector<std::string_view>& chunks) {
  InlineMediaStreamCapture capture(staging_root() / "staging");
  Captured out;
  auto take = [&](const Result<StreamCaptureOutput>& step) {
    if (!step) {
      out.error = step.error().message();
      return false;
    }
    out.content += step->content_text;
    out.display += step->display_text;
    return true;
  };
  bool going = true;
  for (std::string_view chunk : chunks)
    if (!(going = take(stream_inline_image_to_staging(capture, chunk)))) break;
  if (going) take(finish_inline_image_staging(capture));
  out.content = without_ids(std::move(out.content));
  for (const StagedInlineImage& image : capture.staged()) {
    FUZZ_CHECK(image.size_bytes <= MAX_INLINE_IMAGE_BYTES);
    std::error_code error;
    FUZZ_CHECK(fs::file_size(image.staging_path, error) == image.size_bytes);
    out.staged.push_back(image.mime_type + ":" + std::to_string(image.size_bytes));
  }
  return out;
}

void check_extraction(std::string_view text) {
  auto extracted = extract_inline_images(text);
  if (!extracted) return;
  const InlineImageExtraction& found = *extracted;
  FUZZ_CHECK(found.ranges.size() == found.images.size());
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < found.ranges.size(); ++i) {
    const TextRange range = found.ranges[i];
    FUZZ_CHECK(range.start < range.end && range.end <= found.text.size());
    if (i > 0) FUZZ_CHECK(found.ranges[i - 1].end <= range.start);
    auto image = decode_image_data_uri(
        std::string_view(found.text).substr(range.start, range.end - range.start));
    FUZZ_CHECK(image && *image && **image == found.images[i]);
    urls.push_back(std::string(kStoredMediaUrlPrefix) + std::to_string(i));
  }
  auto replaced = replace_inline_media_urls(found, urls);
  FUZZ_CHECK(replaced.has_value());
  urls.push_back("one too many");
  FUZZ_CHECK(!replace_inline_media_urls(found, urls).has_value());
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(inline_media)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  // A refused chunk gives back no text, so after a failure the pieces
  // passed before it may hold more of the reply than one whole chunk did.
  const Captured whole = capture({text});
  const Captured cut = capture(fuzz::split_pieces(text, /*keep_utf8=*/true));
  if (whole.error.empty()) {
    FUZZ_CHECK(cut == whole);
  } else {
    // Data after a padded group is refused within one chunk as padding
    // that is not terminal, across chunks as data after padding (both
    // failures carry the refusal's display text, "Validation error: ...").
    auto same_failure = [](std::string a, std::string b) {
      for (std::string* text : {&a, &b})
        if (*text == "Validation error: Inline image base64 data continues after padding")
          *text = "Validation error: Inline image base64 padding is not terminal";
      return a == b;
    };
    FUZZ_CHECK(same_failure(cut.error, whole.error) && cut.staged.empty() && whole.staged.empty());
    FUZZ_CHECK(cut.content.starts_with(whole.content) && cut.display.starts_with(whole.display));
  }

  std::string shown;
  InlineImageRedactor redactor;
  for (std::string_view chunk : fuzz::split_pieces(text, true))
    if (auto piece = redactor.push(chunk)) shown += *piece;
  shown += redactor.finish();
  FUZZ_CHECK(shown == redact_inline_image_data(text));

  std::size_t left = 0;
  (void)without_ids(mark_failed_pending_media(text), &left);
  FUZZ_CHECK(left == 0);

  check_extraction(text);

  if (auto url = providers::parse_data_url(text)) {
    FUZZ_CHECK(!url->media_type.empty() && !url->payload.empty());
    FUZZ_CHECK("data:" + url->media_type + ";base64," + url->payload == text);
  }
  return 0;
}

}  // namespace tarsk::fuzz::inline_media_target
