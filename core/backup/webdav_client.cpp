/*
 * Turns backup operations on a WebDAV folder into single HTTP exchanges and reads the folder's XML
 * answers with regular expressions instead of an XML parser. Every request is built by
 * `make_request`, which adds credentials, time limits and TLS settings from the client, and run by
 * `exchange`, which reports the status apart from transport and body failures. The public
 * functions then map those three outcomes to results or gateway errors, testing the transport
 * failure first because the status is 0 in that case. Listings go on to `parse_webdav_listing`,
 * which cuts the answer into entries and keeps the bundles. The client is only read here; the one
 * piece of shared mutable state is the mutex-guarded cache of compiled element patterns.
 */
#include "core/backup/webdav_client.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/base64.hpp"
#include "base/http/engine.hpp"
#include "base/http/status.hpp"
#include "base/log.hpp"
#include "base/process/child_process.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "core/backup/remote_backup_names.hpp"

namespace tarsk::core {
namespace {

namespace http = base::http;
namespace fs = std::filesystem;

// What is read of an answer whose body nothing needs, so that its
// connection can be kept.
constexpr std::size_t kWebDavDrainBytes = 64 << 10;

// The listing request's body: eight lines, no final line feed (176 bytes).
constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "  <D:prop>\n"
    "    <D:getcontentlength/>\n"
    "    <D:getlastmodified/>\n"
    "    <D:resourcetype/>\n"
    "  </D:prop>\n"
    "</D:propfind>";
static_assert(kPropfindBody.size() == 176);

// A namespace prefix: word characters (as Unicode defines them), "." and "-".
#define TARSK_XML_PREFIX R"((?:[\pL\pM\p{Nd}\p{Nl}\p{Pc}.-]+:)?)"

// The raw strings are split in the middle of a group: the "(" before "<" closes only after the
// final "response>", so capture 1 is the whole element, tags included. The lazy ".*?" stops at the
// first closing tag, which keeps neighbouring entries apart. After "response" only white space or
// ">" may follow, so "<D:responsedescription>" does not open a match.
const RE2& response_pattern() {
  static const RE2 pattern(R"((?is)(<)" TARSK_XML_PREFIX
                           R"(response(?:\s[^>]*)?>.*?</)" TARSK_XML_PREFIX R"(response>))");
  return pattern;
}

// Matches "<D:collection/>", "<collection>" and "<D:collection />" alike. The character required
// after the name keeps longer element names that begin the same way from counting as a folder.
const RE2& collection_pattern() {
  static const RE2 pattern(R"((?i)<)" TARSK_XML_PREFIX R"(collection(?:\s|/|>))");
  return pattern;
}

// Capture 1 is the content between the opening tag and the nearest closing tag of that name. The
// opening and closing prefixes are matched independently, so they need not be equal. The tag is
// quoted, so a character special to regular expressions in it stands for itself.
std::unique_ptr<RE2> element_pattern(std::string_view tag) {
  const std::string name = RE2::QuoteMeta(base::unicode::ascii_lowercase(tag));
  return std::make_unique<RE2>(R"((?is)<)" TARSK_XML_PREFIX + name +
                               R"((?:\s[^>]*)?>(.*?)</)" TARSK_XML_PREFIX + name + ">");
}

#undef TARSK_XML_PREFIX

// The element patterns, compiled once for each tag (the tags are the
// program's own).
const RE2& cached_element_pattern(std::string_view tag) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::unique_ptr<RE2>> patterns;
  // The lock covers only the lookup and the compilation. The returned reference stays valid after
  // it is released, because an entry is never erased or replaced and the pattern lives on the
  // heap, where growth of the map does not move it. Matching with a const RE2 from several threads
  // needs no lock.
  std::lock_guard lock(mutex);
  auto& slot = patterns[std::string(tag)];
  if (!slot) slot = element_pattern(tag);
  return *slot;
}

// Returns a copy, so the result does not depend on the lifetime of `block`. A pattern that failed
// to compile gives the same answer as an element that is absent.
std::optional<std::string> element_text(std::string_view block, const RE2& pattern) {
  if (!pattern.ok()) return std::nullopt;
  re2::StringPiece rest(block.data(), block.size());
  re2::StringPiece content;
  // Each round continues after the previous match, so blank elements are passed over: "<a>
  // </a><a>5</a>" gives "5". That matters when an answer repeats a property, once empty and once
  // with its value.
  while (RE2::FindAndConsume(&rest, pattern, &content)) {
    const std::string_view trimmed =
        base::unicode::trim_white_space(std::string_view(content.data(), content.size()));
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// -1 marks a character that is not a hexadecimal digit, which lets `percent_decode_name` tell
// "%0G" from a real zero.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A signed decimal with an optional sign, nothing else; 0 otherwise.
std::int64_t parse_size(std::string_view text) {
  std::string_view digits = text;
  // `std::from_chars` accepts a leading "-" but not a "+", so the plus is removed by hand. The
  // next test then refuses a second sign: "+12" gives 12, while "++12" and "+-12" give 0.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (text.starts_with('+') && digits.front() == '-'))
    return 0;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Comparing `end` with the end of the text refuses trailing characters, so "12 B" is 0 and not
  // 12. A number beyond 64 bits sets `error` and is 0 as well.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

CoreError dav_error(std::string_view what, std::string_view detail) {
  return CoreError::gateway(std::string(what) + std::string(detail));
}

std::string dav_status(int status) { return http::http_status_text(status); }

// Bytes a URL cannot hold as they stand.
// What escapes: bytes of a URL (`Url`), of a file name in it (`Name`: "#"
// and "?" too), of a folder's segment (`Segment`: "%" too, so that what the
// user typed is the folder's name, never an escape of another).
enum class Escape { Url, Name, Segment };

// Takes an unsigned char because a plain char may be signed, and UTF-8 bytes from 0x80 up would
// then compare as negative. The range test covers controls, the space, DEL and all non-ASCII
// bytes.
bool needs_escape(unsigned char c, Escape kind) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '`':
    case '{':
    case '}':
      return true;
    case '#':
    case '?':
      return kind != Escape::Url;
    case '%':
      return kind == Escape::Segment;
    default:
      return false;
  }
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "ü" is C3 BC
// and turns into "%C3%BC". Running the `Url` kind over text that is already escaped changes
// nothing, since that kind leaves "%" alone; `make_request` and `move_file` depend on this.
std::string escape_url_text(std::string_view text, Escape kind) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c, kind)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string_view trim_slashes_end(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  return trim_slashes_end(text);
}

// Whether a request carries a bundle's bytes, and so has no bound on its
// whole length.
enum class Exchanged { Answer, Transfer };

http::HttpRequest make_request(const WebDavClient& client, std::string method, std::string url,
                               Exchanged kind = Exchanged::Answer) {
  const WebDavConfig& config = client.config();
  http::HttpRequest request;
  request.method = std::move(method);
  // The folder path and file name arrive escaped; this pass is for the host part, which
  // `webdav_base_url` copies as typed.
  request.url = escape_url_text(url, Escape::Url);
  request.headers.push_back(
      {"Authorization", "Basic " + base::base64_encode(config.username + ":" + config.password)});
  request.proxy = http::ProxySettings::none();
  const WebDavTimeLimits& limits = client.limits();
  // A transfer gets no total limit here, so its duration is bounded by the stall window, the rate
  // floor and, when there is one, the deadline below.
  if (kind == Exchanged::Answer) request.total_timeout = limits.request_limit;
  if (limits.deadline) {
    // Rounding up and the floor of 1 ms keep the bound positive even when the deadline has passed,
    // so such a request still gets a real, very short timeout instead of zero or a negative value.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *limits.deadline - std::chrono::steady_clock::now());
    const auto bound = std::max(left, std::chrono::milliseconds(1));
    // The tighter bound wins: a 300 s request limit with 10 s left becomes 10 s. A transfer has no
    // total limit to compare with, so `value_or` makes the deadline its limit.
    request.total_timeout = std::min(request.total_timeout.value_or(bound), bound);
  }
  request.low_speed_limit = 1;
  request.low_speed_window = limits.stall_window;
  if (kind == Exchanged::Transfer) {
    request.rate_floor = limits.rate_floor;
    request.rate_floor_window = limits.rate_floor_window;
  }
  request.verify_tls = !config.accept_invalid_certs;
  return request;
}

// One exchange: the head, then the body handed to `on_body` piece by piece
// (none: a little is read and the rest dropped). `on_body` returns an error
// text to stop reading.
struct Exchange {
  // Stays 0 when `send_error` is set. With `read_error` the status is the real one, so a caller
  // can still judge the answer by it and decide whether a broken body matters.
  int status = 0;
  std::optional<std::string> send_error;  // nothing usable came back
  std::optional<std::string> read_error;  // the body failed after the head
};

// Called with the status and each piece of the body.
using BodySink = std::function<std::optional<std::string>(int status, std::string_view piece)>;

// Blocks until the answer ends, fails, or is given up. An HTTP error status is not a failure at
// this level; it is handed back in `status` for the caller to judge.
Exchange exchange(const WebDavClient& client, http::HttpRequest request,
                  const BodySink& on_body = {}) {
  Exchange result;
  // A client that is already stopped sends nothing, and fails with the same text as a request
  // cancelled under way.
  if (client.stop().stop_requested()) {
    result.send_error = "request cancelled";
    return result;
  }
  auto opened = http::open_stream(std::move(request));
  if (!opened) {
    result.send_error = opened.error().message;
    return result;
  }
  http::ResponseStream& stream = *opened;
  // Declared after `stream` so that it is destroyed first: its destructor waits for a callback
  // running on another thread, so `cancel` cannot reach a stream that is gone. If the stop came
  // after the check above, the constructor calls the callback at once, so no stop is lost in
  // between.
  std::stop_callback cancel(client.stop(), [&stream] { stream.cancel(); });
  const http::HeadWait head = stream.wait_head();
  if (head.kind != http::HeadWait::Kind::Head) {
    result.send_error = head.error.message;
    return result;
  }
  result.status = head.head.status;
  std::size_t drained = 0;
  for (;;) {
    http::StreamItem item = stream.next();
    if (item.kind == http::StreamItem::Kind::End) break;
    if (item.kind == http::StreamItem::Kind::Error) {
      result.read_error = item.error.message;
      break;
    }
    if (item.kind != http::StreamItem::Kind::Data) continue;
    if (on_body) {
      if (auto failed = on_body(result.status, item.data)) {
        // The sink's own text takes the place of a read error, so a caller whose sink can refuse
        // has to tell its refusals from a broken connection, by checking the status or its own
        // variable first.
        result.read_error = std::move(*failed);
        break;
      }
    } else {
      drained += item.data.size();
      // Giving up on a long body is not an error: `read_error` stays empty and the status stands.
      if (drained > kWebDavDrainBytes) break;
    }
  }
  return result;
}

// Covers the whole 2xx range, so a PROPFIND's usual 207 counts. Upload, delete and move do not use
// it; they accept only the particular codes they name.
bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace

Result<WebDavClient> build_webdav_http_client(WebDavConfig config, std::stop_token stop,
                                              WebDavTimeLimits limits) {
  return WebDavClient(std::move(config), std::move(stop), limits);
}

WebDavClient webdav_cleanup_client(const WebDavClient& client) {
  WebDavTimeLimits limits = client.limits();
  // The end is fixed once, when the client is made, so all clean-up requests share one time budget
  // instead of each getting a fresh one. An earlier deadline of the original client is kept.
  const auto ends = std::chrono::steady_clock::now() + kRemoteCleanupTime;
  limits.deadline = limits.deadline ? std::min(*limits.deadline, ends) : ends;
  limits.stall_window =
      std::min<std::chrono::milliseconds>(limits.stall_window, kRemoteCleanupTime);
  // After a stop the original token would cancel every clean-up request before it was sent, so the
  // clean-up token takes over. When the work failed without a stop, the original token still
  // applies and a first cancel ends the clean-up.
  const std::stop_token& stop =
      client.stop().stop_requested() ? client.cleanup_stop() : client.stop();
  return WebDavClient(client.config(), stop, limits, client.cleanup_stop());
}

namespace {

// `path` with each of its segments encoded; its slashes, doubled ones
// among them, as they are.
std::string encoded_path(std::string_view path) {
  // Splitting comes before escaping, so slashes remain separators while a typed "%" is escaped:
  // "a%2F/b c" becomes "a%252F/b%20c". An empty segment adds nothing, which is how doubled slashes
  // survive.
  std::string encoded;
  for (;;) {
    const std::size_t slash = path.find('/');
    encoded += escape_url_text(path.substr(0, slash), Escape::Segment);
    if (slash == std::string_view::npos) break;
    encoded += '/';
    path.remove_prefix(slash + 1);
  }
  return encoded;
}

}  // namespace

// The result ends in exactly one slash that this function adds, and `webdav_file_url` relies on it
// when it appends the name directly.
std::string webdav_base_url(const WebDavConfig& config) {
  const std::string_view host = trim_slashes_end(config.host);
  const std::string path = encoded_path(trim_slashes(config.path));
  std::string url(host);
  url += '/';
  // Without this test an empty path, or one made of slashes only, would give a URL ending in "//".
  if (!path.empty()) {
    url += path;
    url += '/';
  }
  return url;
}

std::string webdav_file_url(const WebDavConfig& config, std::string_view file_name) {
  return webdav_base_url(config) + escape_url_text(file_name, Escape::Name);
}

// Probes the folder first and creates levels only after a 404, so the usual case costs one
// request. The probe is judged by its status alone; a body that breaks off afterwards is ignored.
Result<void> webdav_ensure_collection(const WebDavClient& client) {
  const WebDavConfig& config = client.config();
  http::HttpRequest probe = make_request(client, "PROPFIND", webdav_base_url(config));
  probe.headers.push_back({"Depth", "0"});
  const Exchange found = exchange(client, std::move(probe));
  if (found.send_error) {
    return std::unexpected(dav_error("WebDAV connection failed: ", *found.send_error));
  }
  switch (found.status) {
    case 200:
    case 207:
      return {};
    case 401:
    case 403:
      return std::unexpected(CoreError::gateway("WebDAV authentication failed"));
    case 404:
      break;
    default:
      return std::unexpected(dav_error("WebDAV error: HTTP ", dav_status(found.status)));
  }

  // A MKCOL creates one level and needs its parent to exist, so the path is walked from the top.
  // For "/x/y/" the requests are for "x/" and then "x/y/".
  const std::string_view host = trim_slashes_end(config.host);
  std::string_view path = trim_slashes(config.path);
  std::string running;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty()) continue;
    if (!running.empty()) running += '/';
    // `running` holds the path as typed and is encoded again for each URL, so the error text below
    // names the folder the way the user wrote it.
    running += segment;
    const std::string url = std::string(host) + "/" + encoded_path(running) + "/";
    const Exchange made = exchange(client, make_request(client, "MKCOL", url));
    if (made.send_error) {
      return std::unexpected(dav_error("WebDAV MKCOL failed: ", *made.send_error));
    }
    // 405 is the answer to a MKCOL on something that already exists, which is normal for upper
    // levels and for a folder another client has just made. Treating it as a failure would stop
    // the walk at the first existing level.
    if (made.status != 200 && made.status != 201 && made.status != 405) {
      return std::unexpected(CoreError::gateway("WebDAV mkdir failed for '" + running + "': HTTP " +
                                                dav_status(made.status)));
    }
  }
  return {};
}

