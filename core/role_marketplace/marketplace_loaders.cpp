/*
 * Downloads a source's file and converts its records into marketplace entries. A source key
 * selects a URL, the fetched body is decoded to text, and a reader walks that text and hands each
 * entry to a sink as soon as it is made. The parse functions are the same readers with a sink that
 * collects into a vector. Failures travel up as texts in std::expected, and a reader may have
 * filled the sink before it reports one. The one piece of mutable state shared between calls is
 * the time limit override, guarded by a mutex.
 */
#include "core/role_marketplace/marketplace_loaders.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "base/http/charset.hpp"
#include "base/http/engine.hpp"
#include "base/http/status.hpp"
#include "base/json/parse.hpp"
#include "base/json/read.hpp"
#include "base/json/record_table.hpp"
#include "base/json/text.hpp"
#include "base/unicode.hpp"
#include "core/role_marketplace/csv_records.hpp"
#include "core/role_marketplace/marketplace_fields.hpp"

namespace tarsk::core {
namespace {

namespace http = base::http;
namespace json = base::json;
namespace unicode = base::unicode;

constexpr std::string_view kDefaultVelmoraUrl =
    "https://raw.githubusercontent.com/velmora/velmora-prompts/main/prompts.csv";
constexpr std::string_view kDefaultQandorUrl =
    "https://raw.githubusercontent.com/qandor/qandor-prompts-zh/main/prompts-zh.json";
constexpr std::string_view kMarketplaceUserAgent = "Tarsk";
// What a client with default settings follows.
constexpr std::size_t kMarketplaceMaxRedirects = 10;

constexpr std::string_view kVelmoraAvatar = "\U0001F4AC";
constexpr std::string_view kQandorAvatar = "\U0001F9E0";
constexpr std::string_view kQandorTag = "中文";

// An optional override of the download time limit, with the lock that guards it. While it is empty
// the default limit applies.
struct FetchLimitHook {
  std::mutex mutex;
  std::optional<std::chrono::milliseconds> time_limit;
};

// A function-local static gives the getter and the setter one shared instance, built on first use;
// C++ makes that first construction thread-safe.
FetchLimitHook& fetch_limit_hook() {
  static FetchLimitHook hook;
  return hook;
}

std::chrono::milliseconds marketplace_time_limit() {
  FetchLimitHook& hook = fetch_limit_hook();
  std::lock_guard lock(hook.mutex);
  return hook.time_limit.value_or(kMarketplaceFetchTimeLimit);
}

// A variable set to an empty string counts as unset. The value is copied at once, so the result
// does not depend on the environment staying unchanged afterwards.
std::string url_from_env(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// One accepted act and prompt (both trimmed, neither blank) as an entry of
// `source`, the fields every source fills alike.
RoleMarketplaceEntry marketplace_entry(std::string_view source, std::string_view act,
                                       std::string_view prompt, std::string_view avatar) {
  // Tags and source_ref stay unset here, because they differ by source; each reader fills them in
  // before it hands the entry on.
  RoleMarketplaceEntry entry;
  // For source "velmora" and act "Node.js Expert" this gives "velmora-node-js-expert". Different
  // acts can share a slug, so the id is not a unique key.
  entry.id = fmt::format("{}-{}", source, marketplace_slug(act));
  entry.name = std::string(act);
  entry.description = marketplace_description(prompt);
  entry.system_prompt = std::string(prompt);
  entry.avatar = std::string(avatar);
  entry.avatar_type = "emoji";
  entry.avatar_value = std::string(avatar);
  entry.source_kind = std::string(source);
  entry.marketplace_source = std::string(source);
  return entry;
}

// The columns of a velmora record, by header position.
struct VelmoraColumns {
  std::optional<std::size_t> act;
  std::optional<std::size_t> prompt;
  std::optional<std::size_t> for_devs;
  std::optional<std::size_t> type;
};

// Compares each header cell with the four known names and stores its position through a member
// pointer. A slot that is already filled reveals a repeat: "act,prompt,act" sets act to 0, then
// finds it taken at position 2 and is refused.
std::expected<VelmoraColumns, std::string> velmora_columns(const std::vector<std::string>& header,
                                                           bool has_records) {
  VelmoraColumns columns;
  constexpr std::array<std::pair<std::string_view, std::optional<std::size_t> VelmoraColumns::*>, 4>
      kNamed = {{{"act", &VelmoraColumns::act},
                 {"prompt", &VelmoraColumns::prompt},
                 {"for_devs", &VelmoraColumns::for_devs},
                 {"type", &VelmoraColumns::type}}};
  for (std::size_t i = 0; i < header.size(); ++i) {
    for (const auto& [name, slot] : kNamed) {
      if (header[i] != name) continue;
      if (columns.*slot) return std::unexpected(fmt::format("duplicate field `{}`", name));
      columns.*slot = i;
    }
  }
  // A header with no records may lack act or prompt, as there is nothing to read from them. The
  // repeat check above applies either way.
  if (has_records) {
    if (!columns.act) return std::unexpected(std::string("missing field `act`"));
    if (!columns.prompt) return std::unexpected(std::string("missing field `prompt`"));
  }
  return columns;
}

// The record must be at least as long as the header that the positions came from, since they are
// used as plain indexes. A type of " Code " with for_devs "TRUE" gives "code", then "developer";
// with neither, the list is empty but still set.
std::vector<std::string> velmora_tags(const std::vector<std::string>& record,
                                      const VelmoraColumns& columns) {
  std::vector<std::string> tags;
  if (columns.type) {
    const std::string_view type = unicode::trim_white_space(record[*columns.type]);
    if (!type.empty()) tags.push_back(unicode::unicode_lower(type));
  }
  if (columns.for_devs && unicode::equals_ignoring_ascii_case(record[*columns.for_devs], "true"))
    tags.emplace_back("developer");
  return tags;
}

struct QandorElement {
  std::string act;
  std::string prompt;
};

// Each JSON member name is bound to its field and to a string reader, so a further member needs a
// line here as well as a field in the struct.
constexpr auto kQandorElementTable = json::record_table<QandorElement>(
    "RoleJsonEntry", {
                         json::member<&QandorElement::act, json::read_string>({"act", true}),
                         json::member<&QandorElement::prompt, json::read_string>({"prompt", true}),
                     });

json::ReadResult<QandorElement> read_qandor_element(const json::Json& value) {
  return kQandorElementTable.read(value);
}

}  // namespace

std::string velmora_marketplace_url() {
  return url_from_env("TARSK_ROLE_MARKETPLACE_VELMORA_URL", kDefaultVelmoraUrl);
}

std::string qandor_marketplace_url() {
  return url_from_env("TARSK_ROLE_MARKETPLACE_QANDOR_URL", kDefaultQandorUrl);
}

// Works in stages, each with its own way out: open, wait for the head, check the status, collect
// the body, decode. The texts returned are final, and the loaders pass them on as they are.
std::expected<std::string, std::string> fetch_marketplace_text(std::string_view url) {
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers.push_back({"User-Agent", std::string(kMarketplaceUserAgent)});
  request.proxy = http::ProxySettings::system();
  // Read once, so both timeouts below come from the same value even if the override changes
  // meanwhile.
  const std::chrono::milliseconds limit = marketplace_time_limit();
  request.total_timeout = limit;
  // Keeps the connect phase from being allowed longer than the whole exchange. A client default
  // that is already shorter stays as it is.
  request.connect_timeout = std::min(request.connect_timeout, limit);
  request.max_redirects = kMarketplaceMaxRedirects;

  auto opened = http::open_stream(std::move(request));
  if (!opened) return std::unexpected("Fetch failed: " + opened.error().message);
  // This refers into `opened`, which must therefore outlive every use of the stream.
  http::ResponseStream& stream = *opened;
  http::HeadWait head = stream.wait_head();
  if (head.kind != http::HeadWait::Kind::Head)
    return std::unexpected("Fetch failed: " + head.error.message);
  const int status = head.head.status;
  // A redirect status that still arrives here, after the client has done its following, is a
  // failure like any other.
  if (status < 200 || status > 299)
    return std::unexpected("Fetch returned status " + http::http_status_text(status));

  std::string body;
  for (;;) {
    http::StreamItem item = stream.next();
    if (item.kind == http::StreamItem::Kind::End) break;
    if (item.kind == http::StreamItem::Kind::Error) return std::unexpected(item.error.message);
    // Anything that is not the end, an error or data is passed over and the loop waits for the
    // next item.
    if (item.kind != http::StreamItem::Kind::Data) continue;
    // Checked before appending, so the collected body never grows past the limit. The limit is
    // 33,554,432 bytes: a body of exactly that size passes and one byte more is refused.
    if (body.size() + item.data.size() > kMarketplaceMaxBodyBytes)
      return std::unexpected(
          fmt::format("response body exceeds {} bytes", kMarketplaceMaxBodyBytes));
    body += item.data;
  }
  // Decoding waits for the complete body, so a character whose bytes were split between two items
  // is still decoded whole.
  return http::decode_body_text_with_bom(body, head.head.header("Content-Type"));
}

// Works out the column positions at the first data record and reuses them for the rest, which
// relies on the header callback having run before it.
MarketplaceRead read_velmora_csv(std::string_view text, const MarketplaceEntrySink& sink) {
  const auto refuse = [](std::string_view why) {
    return std::unexpected(fmt::format("Failed to parse Velmora CSV: {}", why));
  };
  std::vector<std::string> header;
  std::optional<VelmoraColumns> columns;
  std::optional<std::string> column_error;  // answered once the whole file reads
  auto read = read_csv_records(
      text, [&](std::vector<std::string>&& fields) { header = std::move(fields); },
      [&](std::vector<std::string>&& record) {
        // After a column error the remaining records are skipped but still read, so that a reader
        // error further down can take precedence.
        if (column_error) return;
        if (!columns) {
          auto found = velmora_columns(header, true);
          if (!found) {
            column_error = std::move(found).error();
            return;
          }
          columns = *found;
        }
        // Both views point into `record`, so it must stay unmodified until the entry and its tags
        // are built. The entry holds its own copies and may outlive this callback.
        const std::string_view act = unicode::trim_white_space(record[*columns->act]);
        const std::string_view prompt = unicode::trim_white_space(record[*columns->prompt]);
        if (act.empty() || prompt.empty()) return;
        RoleMarketplaceEntry entry = marketplace_entry(kVelmoraSource, act, prompt, kVelmoraAvatar);
        entry.tags = velmora_tags(record, *columns);
        entry.source_ref = fmt::format("velmora://{}", marketplace_slug(act));
        sink(std::move(entry));
      });
  if (!read) return refuse(read.error().message());
  if (column_error) return refuse(*column_error);
  // No record arrived, so the columns were never looked up. A header of "act,act" alone is still
  // refused here, while "act" alone succeeds with no entries.
  if (!columns) {
    if (auto found = velmora_columns(header, false); !found) return refuse(found.error());
  }
  return {};
}

MarketplaceLoad parse_velmora_csv(std::string_view text) {
  std::vector<RoleMarketplaceEntry> entries;
  auto read = read_velmora_csv(
      text, [&](RoleMarketplaceEntry&& entry) { entries.push_back(std::move(entry)); });
  // On a refusal the entries collected so far are dropped with the local vector, so the caller
  // gets a complete list or an error, never a part.
  if (!read) return std::unexpected(std::move(read).error());
  return entries;
}

// Takes the array's elements one by one from the streaming parser, so no tree of the whole list is
// built. An element that cannot be read is remembered rather than returned at once, and later
// elements are then ignored.
MarketplaceRead read_qandor_roles(std::string_view text, const MarketplaceEntrySink& sink) {
  const auto refuse = [](std::string_view why) {
    return std::unexpected(fmt::format("Failed to parse Qandor roles: {}", why));
  };
  std::optional<std::string> element_error;  // answered once the whole text parses
  auto document = json::parse_streamed(
      text, json::StreamShape{true, {}}, [&](const json::StreamedElement&, json::Json&& value) {
        if (element_error) return true;
        auto element = read_qandor_element(value);
        if (!element) {
          element_error = std::move(element).error().message;
          return true;
        }
        // The views point into `element`, which lives until this callback returns; the entry
        // copies what it needs.
        const std::string_view act = unicode::trim_white_space(element->act);
        const std::string_view prompt = unicode::trim_white_space(element->prompt);
        if (act.empty() || prompt.empty()) return true;
        RoleMarketplaceEntry entry = marketplace_entry(kQandorSource, act, prompt, kQandorAvatar);
        entry.tags = std::vector<std::string>{std::string(kQandorTag)};
        entry.source_ref = fmt::format("qandor-zh://{}", act);
        sink(std::move(entry));
        return true;
      });
  // The order decides which error is reported. For the unfinished text "[1," the element 1 is no
  // valid record, yet the answer is the syntax error.
  if (!document) return refuse(document.error().message);
  if (element_error) return refuse(*element_error);
  // The list streamed stands empty in its place; anything else is refused.
  if (auto list = json::read_sequence(
          *document, [](const json::Json&) -> json::ReadResult<void> { return {}; });
      !list) {
    return refuse(list.error().message);
  }
  return {};
}

MarketplaceLoad parse_qandor_roles(std::string_view text) {
  std::vector<RoleMarketplaceEntry> entries;
  auto read = read_qandor_roles(
      text, [&](RoleMarketplaceEntry&& entry) { entries.push_back(std::move(entry)); });
  if (!read) return std::unexpected(std::move(read).error());
  return entries;
}

MarketplaceLoad load_velmora_roles() {
  auto text = fetch_marketplace_text(velmora_marketplace_url());
  if (!text) return std::unexpected(std::move(text).error());
  return parse_velmora_csv(*text);
}

MarketplaceLoad load_qandor_roles() {
  auto text = fetch_marketplace_text(qandor_marketplace_url());
  if (!text) return std::unexpected(std::move(text).error());
  return parse_qandor_roles(*text);
}

// The two layers answer different questions: an empty optional means the key has no loader, while
// an error inside it means that the loader ran and failed.
std::optional<MarketplaceLoad> load_marketplace_source(std::string_view source_key) {
  if (source_key == kVelmoraSource) return load_velmora_roles();
  if (source_key == kQandorSource) return load_qandor_roles();
  return std::nullopt;
}

std::optional<MarketplaceRead> read_marketplace_source(std::string_view source_key,
                                                       const MarketplaceEntrySink& sink) {
  const bool velmora = source_key == kVelmoraSource;
  // Unknown keys leave before any download. From here on, a false `velmora` can only mean the
  // qandor source.
  if (!velmora && source_key != kQandorSource) return std::nullopt;
  auto text =
      fetch_marketplace_text(velmora ? velmora_marketplace_url() : qandor_marketplace_url());
  // A failed download is wrapped as an error, not as an empty optional, so the caller can tell it
  // from an unknown key. The sink has received nothing at this point.
  if (!text) return MarketplaceRead(std::unexpected(std::move(text).error()));
  return velmora ? read_velmora_csv(*text, sink) : read_qandor_roles(*text, sink);
}

// Affects downloads that read their limit after this call; one already under way keeps the value
// it started with. Passing no value restores the default, which a test has to do itself when it
// ends.
void set_marketplace_fetch_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  FetchLimitHook& hook = fetch_limit_hook();
  std::lock_guard lock(hook.mutex);
  hook.time_limit = limit;
}

}  // namespace tarsk::core
