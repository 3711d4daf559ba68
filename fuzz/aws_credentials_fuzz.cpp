// The readers of the default credential chain: the shared credentials and
// config files (`parse_aws_ini`, `profile_credentials`), the container and
// instance metadata answers (`parse_metadata_credentials`) and the
// container URL check (`is_allowed_container_url`, on the input's first
// line).
//
// Whatever the input: section names and keys are trimmed, keys lower case
// and never empty, values trimmed; a profile's keys are what its section
// holds, both not empty, a token never empty; written back as an INI file,
// the sections read again as the same sections; a metadata answer gives
// keys that are not empty (a token never empty) or an error text that
// quotes nothing of the answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/aws/credentials.hpp"
#include "base/unicode.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::aws_credentials_target {
namespace {

using namespace tarsk;

bool trimmed(std::string_view text) {
  return base::unicode::trim_white_space(text).size() == text.size();
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(aws_credentials)(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const base::aws::AwsIniSections sections = base::aws::parse_aws_ini(input);
  std::string written;
  bool writable = true;
  for (const auto& [name, keys] : sections) {
    FUZZ_CHECK(trimmed(name));
    // A name holding "]" or a line break does not survive writing.
    if (name.find_first_of("]\r\n") != std::string::npos || name.empty()) writable = false;
    written += "[" + name + "]\n";
    for (const auto& [key, value] : keys) {
      FUZZ_CHECK(!key.empty() && trimmed(key));
      FUZZ_CHECK(key == base::unicode::ascii_lowercase(key));
      FUZZ_CHECK(trimmed(value));
      if (key.find_first_of("=\r\n[#;") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        writable = false;
      }
      written += key + " = " + value + "\n";
    }
    if (auto credentials = base::aws::profile_credentials(sections, name)) {
      FUZZ_CHECK(credentials->access_key_id == keys.at("aws_access_key_id"));
      FUZZ_CHECK(credentials->secret_access_key == keys.at("aws_secret_access_key"));
      FUZZ_CHECK(!credentials->access_key_id.empty() && !credentials->secret_access_key.empty());
      if (credentials->session_token) FUZZ_CHECK(!credentials->session_token->empty());
    }
  }
  if (writable) FUZZ_CHECK(base::aws::parse_aws_ini(written) == sections);

  if (auto found = base::aws::parse_metadata_credentials(input)) {
    FUZZ_CHECK(!found->credentials.access_key_id.empty());
    FUZZ_CHECK(!found->credentials.secret_access_key.empty());
    if (found->credentials.session_token) FUZZ_CHECK(!found->credentials.session_token->empty());
  } else {
    FUZZ_CHECK(found.error().starts_with("the answer"));
  }

  const std::string_view line = input.substr(0, input.find('\n'));
  if (base::aws::is_allowed_container_url(line)) {
    FUZZ_CHECK(line.find("://") != std::string_view::npos);
  }
  return 0;
}

}  // namespace tarsk::fuzz::aws_credentials_target