Result<std::vector<RemoteBackupInfo>> webdav_list_folder(const WebDavClient& client,
                                                         std::vector<std::string>* other_files) {
  http::HttpRequest request = make_request(client, "PROPFIND", webdav_base_url(client.config()));
  request.headers.push_back({"Depth", "1"});
  request.headers.push_back({"Content-Type", "application/xml; charset=utf-8"});
  request.body = std::string(kPropfindBody);
  std::string body;
  const Exchange listed = exchange(
      client, std::move(request),
      [&](int status, std::string_view piece) -> std::optional<std::string> {
        // Ends the reading of an error answer at once. The text "not read" never reaches the user,
        // because the status is tested before `read_error` below; swapping those two tests would
        // hide the HTTP status.
        if (!is_success(status)) return "not read";
        // Tested before appending, so `body` never grows past the limit. An answer of exactly the
        // limit is accepted, and a longer one fails as a whole instead of giving a shortened list.
        if (body.size() + piece.size() > kMaxWebDavListingBytes) {
          return "response body exceeds " + std::to_string(kMaxWebDavListingBytes) + " bytes";
        }
        body.append(piece);
        return std::nullopt;
      });
  if (listed.send_error) {
    return std::unexpected(dav_error("WebDAV PROPFIND failed: ", *listed.send_error));
  }
  if (!is_success(listed.status)) {
    return std::unexpected(dav_error("WebDAV list failed: HTTP ", dav_status(listed.status)));
  }
  if (listed.read_error) {
    return std::unexpected(dav_error("Failed to read WebDAV response: ", *listed.read_error));
  }
  return parse_webdav_listing(body, other_files);
}

