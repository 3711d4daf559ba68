/*
 * Parses an absolute URL into scheme, host, port, path and the query and fragment flags, or gives
 * the reason it cannot. The text is cleaned, the scheme is read, and the rest is split at the end
 * of the authority; the authority goes through the host and port helpers, the remainder through
 * the path step. Schemes with a default port are "special" and get domain, IPv4 and IPv6 handling,
 * while other schemes keep their host nearly as written. The scheme must be stored before the
 * authority is parsed, because the port step looks up its default.
 */
#include "core/url_parse.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <vector>

#include "base/unicode.hpp"

namespace tarsk::core {
namespace {

// A reason is one of the URL standard's failure names, worded for people.
template <typename T>
using Parsed = std::expected<T, std::string_view>;

// The reason is kept as a view, so pass only text that lives for the whole program, as the
// literals in the calls below do.
std::unexpected<std::string_view> fail(std::string_view reason) { return std::unexpected(reason); }

// The ASCII tests are written out so that the result does not depend on the locale and a negative
// char is harmless.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
using base::unicode::ascii_lower;
using base::unicode::ascii_lowercase;

// Keeps empty parts and returns at least one, so callers may use back() without a check: "a."
// gives "a" and "", and empty text gives one empty part. The parts are views into the text and
// must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Does two jobs: it supplies the port to leave out, and having a value at all is what marks a
// scheme as special in parse_url_or_reason. Adding a scheme here therefore also changes how its
// host, slashes and backslashes are read.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The code points a host may never contain. For domains, C0 controls, "%"
// and DEL are forbidden as well.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Valid only for a character that passed is_ascii_hex: 'b' and 'B' both give 11.
int hex_value(char c) { return is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes only a complete escape: "%41" becomes 4 * 16 + 1 = 65, 'A'. A "%" without two hex
    // digits after it is copied as it stands, and parse_special_host later rejects it as a
    // forbidden character.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal; an
// empty remainder after the prefix is 0. Values are capped far above any
// valid one, so that a long part cannot overflow.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    // Needs a second character, so that a lone "0" stays decimal zero. "010" is read as octal 8,
    // and "08" fails because 8 is no octal digit.
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = 0;
    if (is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 16 && is_ascii_hex(c)) {
      digit = ascii_lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    // The cap of 2^40 lies above the largest limit in parse_ipv4, 2^32, so a capped value is still
    // refused there. The product stays near 2^44 at most, far inside 64 bits.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Decides whether a host must be an IPv4 address, looking at the last label only and ignoring one
// trailing dot. "1.2.3.4." counts, "4.example" does not.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Needed beside the number test below: "08" is no valid octal number, yet a host ending in it
  // has to be refused as a bad address and not accepted as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

Parsed<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  const std::size_t n = numbers.size();
  // With n parts the last may use 5 - n bytes: below 2^32 for one part, below 256 for four. The
  // earlier limit of four parts keeps the shift positive.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

// ---- IPv6 ----

Parsed<std::string> parse_ipv6(std::string_view inner) {
  // inet_pton takes the same grammar as the standard: hex pieces of at most
  // four digits, one "::", and a dotted IPv4 tail without leading zeros.
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(inner).c_str(), bytes.data()) != 1)
    return fail("invalid IPv6 address");
  // The address is rebuilt from its bytes, so different spellings of one address give the same
  // text. Bytes are joined in network order, high byte first.
  std::array<std::uint16_t, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Starting from a length of 1 excludes a single zero piece, and the strict comparison keeps
    // the earlier of two equal runs. If no run qualifies, best_start stays 8, which the output
    // loop never reaches.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written one colon, so a run in the middle adds just
      // the second; only a run at the very start needs both. Pieces 1,0,0,2,0,0,0,3 give
      // "[1:0:0:2::3]".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ":";
  }
  return out + "]";
}

// ---- Domains ----

Parsed<std::string> domain_to_ascii(const std::string& domain) {
  // ASCII input without a Punycode label is only lower-cased.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // Lower-casing comes first, so "XN--" is recognized as a Punycode prefix too. Such labels go
    // through ICU even when the whole host is ASCII, because their encoded content has to be
    // validated.
    std::string lowered = ascii_lowercase(domain);
    bool punycode = false;
    for (std::string_view label : split(lowered, '.')) {
      if (label.starts_with("xn--")) punycode = true;
    }
    if (!punycode) return lowered;
  }

  UErrorCode status = U_ZERO_ERROR;
  const std::uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(uidna_openUTS46(options, &status),
                                                      &uidna_close);
  if (U_FAILURE(status)) return fail("invalid international domain name");

  // The standard checks neither hyphen placement nor DNS lengths.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs, so the second attempt runs with a buffer of
      // that size. Any further overflow ends the loop and counts as failure.
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return fail("invalid international domain name");
    // ICU reports label problems in info.errors and not in status, so both have to be tested.
    if ((info.errors & ~kIgnored) != 0) return fail("invalid international domain name");
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) return fail("invalid international domain name");
    return out;
  }
  return fail("invalid international domain name");
}

