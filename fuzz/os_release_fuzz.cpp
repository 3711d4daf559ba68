// The distribution an os-release file names, as the start-up log reads it
// (`distribution_from_os_release`), from any text.
//
// Whatever the text:
// - a distribution is never empty, holds no line feed and is no longer
//   than the text;
// - CR LF line ends read as LF ones, and lines that assign nothing (a
//   comment, a blank line, a word without "=") change nothing;
// - a later assignment wins: PRETTY_NAME added at the end is the answer,
//   and so is NAME once PRETTY_NAME, VERSION and VERSION_ID are emptied;
// - a distribution written back as PRETTY_NAME, in double quotes with its
//   backslashes and double quotes escaped or in single quotes, reads back
//   as itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup_diagnostics/linux_release.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::os_release_target {
namespace {

using namespace tarsk;

std::string with_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string double_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(os_release)(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const std::optional<std::string> distribution = app::distribution_from_os_release(text);
  if (distribution) {
    FUZZ_CHECK(!distribution->empty());
    FUZZ_CHECK(distribution->find('\n') == std::string::npos);
    FUZZ_CHECK(distribution->size() <= text.size());
  }

  FUZZ_CHECK(app::distribution_from_os_release(with_crlf(text)) == distribution);
  FUZZ_CHECK(app::distribution_from_os_release(text + "\n# a comment\n\n  \nno assignment\n=x\n") ==
             distribution);

  FUZZ_CHECK(app::distribution_from_os_release(text + "\nPRETTY_NAME=\"Fuzz OS 1\"\n") ==
             "Fuzz OS 1");
  FUZZ_CHECK(app::distribution_from_os_release(
                 text + "\nPRETTY_NAME=\nVERSION=''\nVERSION_ID=\"\"\nNAME=Fuzz\n") == "Fuzz");

  if (distribution) {
    FUZZ_CHECK(app::distribution_from_os_release("PRETTY_NAME=" + double_quoted(*distribution)) ==
               distribution);
    FUZZ_CHECK(app::distribution_from_os_release("PRETTY_NAME='" + *distribution + "'") ==
               distribution);
  }
  return 0;
}

}  // namespace tarsk::fuzz::os_release_target