// The folder check may create the folder, so on a first use this gives an empty list where
// `webdav_list_folder` alone would report a 404.
Result<std::vector<RemoteBackupInfo>> webdav_list_remote_backups(
    const WebDavClient& client, std::vector<std::string>* other_files) {
  TRY(webdav_ensure_collection(client));
  return webdav_list_folder(client, other_files);
}

Result<void> webdav_delete_file(const WebDavClient& client, std::string_view file_name) {
  const Exchange deleted =
      exchange(client, make_request(client, "DELETE", webdav_file_url(client.config(), file_name)));
  if (deleted.send_error) {
    return std::unexpected(dav_error("WebDAV delete failed: ", *deleted.send_error));
  }
  // 404 counts as success because the wanted state, no such file, holds already; a delete can
  // therefore be repeated after an answer was lost.
  if (deleted.status == 200 || deleted.status == 204 || deleted.status == 404) return {};
  return std::unexpected(dav_error("WebDAV delete failed: HTTP ", dav_status(deleted.status)));
}

Result<void> webdav_upload_file(const WebDavClient& client, std::string_view file_name,
                                const fs::path& file) {
  {
    // The file is opened here only to find out whether it can be read. A missing or unreadable
    // file is thus reported with the system's own error text before a connection is made, not as
    // an upload failure.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(
          dav_error("Failed to read file: ", base::process::os_error_text(errno)));
    }
    ::close(fd);
  }
  http::HttpRequest request =
      make_request(client, "PUT", webdav_file_url(client.config(), file_name), Exchanged::Transfer);
  request.headers.push_back({"Content-Type", "application/octet-stream"});
  // Only the path is handed over, so the file has to stay in place and unchanged until the
  // exchange returns.
  request.body_file = file.string();
  const Exchange put = exchange(client, std::move(request));
  if (put.send_error) return std::unexpected(dav_error("WebDAV upload failed: ", *put.send_error));
  if (put.status == 200 || put.status == 201 || put.status == 204) {
    // An answer that stalls (or breaks) after its status has not told
    // whether the file is whole: that is what the upload failed of.
    if (put.read_error)
      return std::unexpected(dav_error("WebDAV upload failed: ", *put.read_error));
    return {};
  }
  return std::unexpected(dav_error("WebDAV upload failed: HTTP ", dav_status(put.status)));
}

