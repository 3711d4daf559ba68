/*
 * Checks inline images in texts that are complete: finding code ranges, extracting and decoding
 * the images outside them, putting URLs in their place and the check of chat messages. Two rules
 * run through the cases. Images keep the order of the text, so ranges, images and URLs match by
 * position, and a single bad image fails the text as a whole.
 */
#include "core/inline_media.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace tarsk::core {
namespace {

// Eight signature bytes and seven more make 15, which encode to exactly 20 characters. The case
// with a title after the URI counts on that: the blank before the title is at offset 20.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels!";  // no padding
const std::string kJpeg =
    "\xff\xd8\xff"
    "jpeg";

std::string uri(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + base::base64_encode(bytes);
}
const std::string kPngUri = uri("image/png", kPng);

// The found ranges as the texts they cover.
std::vector<std::string> covered(const InlineImageExtraction& e) {
  std::vector<std::string> out;
  for (const TextRange& r : e.ranges) out.push_back(e.text.substr(r.start, r.end - r.start));
  return out;
}

TEST(InlineMediaTest, CodeRanges) {
  // Ranges are byte offsets with the end excluded: in "a `b` c" the backticks stand at 2 and 4, so
  // the span is {2, 5}. A closed fence takes in the line end of its closing line: 4 + 5 + 4 gives
  // 13 for the fourth case.
  static const struct {
    const char* text;
    std::vector<TextRange> ranges;
  } cases[] = {
      {"a `b` c", {{2, 5}}},
      {"``a`b`` `", {{0, 7}}},  // a span closed by a run of equal length only
      {"`a\nb`", {}},           // never across a line end
      {"```\ncode\n```\nafter", {{0, 13}}},
      {"   ```\nx\n   ```", {{0, 15}}},  // up to three spaces
      {"    ```\nx `y`", {{10, 13}}},    // four spaces: no fence
      {"~~~\nx\n~~~~\n`z`", {{0, 11}, {11, 14}}},
      {"```\nx\n~~~\n``` tail\n", {{0, 19}}},  // neither closes: open to the end
      {"```\nx\n```  \r\n", {{0, 13}}},
      {"~~~~\nx\n~~~\n", {{0, 11}}},  // a shorter run does not close
  };
  for (const auto& c : cases) EXPECT_EQ(find_code_ranges(c.text), c.ranges) << c.text;
}

TEST(InlineMediaTest, ExtractsImagesOutsideCode) {
  // An escaped "!" starts no image, and the first src of a tag counts even when it is no data URI.
  // The case with the open alt text has five quotes, so both ">" fall inside quoted text and no
  // image is found.
  static const struct {
    std::string text;
    std::vector<std::string> found;
  } cases[] = {
      {"![a](" + kPngUri + ")", {kPngUri}},
      {"\\![a](" + kPngUri + ")", {}},
      {"\\\\![a](" + kPngUri + ")", {kPngUri}},
      {"`![a](" + kPngUri + ")`", {}},
      {"```\n![a](" + kPngUri + ")\n```\n", {}},
      {"```\n\n![a](" + kPngUri + ")", {}},
      {"![a\n[b]](" + kPngUri + ")", {kPngUri}},
      {"![a]( " + kPngUri + ")", {}},  // not a data URI: ignored
      {"![a](https://x/y.png) ![b](" + kPngUri + ")", {kPngUri}},
      {"<IMG SRC=\"" + uri("IMAGE/PNG", kPng) + "\">", {uri("IMAGE/PNG", kPng)}},
      {"<img src=" + kPngUri + ">", {kPngUri}},
      {"<img alt=\"a>b\" src='" + kPngUri + "'/>", {kPngUri}},
      {"<imgx src=\"" + kPngUri + "\">", {}},
      {"<img data-src=\"" + kPngUri + "\">", {}},
      {"<img src=\"https://x\" src=\"" + kPngUri + "\">", {}},
      {"<img alt=\"open src=\"" + kPngUri + "\"> <img src=\"" + kPngUri + "\">", {}},
      {"text <im", {}},
      {"<img src=\"" + kPngUri + "\"> then ![b](" + kPngUri + ")", {kPngUri, kPngUri}},
  };
  for (const auto& c : cases) {
    auto e = extract_inline_images(c.text);
    ASSERT_TRUE(e) << c.text << ": " << e.error().display();
    EXPECT_EQ(covered(*e), c.found) << c.text;
    EXPECT_EQ(e->text, c.text);
    ASSERT_EQ(e->images.size(), c.found.size());
    for (const auto& image : e->images) {
      EXPECT_EQ(image.mime_type, "image/png");
      EXPECT_EQ(std::string(image.bytes.begin(), image.bytes.end()), kPng);
    }
  }
}

// Were Markdown images collected before HTML ones, the order would be jpeg, jpeg, png, and
// replacement by position would swap URLs.
TEST(InlineMediaTest, MarkdownAndHtmlImagesComeInTextOrder) {
  const std::string jpeg = uri("image/jpeg", kJpeg);
  auto e =
      extract_inline_images("![a](" + jpeg + ") <img src=\"" + kPngUri + "\"> ![b](" + jpeg + ")")
          .value();
  ASSERT_EQ(e.images.size(), 3u);
  EXPECT_EQ(e.images[0].mime_type, "image/jpeg");
  EXPECT_EQ(e.images[1].mime_type, "image/png");
  EXPECT_EQ(e.images[2].mime_type, "image/jpeg");
}

TEST(InlineMediaTest, OneBadImageFailsTheWholeText) {
  const std::string b64 = base::base64_encode(kPng);
  // Everything between "data:" and the base64 mark counts as the type, so a charset or a leading
  // blank makes it unsupported. Offsets count from the start of the payload: in "iVBO RwoaCg=" the
  // blank is at 4. Seven of the eight PNG signature bytes are not enough.
  static const struct {
    std::string candidate;
    std::string error;
  } cases[] = {
      {"data:image/jpg;base64," + b64, "Unsupported inline image MIME type: image/jpg"},
      {"data:image/SVG+xml;base64," + b64, "Unsupported inline image MIME type: image/svg+xml"},
      {"data:image/png;charset=utf-8;base64," + b64,
       "Unsupported inline image MIME type: image/png;charset=utf-8"},
      {"data: image/png;base64," + b64, "Unsupported inline image MIME type:  image/png"},
      {"data:image/png," + b64, "Inline images must use base64 encoding"},
      {"data:image/png;base64", "Invalid inline image data URI: missing comma"},
      {"data:image/png;base64,iVBO RwoaCg=",
       "Invalid inline image base64: Invalid symbol 32, offset 4."},
      {"data:image/png;base64,iVBO\nRwoaCg=",
       "Invalid inline image base64: Invalid symbol 10, offset 4."},
      {"data:image/png;base64,iVBORw-_",
       "Invalid inline image base64: Invalid symbol 45, offset 6."},
      {"data:image/png;base64,iVBORw", "Invalid inline image base64: Invalid padding"},
      {"data:image/jpeg;base64," + b64,
       "Inline image bytes do not match declared MIME type image/jpeg"},
      {uri("image/png", kPng.substr(0, 7)),
       "Inline image bytes do not match declared MIME type image/png"},
      {"data:image/png;base64," + std::string(kMaxInlineImagePayloadBytes + 1, 'A'),
       "Inline image exceeds the 32 MiB limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_image_data_uri(c.candidate).error(), CoreError::validation(c.error))
        << c.candidate.substr(0, 60);
    // A good image ahead of the bad one does not rescue the text: the error is the same as from
    // decoding the candidate alone.
    const std::string text = "![ok](" + kPngUri + ") ![bad](" + c.candidate + ")";
    EXPECT_EQ(extract_inline_images(text).error(), CoreError::validation(c.error));
  }
  // A title after the URI is part of the payload.
  EXPECT_EQ(extract_inline_images("![a](" + kPngUri + " \"t\")").error().message(),
            "Invalid inline image base64: Invalid symbol 32, offset 20.");
  // Text that is no data URI gives an empty optional and not an error, so ordinary links can be
  // told from broken images.
  EXPECT_EQ(decode_image_data_uri("https://x/a.png").value(), std::nullopt);
  EXPECT_EQ(decode_image_data_uri("dat").value(), std::nullopt);
}

TEST(InlineMediaTest, DecodedSizeLimitIsInclusive) {
  // 33554432 and 33554433 bytes both encode to 11184811 groups, 44739244 characters, so the
  // payload's length cannot tell them apart and the decoded size must decide. The JPEG signature
  // keeps the type check from failing first.
  std::string bytes(MAX_INLINE_IMAGE_BYTES, '\0');
  bytes.replace(0, 3, "\xff\xd8\xff");
  auto at_limit = decode_image_data_uri(uri("image/jpeg", bytes));
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ((*at_limit)->bytes.size(), MAX_INLINE_IMAGE_BYTES);
  bytes.push_back('x');
  EXPECT_EQ(decode_image_data_uri(uri("image/jpeg", bytes)).error().message(),
            "Inline image exceeds the 32 MiB limit");
}

TEST(InlineMediaTest, Replacement) {
  auto e = extract_inline_images("A ![x](" + kPngUri + ") B <img src='" + kPngUri + "'> C").value();
  const std::vector<std::string> urls = {"u1", "tarsk-media://stored/2"};
  EXPECT_EQ(replace_inline_media_urls(e, urls).value(),
            "A ![x](u1) B <img src='tarsk-media://stored/2'> C");
  // The count must match exactly: two images and one URL give an error, not a text replaced in
  // part.
  EXPECT_EQ(replace_inline_media_urls(e, std::vector<std::string>{"u"}).error(),
            CoreError::validation("Expected 2 inline media URLs, got 1"));
  auto none = extract_inline_images("plain").value();
  EXPECT_EQ(replace_inline_media_urls(none, {}).value(), "plain");
}

TEST(InlineMediaTest, ExtensionsAndHash) {
  EXPECT_EQ(image_extension_for_mime("image/png"), "png");
  EXPECT_EQ(image_extension_for_mime("image/jpeg"), "jpg");
  EXPECT_EQ(image_extension_for_mime("image/gif"), "gif");
  EXPECT_EQ(image_extension_for_mime("image/webp"), "webp");
  // An upper-case type gets the fallback "img", so the lookup needs the lower-case form that
  // decoding gives.
  EXPECT_EQ(image_extension_for_mime("IMAGE/PNG"), "img");
  EXPECT_EQ(sha256_bytes_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(InlineMediaTest, FindsDataImageInAnyCase) {
  EXPECT_EQ(find_data_image_start("xxDATA:Image/png"), 2u);
  EXPECT_EQ(find_data_image_start("ddd data:image/"), 4u);
  // The result counts from the start of the text, not from the given offset: 11 characters and a
  // blank put the second URI at 12.
  EXPECT_EQ(find_data_image_start("data:image/ data:image/", 1), 12u);
  EXPECT_EQ(find_data_image_start("data:image"), std::nullopt);
}

TEST(InlineMediaTest, SyntaxCheckOfChatMessages) {
  // Three results are told apart: an error, an empty optional when no image stands outside code,
  // and otherwise the extraction. A bare URI is refused with one text when no image was found and
  // with another when a valid one stands beside it.
  static const struct {
    std::string text;
    const char* error;  // null: accepted
    std::size_t images;
  } cases[] = {
      {"no images", nullptr, 0},
      {"`data:image/png;base64,AAAA`", nullptr, 0},
      {"![a](" + kPngUri + ")", nullptr, 1},
      {"see data:image/png;base64,AAAA",
       "Inline image data must use Markdown image or HTML img syntax outside code blocks", 0},
      {"![a](" + kPngUri + ") and " + kPngUri,
       "Message contains inline image data outside supported Markdown image or HTML img syntax", 0},
      {"![a](data:image/gif;base64,R0lG)",
       "Inline image bytes do not match declared MIME type image/gif", 0},
  };
  for (const auto& c : cases) {
    auto checked = validate_inline_image_syntax(c.text);
    if (c.error) {
      EXPECT_EQ(checked.error(), CoreError::validation(c.error)) << c.text;
      continue;
    }
    ASSERT_TRUE(checked) << c.text << ": " << checked.error().display();
    EXPECT_EQ(*checked ? (*checked)->images.size() : 0u, c.images) << c.text;
    EXPECT_EQ(checked->has_value(), c.images > 0);
  }
}

}  // namespace
}  // namespace tarsk::core
