/*
 * Turns HTTP status codes into text by scanning a constant table, and names this program in its
 * requests with a string put together at compile time. The status line text is built on the phrase
 * lookup and fills in a placeholder where the table has no entry. Nothing here keeps mutable
 * state.
 */
#include "base/http/status.hpp"

#include <fmt/format.h>

#include "base/version.hpp"

namespace tarsk::base::http {

std::optional<std::string_view> reason_phrase(int status) {
  struct Entry {
    int code;
    std::string_view phrase;
  };
  // The phrases are string literals, so a returned view stays valid for the life of the process
  // and callers need not copy it.
  static constexpr Entry kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // The scan compares exact codes, with no fallback to the class of a code: 299 and 306 are not in
  // the table and give nullopt.
  for (const Entry& entry : kPhrases) {
    if (entry.code == status) return entry.phrase;
  }
  return std::nullopt;
}

std::string http_status_text(int status) {
  // 404 becomes "404 Not Found", while 299 becomes "299 <unknown status code>"; the number is kept
  // either way.
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

std::string_view default_user_agent() {
#if defined(_WIN32)
#define TARSK_OS "windows"
#elif defined(__APPLE__)
#define TARSK_OS "macos"
#else
// Every platform that is neither Windows nor Apple's reports itself as linux.
#define TARSK_OS "linux"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define TARSK_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define TARSK_ARCH "aarch64"
#else
#define TARSK_ARCH "unknown"
#endif
  // Adjacent literals are joined by the compiler, which is why the parts are macros and not
  // constants; TARSK_PACKAGE_VERSION has to expand to a string literal too.
  return "Tarsk-" TARSK_OS "_" TARSK_ARCH "/" TARSK_PACKAGE_VERSION;
#undef TARSK_OS
#undef TARSK_ARCH
}

}  // namespace tarsk::base::http