namespace {

// The MOVE and its status (0 when nothing usable came back).
std::pair<int, Result<void>> move_file(const WebDavClient& client, std::string_view from,
                                       std::string_view to) {
  http::HttpRequest request = make_request(client, "MOVE", webdav_file_url(client.config(), from));
  // `make_request` escapes the request URL but not header values, so the destination needs the
  // same pass over its host part here. Without it the two URLs could spell the same host
  // differently.
  request.headers.push_back(
      {"Destination", escape_url_text(webdav_file_url(client.config(), to), Escape::Url)});
  // "F" makes the server refuse a taken name with 412 instead of replacing the file. That answer
  // takes the error path below, with its status kept in the pair.
  request.headers.push_back({"Overwrite", "F"});
  const Exchange moved = exchange(client, std::move(request));
  if (moved.send_error)
    return {0, std::unexpected(dav_error("WebDAV move failed: ", *moved.send_error))};
  if (moved.status == 201 || moved.status == 204) return {moved.status, {}};
  return {moved.status,
          std::unexpected(dav_error("WebDAV move failed: HTTP ", dav_status(moved.status)))};
}

}  // namespace

Result<void> webdav_move_file(const WebDavClient& client, std::string_view from,
                              std::string_view to, int* status) {
  auto [answered, done] = move_file(client, from, to);
  // Written on failure too, so a caller can tell a refusal such as 412 from 0, where no answer
  // came and it is unknown whether the server carried out the move.
  if (status != nullptr) *status = answered;
  return done;
}

