// Secret redaction of relayed text (base/redact.hpp), whole and as a stream.
//
// The input holds two secrets (each a length byte, taken modulo 24, and that
// many bytes), then the text. The text cut into pieces and fed to a
// StreamRedactor gives exactly what redact_secrets gives for the whole text,
// and the redactor never holds back more than eight bytes for each byte of
// its longest secret. When no secret holds a byte of the marker, the result
// holds no secret in any form (no raw one, and redacting it again changes
// nothing). The same pieces with what is held released after every other
// one (as a relay releases a tail it cannot hold longer) leave nothing
// held after each release but an escape or a character cut at its end, and,
// when no secret holds a byte of the marker, no raw secret in what went out
// either: one that began in what was released is cut there.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/redact.hpp"
#include "fuzz/fuzz_check.hpp"

namespace tarsk::fuzz::secret_redaction_target {
namespace {

std::string take_secret(std::string_view& input) {
  if (input.empty()) return {};
  const std::size_t length = static_cast<unsigned char>(input.front()) % 24;
  input.remove_prefix(1);
  const std::string secret(input.substr(0, length));
  input.remove_prefix(secret.size());
  return secret;
}

}  // namespace

extern "C" int TARSK_FUZZ_ENTRY(secret_redaction)(const std::uint8_t* data, std::size_t size) {
  std::string_view input = tarsk::fuzz::as_text(data, size);
  std::vector<std::string> secrets;
  secrets.push_back(take_secret(input));
  secrets.push_back(take_secret(input));
  const std::string_view text = input;

  const std::string whole = tarsk::base::redact_secrets(text, secrets);

  std::size_t longest = 0;
  for (const auto& secret : secrets) longest = std::max(longest, secret.size());
  const std::vector<std::string_view> pieces = tarsk::fuzz::split_pieces(text);
  tarsk::base::StreamRedactor redactor(secrets);
  std::string streamed;
  for (const std::string_view piece : pieces) {
    streamed += redactor.push(piece);
    FUZZ_CHECK(redactor.held() <= 8 * longest);
  }
  streamed += redactor.finish();
  FUZZ_CHECK(redactor.held() == 0);
  FUZZ_CHECK(streamed == whole);

  tarsk::base::StreamRedactor releasing(secrets);
  std::string released;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    released += releasing.push(pieces[i]);
    FUZZ_CHECK(releasing.held() <= 8 * longest);
    if (i % 2 == 0) {
      released += releasing.release();
      FUZZ_CHECK(releasing.held() <= tarsk::base::StreamRedactor::kMaxCutFormBytes);
    }
  }
  released += releasing.finish();

  const bool apart = std::none_of(secrets.begin(), secrets.end(), [](const std::string& secret) {
    return secret.find_first_of(tarsk::base::kRedactedMarker) != std::string::npos;
  });
  if (apart) {
    for (const auto& secret : secrets) {
      FUZZ_CHECK(secret.empty() || whole.find(secret) == std::string::npos);
      FUZZ_CHECK(secret.empty() || released.find(secret) == std::string::npos);
    }
    FUZZ_CHECK(tarsk::base::redact_secrets(whole, secrets) == whole);
  }
  return 0;
}

}  // namespace tarsk::fuzz::secret_redaction_target
