/*
 * Compiles ICU patterns and replaces their matches in UTF-8 text, with the regex functions looked
 * up in the shared library at run time. Compiling is the gate: it reports a library that failed to
 * load, and the other methods rely on an object existing only after that check. Replacement
 * converts the text to UTF-16, runs on a clone of the compiled pattern and converts the result
 * back. Conversions and replacement each call ICU twice, once to measure and once to fill.
 */
#include "core/embedding/icu_regex.hpp"

#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include "base/shared_library.hpp"

// The names ICU's headers give its functions carry the library's version
// (uregex_open is uregex_open_72): looked up as the headers spell them.
#define TARSK_ICU_TEXT(x) #x
// The extra level is needed because # does not expand its argument: this macro expands the name
// first, then the inner one quotes it. Used directly, the inner macro would give the plain name
// without the version.
#define TARSK_ICU_NAME(name) TARSK_ICU_TEXT(name)

namespace tarsk::core {
namespace {

// The pointer types follow ICU's own declarations, and decltype does not evaluate the functions,
// so naming them here needs no linking.
struct Regex {
  decltype(&::uregex_open) open = nullptr;
  decltype(&::uregex_clone) clone = nullptr;
  decltype(&::uregex_close) close = nullptr;
  decltype(&::uregex_setText) set_text = nullptr;
  decltype(&::uregex_replaceAll) replace_all = nullptr;
};

const base::LoadedFunctions<Regex>& loaded() {
  // The first attempt's outcome, success or failure, is kept for the life of the process.
  static const auto* once = base::load_functions<Regex>(
      "libicui18n.so." TARSK_ICU_NAME(U_ICU_VERSION_MAJOR_NUM),
      [](const base::SharedLibrary& so, Regex& r, std::string& error) {
        // The first name not found ends the chain, leaving its error as the one reported.
        return so.find(TARSK_ICU_NAME(uregex_open), r.open, error) &&
               so.find(TARSK_ICU_NAME(uregex_clone), r.clone, error) &&
               so.find(TARSK_ICU_NAME(uregex_close), r.close, error) &&
               so.find(TARSK_ICU_NAME(uregex_setText), r.set_text, error) &&
               so.find(TARSK_ICU_NAME(uregex_replaceAll), r.replace_all, error);
      });
  return *once;
}

// Used only once a pattern was compiled, hence loaded.
const Regex& library() { return loaded().functions; }

struct Closer {
  void operator()(URegularExpression* r) const { library().close(r); }
};
using Owned = std::unique_ptr<URegularExpression, Closer>;

std::string utf8(std::u16string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  // With no buffer this only measures: a single "é" gives a length of 2. It leaves an overflow
  // status, which must be reset, since ICU functions do nothing when entered with a failure.
  u_strToUTF8(nullptr, 0, &length, reinterpret_cast<const UChar*>(text.data()),
              static_cast<std::int32_t>(text.size()), &status);
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, nullptr, reinterpret_cast<const UChar*>(text.data()),
              static_cast<std::int32_t>(text.size()), &status);
  return out;
}

// A failure of ICU's pattern or matching: its error name.
CoreError icu_failure(UErrorCode status) {
  return CoreError::validation(std::string(u_errorName(status)));
}

}  // namespace

std::u16string IcuRegex::utf16(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  // Invalid UTF-8 does not fail; U+FFFD takes its place.
  u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<std::int32_t>(utf8.size()),
                       0xFFFD, nullptr, &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), length, nullptr, utf8.data(),
                       static_cast<std::int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  return out;
}

Result<std::unique_ptr<const IcuRegex>> IcuRegex::compile(std::string_view pattern) {
  if (loaded().get() == nullptr)
    return std::unexpected(
        CoreError::io("the ICU regex library could not be loaded: " + loaded().error));
  const Regex& r = library();
  const std::u16string source = utf16(pattern);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  URegularExpression* compiled =
      r.open(reinterpret_cast<const UChar*>(source.data()),
             static_cast<std::int32_t>(source.size()), 0, &parse_error, &status);
  // A handle that came with a failure is closed here, as no object owns it yet.
  if (U_FAILURE(status) || compiled == nullptr) {
    if (compiled != nullptr) r.close(compiled);
    return std::unexpected(icu_failure(status));
  }
  return std::unique_ptr<const IcuRegex>(new IcuRegex(compiled));
}

IcuRegex::~IcuRegex() { library().close(compiled_); }

Result<std::string> IcuRegex::replace_all(std::string_view text,
                                          std::u16string_view replacement) const {
  const Regex& r = library();
  UErrorCode status = U_ZERO_ERROR;
  // Setting the text and matching change a regex's state, so the work is done on a clone. The
  // shared pattern stays as compiled and calls do not disturb each other.
  Owned matcher(r.clone(compiled_, &status));
  if (U_FAILURE(status) || !matcher) return std::unexpected(icu_failure(status));
  // ICU keeps a pointer to this text rather than a copy, so it has to live until the last replace
  // call.
  const std::u16string input = utf16(text);
  r.set_text(matcher.get(), reinterpret_cast<const UChar*>(input.data()),
             static_cast<std::int32_t>(input.size()), &status);
  if (U_FAILURE(status)) return std::unexpected(icu_failure(status));
  // The replacement follows ICU's syntax, where $1 inserts the first group.
  const auto* with = reinterpret_cast<const UChar*>(replacement.data());
  const auto with_length = static_cast<std::int32_t>(replacement.size());
  const std::int32_t length = r.replace_all(matcher.get(), with, with_length, nullptr, 0, &status);
  // Overflow is the expected answer to a zero-size buffer. An empty result fits, so it passes
  // without that status.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    return std::unexpected(icu_failure(status));
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  // Matching starts again from the beginning of the text, so the second pass yields the length
  // just measured.
  r.replace_all(matcher.get(), with, with_length, reinterpret_cast<UChar*>(out.data()), length,
                &status);
  if (U_FAILURE(status)) return std::unexpected(icu_failure(status));
  return utf8(out);
}

}  // namespace tarsk::core