namespace {

// What a PROPFIND "Depth: 0" of one file found.
struct SizeLookup {
  Exchange exchange;
  std::optional<std::string> length;  // getcontentlength, when given
};

// Leaves the judging of errors to `webdav_file_size`: `length` is filled only from a 2xx answer
// read to its end, so a value from a body cut short is never used.
SizeLookup look_up_size(const WebDavClient& client, std::string_view file_name) {
  http::HttpRequest request =
      make_request(client, "PROPFIND", webdav_file_url(client.config(), file_name));
  request.headers.push_back({"Depth", "0"});
  request.headers.push_back({"Content-Type", "application/xml; charset=utf-8"});
  request.body = std::string(kPropfindBody);
  std::string body;
  SizeLookup found;
  found.exchange = exchange(client, std::move(request),
                            [&](int status, std::string_view piece) -> std::optional<std::string> {
                              if (!is_success(status)) return "not read";
                              // One file's properties are short, so the small drain limit is
                              // enough here. A longer answer ends with a read error and no length.
                              if (body.size() + piece.size() > kWebDavDrainBytes)
                                return "answer too long";
                              body.append(piece);
                              return std::nullopt;
                            });
  if (is_success(found.exchange.status) && !found.exchange.read_error)
    found.length = element_text(body, cached_element_pattern("getcontentlength"));
  return found;
}

}  // namespace