// Handles hosts of special schemes. The order matters: percent escapes are decoded first, then the
// domain is converted, and only then are characters checked, so "%2F" is rejected as the "/" it
// stands for. The IPv4 decision comes last, on the converted text.
Parsed<std::string> parse_special_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return fail("invalid domain character");
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Handles hosts of all other schemes: escapes stay encoded, case is kept, and a numeric host is
// not read as IPv4. An empty host is allowed. Only bracketed IPv6 is rewritten.
Parsed<std::string> parse_opaque_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  for (char c : input) {
    if (c != '%' && is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return fail("invalid domain character");
    }
  }
  return std::string(input);
}

struct HostAndPort {
  std::string_view host;
  std::optional<std::string_view> port;
};

// Splits "host:port" at the first colon outside brackets.
HostAndPort split_host_port(std::string_view authority) {
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    const char c = authority[i];
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    if (c == ':' && !inside_brackets) return {authority.substr(0, i), authority.substr(i + 1)};
  }
  return {authority, std::nullopt};
}

// Empty is no port; anything but decimal digits, or a value above 65535,
// is not a URL.
std::optional<std::optional<std::uint16_t>> parse_port(std::string_view text) {
  // The outer optional says whether the text is valid, the inner one whether there is a port.
  // in_place makes a valid result with no port; a plain nullopt would mean an error.
  if (text.empty()) return std::optional<std::optional<std::uint16_t>>(std::in_place);
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after every digit, so the value never grows past 655359 and cannot overflow, however
    // long the text is. Leading zeros are accepted.
    if (value > 65535) return std::nullopt;
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

// Sets the query and fragment flags from what follows the authority.
// Also keeps the path: what stands before them, backslashes read as slashes
// in special schemes, "/" when a special URL's path is empty.
void mark_query_and_fragment(std::string_view rest, ParsedUrl& url, bool special) {
  const std::size_t hash = rest.find('#');
  url.has_fragment = hash != std::string_view::npos;
  // Cutting at "#" first makes a "?" inside the fragment part of the fragment, so "/a#b?c" has no
  // query. If no "#" is found, npos keeps the whole text.
  const std::string_view before_hash = rest.substr(0, hash);
  const std::size_t question = before_hash.find('?');
  url.has_query = question != std::string_view::npos;
  url.path.assign(before_hash.substr(0, question));
  if (special) {
    for (char& c : url.path) {
      if (c == '\\') c = '/';
    }
    if (url.path.empty()) url.path = "/";
  }
}

// Parses "[userinfo@]host[:port]" into the URL.
Parsed<void> parse_authority(std::string_view authority, bool special, ParsedUrl& url) {
  // The last "@" ends the user information, so any earlier "@" belongs to it. That part is dropped
  // and not stored in the URL.
  const std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty()) return fail("empty host");
  const HostAndPort parts = split_host_port(host_port);
  if (special && parts.host.empty()) return fail("empty host");
  if (parts.port) {
    // A port needs a host.
    if (parts.host.empty()) return fail("empty host");
    auto port = parse_port(*parts.port);
    if (!port) return fail("invalid port number");
    url.port = *port;
    if (url.port && url.port == default_port(url.scheme)) url.port.reset();
  }
  auto host = special ? parse_special_host(parts.host) : parse_opaque_host(parts.host);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  return {};
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url_or_reason(std::string_view text) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and
  // newlines removed wherever they stand.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  constexpr std::string_view kRelative = "relative URL without a base";
  // A scheme must begin with a letter; the characters after it may also be digits, "+", "-" or
  // ".".
  if (input.empty() || !is_ascii_alpha(input[0])) return std::unexpected(std::string(kRelative));
  std::size_t colon = 1;
  while (colon < input.size() &&
         (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') return std::unexpected(std::string(kRelative));

  ParsedUrl url;
  url.scheme = ascii_lowercase(std::string_view(input).substr(0, colon));
  // A view into the local input, which must stay alive and unchanged while the parts are read. The
  // result takes copies.
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // File URLs skip host parsing: everything after the colon goes to the path step, with
  // backslashes left alone and an empty path left empty.
  if (url.scheme == "file") {
    mark_query_and_fragment(rest, url, false);
    return url;
  }

  const bool special = default_port(url.scheme).has_value();
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // A backslash also ends the authority here, but not in the branch for other schemes, where it
    // stays in the host and is refused as a forbidden character.
    const std::size_t end = rest.find_first_of("/\\?#");
    const std::string_view authority = rest.substr(0, end);
    if (auto parsed = parse_authority(authority, true, url); !parsed)
      return std::unexpected(std::string(parsed.error()));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    if (auto parsed = parse_authority(authority, false, url); !parsed)
      return std::unexpected(std::string(parsed.error()));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  mark_query_and_fragment(rest, url, special);
  return url;
}

// The same parse for callers that need no reason; failure of any kind becomes nullopt.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  auto parsed = parse_url_or_reason(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace tarsk::core
