// The redaction of relayed native event streams (NativeStreamRedactor): the
// first byte picks the family, the next one the secret's length (modulo 24)
// and that many bytes are the secret; the rest is the stream.
//
// Whatever the input: the stream cut into pieces gives what it gives whole
// (events are redacted at their end, deltas across their block); nothing is
// held after `finish`, nor after `release` but an escape or a character cut
// at the end; when the secret holds no line end and no
// byte of the marker, the output holds no raw secret, also when what is
// held is released after every piece (a secret that a release began and the
// next piece completes is cut there); a stream that holds no byte a form of
// the secret can begin with (nor, for a secret of six bytes and more, a
// byte of base64) comes back byte for byte, however it is cut and released.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/redact.hpp"
#include "fuzz/fuzz_check.hpp"
#include "gateway/native/native_stream_redaction.hpp"

namespace tarsk::fuzz::native_stream_redaction_target {

using gateway::NativeStreamFamily;
using gateway::NativeStreamRedactor;

extern "C" int TARSK_FUZZ_ENTRY(native_stream_redaction)(const std::uint8_t* data,
                                                         std::size_t size) {
  if (size < 2) return 0;
  const auto family = static_cast<NativeStreamFamily>(data[0] % 4);
  std::string_view input = fuzz::as_text(data + 2, size - 2);
  const std::string secret(input.substr(0, data[1] % 24));
  input.remove_prefix(secret.size());
  const std::string_view stream = input;

  NativeStreamRedactor whole(family, {secret});
  std::string whole_out = whole.push(stream);
  whole_out += whole.finish();
  FUZZ_CHECK(!whole.holding());

  NativeStreamRedactor cut(family, {secret});
  std::string cut_out;
  for (const std::string_view piece : fuzz::split_pieces(stream)) cut_out += cut.push(piece);
  cut_out += cut.finish();
  FUZZ_CHECK(cut_out == whole_out);

  NativeStreamRedactor released(family, {secret});
  std::string released_out;
  for (const std::string_view piece : fuzz::split_pieces(stream)) {
    released_out += released.push(piece);
    released_out += released.release();
    FUZZ_CHECK(released.held() <= base::StreamRedactor::kMaxCutFormBytes);
  }
  released_out += released.finish();

  if (!secret.empty() && secret.find_first_of("\r\n") == std::string::npos &&
      secret.find_first_of(base::kRedactedMarker) == std::string::npos) {
    FUZZ_CHECK(whole_out.find(secret) == std::string::npos);
    FUZZ_CHECK(released_out.find(secret) == std::string::npos);
  }

  const auto first = static_cast<unsigned char>(secret.empty() ? 0 : secret.front());
  const bool may_begin =
      !secret.empty() &&
      (stream.find(secret.front()) != std::string::npos ||
       stream.find_first_of("%\\") != std::string::npos ||
       (first >= 0x80 &&
        stream.find(static_cast<char>(0xc0 | (first >> 6))) != std::string::npos) ||
       (secret.size() >= 6 &&
        stream.find_first_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_") !=
            std::string::npos));
  if (!may_begin) FUZZ_CHECK(released_out == stream && whole_out == stream);
  return 0;
}

}  // namespace tarsk::fuzz::native_stream_redaction_target