// Sends no property list and ignores the body, since the status alone answers the question.
// Statuses other than 2xx and 404 are errors, so a refused login is not mistaken for a missing
// file.
Result<bool> webdav_file_exists(const WebDavClient& client, std::string_view file_name) {
  http::HttpRequest request =
      make_request(client, "PROPFIND", webdav_file_url(client.config(), file_name));
  request.headers.push_back({"Depth", "0"});
  const Exchange found = exchange(client, std::move(request));
  if (found.send_error)
    return std::unexpected(dav_error("WebDAV PROPFIND failed: ", *found.send_error));
  if (found.status == 404) return false;
  if (is_success(found.status)) return true;
  return std::unexpected(dav_error("WebDAV PROPFIND failed: HTTP ", dav_status(found.status)));
}

Result<std::optional<std::int64_t>> webdav_file_size(const WebDavClient& client,
                                                     std::string_view file_name) {
  const SizeLookup found = look_up_size(client, file_name);
  if (found.exchange.send_error)
    return std::unexpected(dav_error("WebDAV PROPFIND failed: ", *found.exchange.send_error));
  // A success that holds no value: the outer result says the question was answered, the empty
  // optional says there is no such file.
  if (found.exchange.status == 404) return std::nullopt;
  if (!is_success(found.exchange.status)) {
    return std::unexpected(
        dav_error("WebDAV PROPFIND failed: HTTP ", dav_status(found.exchange.status)));
  }
  if (found.exchange.read_error)
    return std::unexpected(
        dav_error("Failed to read WebDAV response: ", *found.exchange.read_error));
  // -1 keeps "the file is there but its size is unknown" apart from both the empty optional and a
  // real size of 0. A negative number from the server is folded into the same -1.
  if (!found.length) return std::optional<std::int64_t>(-1);
  const std::int64_t size = parse_size(*found.length);
  return std::optional<std::int64_t>(size < 0 ? -1 : size);
}

