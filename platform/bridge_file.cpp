/*
 * Stores a bridge's url and token as a small JSON object, and reads them back as a host, a port
 * and the token. The writer takes the file's full path but the reader takes its directory, so the
 * two meet only when the path is `bridge.json` in that directory. Failures come back as text
 * naming the file.
 */
#include "platform/bridge_file.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "base/atomic_file.hpp"
#include "base/json/read.hpp"
#include "base/json/text.hpp"
#include "base/json/value.hpp"
#include "platform/bridge.hpp"

namespace tarsk::platform {

HostResult<void> write_bridge_file(const std::filesystem::path& file, const std::string& url,
                                   const std::string& token) {
  const std::string text = "{\"url\":" + base::json::compact_string(url) +
                           ",\"token\":" + base::json::compact_string(token) + "}";
  // It names this run's listener only: not flushed to the disk, which a
  // start would wait for (a power loss ends the run it names too).
  auto written = base::write_file_atomically_steps(
      file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600,
      base::StagingName::after_target, base::Flush::process_only);
  if (!written) {
    return std::unexpected("could not write " + file.string() + ": " +
                           written.error().error.message());
  }
  return {};
}

HostResult<BridgeInfo> read_bridge_info(const std::filesystem::path& home) {
  auto file = home / "bridge.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("no running instance (" + file.string() + " not found)");
  std::stringstream text;
  text << in.rdbuf();
  // Written by our own program; a repeated key is not worth refusing here.
  static constexpr base::json::Field kFields[] = {{"url", true}, {"token", true}};
  static constexpr base::json::RecordShape kShape{"BridgeInfo", kFields, false};
  BridgeInfo info;
  auto read = base::json::read_text_lenient(text.str(), [&](const base::json::Json& value) {
    return base::json::read_record(value, kShape,
                                   [&](std::size_t field, const base::json::Json& member) {
                                     // `field` is the position in `kFields`, 0 for the url and 1
                                     // for the token: reordering that array alone would swap the
                                     // two.
                                     return base::json::assign(field == 0 ? info.url : info.token,
                                                               member, base::json::read_string);
                                   });
  });
  if (!read) return std::unexpected(file.string() + " is malformed");
  constexpr std::string_view kPrefix = "http://";
  std::string_view rest(info.url);
  if (!rest.starts_with(kPrefix)) return std::unexpected(file.string() + " is malformed");
  rest.remove_prefix(kPrefix.size());
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(file.string() + " is malformed");
  info.host = std::string(rest.substr(0, colon));
  auto port_text = rest.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // `from_chars` stops at the first character that is no digit, so the end check refuses "8080/".
  // Parsing into an `unsigned` lets 70000 reach the range check, where the cast below would have
  // made it 4464.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::unexpected(file.string() + " is malformed");
  }
  info.port = static_cast<std::uint16_t>(port);
  return info;
}

}  // namespace tarsk::platform
