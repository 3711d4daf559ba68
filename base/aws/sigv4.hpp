#pragma once

// AWS Signature Version 4 for requests signed with static credentials, as
// the Bedrock clients and the S3 backup client send them.
//
//   SigV4Request request{.method = "POST", .host = "bedrock-runtime.us-east-1.amazonaws.com",
//                        .path = "/model/a%3Ab/converse", .payload = body};
//   request.headers = {{"Content-Type", "application/json"}};
//   SigV4Signature signature = sigv4_sign(request, credentials,
//                                         {.region = "us-east-1", .service = "bedrock"},
//                                         std::chrono::system_clock::now());
//   // send signature.headers (Host, X-Amz-Date, [X-Amz-Security-Token],
//   // [X-Amz-Content-Sha256], Authorization) with the request's own headers.
//
// Every header of the request is signed together with Host and X-Amz-Date
// (and the session token and content hash when present): the caller sends
// no other header that it wants the service to trust. The secret, the
// derived key and the signature are secrets: never log them.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsk::base::aws {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct SigningScope {
  std::string region;
  std::string service;  // the signing name, e.g. "bedrock" or "s3"
};

// How the path goes into the canonical request.
enum class PathEncoding {
  // Every service but S3: each segment of the path as sent is encoded once
  // more (so a label sent as "%3A" is signed as "%253A").
  EncodeSegmentsAgain,
  // S3: the path is signed exactly as it is sent.
  AsSent,
};

struct SigV4Options {
  PathEncoding path_encoding = PathEncoding::EncodeSegmentsAgain;
  // S3 wants the payload hash as a header of its own (signed).
  bool content_sha256_header = false;
};

struct SigV4Request {
  std::string method;
  // The Host header's value: the host, with ":port" when the URL names one.
  std::string host;
  // The path as it goes on the wire (already percent-encoded), from "/".
  std::string path;
  // Query parameters, not encoded; `canonical_query_string` gives the text
  // to send.
  std::vector<std::pair<std::string, std::string>> query = {};
  // Headers to send and sign besides the ones the signer adds.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string_view payload = {};
  // The payload's SHA-256 (lower-case hex) when the body is not in memory
  // (an upload streamed from a file: `sha256_file_hex` before it is sent);
  // `payload` is then not read. "UNSIGNED-PAYLOAD" is signed as it stands.
  std::optional<std::string> payload_hash = {};
};

struct SigV4Signature {
  // The headers to add to the request, in this order: Host, X-Amz-Date,
  // X-Amz-Security-Token (with a session token), X-Amz-Content-Sha256 (when
  // asked for), Authorization.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string amz_date;  // "20150830T123600Z"
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // lower-case hex
};

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - _ . ~
// (upper-case hex digits); "/" too unless `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash = false);

// The query parameters encoded and sorted by name, then by value, joined
// with "&". Send the same text as the URL's query.
std::string canonical_query_string(const std::vector<std::pair<std::string, std::string>>& query);

// Lower-case hex of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Lower-case hex of the SHA-256 of a file's content, read in pieces (never
// held whole); the error is the system's text for a file that cannot be
// opened or read.
std::expected<std::string, std::string> sha256_file_hex(const std::string& path);

SigV4Signature sigv4_sign(const SigV4Request& request, const AwsCredentials& credentials,
                          const SigningScope& scope, std::chrono::system_clock::time_point now,
                          const SigV4Options& options = {});

}  // namespace tarsk::base::aws