// Writes from the current position of `fd` and neither closes nor truncates it; the caller keeps
// ownership. After a failure the file may hold the first part of the body, so its content counts
// only when this succeeds.
Result<void> webdav_download_file(const WebDavClient& client, std::string_view file_name, int fd) {
  std::optional<std::string> write_error;
  const Exchange got = exchange(
      client,
      make_request(client, "GET", webdav_file_url(client.config(), file_name), Exchanged::Transfer),
      [&](int status, std::string_view piece) -> std::optional<std::string> {
        // Only a success's body goes into the file.
        if (!is_success(status)) return "not read";
        while (!piece.empty()) {
          // `write` may take fewer bytes than offered, so the rest is offered again until the
          // piece is used up. A call interrupted by a signal (EINTR) wrote nothing and is simply
          // repeated.
          const ssize_t done = ::write(fd, piece.data(), piece.size());
          if (done < 0) {
            if (errno == EINTR) continue;
            // Kept outside the exchange because returning it also makes it the `read_error`.
            // Testing `write_error` first below lets a full disk be reported as a write failure
            // and not as a broken download.
            write_error = base::process::os_error_text(errno);
            return write_error;
          }
          piece.remove_prefix(static_cast<std::size_t>(done));
        }
        return std::nullopt;
      });
  if (got.send_error)
    return std::unexpected(dav_error("WebDAV download failed: ", *got.send_error));
  if (!is_success(got.status)) {
    return std::unexpected(dav_error("WebDAV download failed: HTTP ", dav_status(got.status)));
  }
  if (write_error) return std::unexpected(dav_error("Failed to write file: ", *write_error));
  if (got.read_error)
    return std::unexpected(dav_error("Failed to read WebDAV download: ", *got.read_error));
  return {};
}

std::vector<RemoteBackupInfo> parse_webdav_listing(std::string_view raw,
                                                   std::vector<std::string>* other_files) {
  // Malformed bytes are replaced first, because RE2 matches UTF-8 text. The views cut below point
  // into this string, so it has to outlive the loop and stay unchanged.
  const std::string body = base::unicode::to_utf8_lossy(raw);
  const RE2& responses = response_pattern();
  const RE2& collection = collection_pattern();
  const RE2& href_pattern = cached_element_pattern("href");
  const RE2& length_pattern = cached_element_pattern("getcontentlength");
  const RE2& modified_pattern = cached_element_pattern("getlastmodified");

  std::vector<RemoteBackupInfo> backups;
  // A name an answer gives twice (a server that repeats an entry) is one
  // file: the first block says what it is.
  std::unordered_set<std::string> names;
  re2::StringPiece rest(body.data(), body.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&rest, responses, &match)) {
    const std::string_view block(match.data(), match.size());
    // Skips folders, the listed folder's own entry among them, before their name is recorded in
    // `names`. The test on "/" below catches folders that are marked only by their href.
    if (RE2::PartialMatch(match, collection)) continue;
    const std::string href = element_text(block, href_pattern).value_or("");
    if (href.empty() || href.ends_with('/')) continue;
    const std::size_t slash = href.rfind('/');
    // Only the last segment counts, so full URLs and bare paths both work: "/dav/b%20c" gives "b
    // c". The cut comes before the decoding, so an escaped slash stays part of the name: "a%2Fb"
    // is the one name "a/b".
    const std::string name =
        percent_decode_name(slash == std::string::npos ? href : href.substr(slash + 1));
    // The name is recorded before it is known to be a bundle, so this one test removes repeats
    // from both `backups` and `other_files`.
    if (name.empty() || !names.insert(name).second) continue;
    if (!is_remote_backup_name(name)) {
      if (other_files != nullptr) other_files->push_back(name);
      continue;
    }
    RemoteBackupInfo info;
    // A missing or unreadable length becomes 0 and a missing date an empty string; the entry is
    // still listed, since its name is enough to identify the bundle.
    info.size = parse_size(element_text(block, length_pattern).value_or(""));
    info.last_modified = element_text(block, modified_pattern).value_or("");
    info.hostname = hostname_from_backup_name(name);
    info.file_name = name;
    backups.push_back(std::move(info));
  }
  sort_remote_backups(backups);
  return backups;
}

std::optional<std::string> xml_element_text(std::string_view block, std::string_view tag) {
  return element_text(block, cached_element_pattern(tag));
}

std::string percent_decode_name(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%" or "%4" at the end is kept as it stands, as
    // is "%zz". In "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        // The loop's own step passes the "%", this one the two digits. Decoded bytes are not
        // looked at again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // The UTF-8 check waits until all bytes are collected, because one character can span several
  // escapes: "%C3%BC" is valid only as a pair.
  return base::unicode::to_utf8_lossy(bytes);
}

}  // namespace tarsk::core
