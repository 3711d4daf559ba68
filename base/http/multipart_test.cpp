// The multipart writer's layout and the media-type check it relies on.

#include <gtest/gtest.h>

#include <string>

#include "base/http/multipart.hpp"

namespace tarsk::base::http {
namespace {

using namespace std::string_literals;

TEST(MultipartForm, PartsInOrderWithEscapedNames) {
  MultipartForm form("B0");
  form.add_text("model", "m");
  // The s suffix keeps the NUL as data, making five bytes; a plain literal would end at it when
  // converted to a string_view. The expected body needs the suffix for the same reason.
  form.add_file("image[]", "a\"b\r\nc.png", "image/png", "\x89PNG\0"s);
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=B0");
  EXPECT_EQ(std::move(form).finish(),
            "--B0\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n"
            "--B0\r\nContent-Disposition: form-data; name=\"image[]\"; "
            "filename=\"a%22b%0D%0Ac.png\"\r\nContent-Type: image/png\r\n\r\n"
            "\x89PNG\0\r\n--B0--\r\n"s);
}

TEST(MultipartForm, BoundariesAreRandom) {
  const MultipartForm a;
  const MultipartForm b;
  EXPECT_NE(a.boundary(), b.boundary());
  // The fixed prefix is 15 characters, and 16 random bytes make 32 hexadecimal digits.
  EXPECT_EQ(a.boundary().size(), 15u + 32u);
}

TEST(MediaType, TypeSlashSubtypeWithParameters) {
  for (const char* valid : {"image/png", "image/svg+xml", "application/octet-stream",
                            "image/png; q=1", "text/plain;charset=\"utf-8\""}) {
    EXPECT_EQ(media_type_problem(valid), "") << valid;
  }
  // The exact text is compared, so each case also pins which check refuses it. The one with CR and
  // LF stops right after "png", since CR is neither a token character nor a skipped blank; "image
  // /png" fails at the slash because blanks are skipped only after the subtype.
  const struct {
    const char* text;
    const char* problem;
  } invalid[] = {
      {"png", "a \"/\" must separate the type and the subtype"},
      {"", "the type is missing or holds a character not allowed in a token"},
      {"/png", "the type is missing or holds a character not allowed in a token"},
      {"image/", "the subtype is missing or holds a character not allowed in a token"},
      {"image/png\r\nX-Injected: 1", "unexpected text after the subtype"},
      {"image/png; q", "a parameter has no value"},
      {"image/png; =1", "a parameter has no name"},
      {"image/png; q=\"open", "a parameter value is neither a token nor a quoted string"},
      {"image /png", "a \"/\" must separate the type and the subtype"},
  };
  for (const auto& c : invalid) EXPECT_EQ(media_type_problem(c.text), c.problem) << c.text;
}

}  // namespace
}  // namespace tarsk::base::http
