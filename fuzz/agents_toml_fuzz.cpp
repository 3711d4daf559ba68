// The reader of the agent configuration file `agents.toml`, and our writer.
//
// Whatever the input: a configuration or an error text. A configuration that
// reads is valid; written in our layout it reads back as the same records
// with nothing left to normalise, and writing that again gives the same
// bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acp-client/config/agents_file.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::agents_toml_target {
namespace {

using namespace tarsk;

// Program lookups see no PATH and no home folder.
bool quiet_environment() {
  ::setenv("PATH", "", 1);
  ::unsetenv("HOME");
  return true;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(agents_toml)(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = quiet_environment();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = acp::parse_agents_text(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  FUZZ_CHECK(acp::validate_agents_file(parsed->file).has_value());
  auto written = acp::agents_file_toml(parsed->file);
  FUZZ_CHECK(written.has_value());
  auto again = acp::parse_agents_text(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(!again->changed);
  FUZZ_CHECK(again->file == parsed->file);
  FUZZ_CHECK(acp::agents_file_toml(again->file) == written);
  return 0;
}

}  // namespace tarsk::fuzz::agents_toml_target
