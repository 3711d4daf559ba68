/*
 * Checks the signer against fixed expected values at one fixed time, so that canonical requests
 * and signatures are reproducible. The table-driven tests compare the canonical request as well as
 * the signature, because a differing text shows which part went wrong while a differing signature
 * does not. Tests that need a session token put it on their own copy of the shared credentials.
 * The rest cover the added headers, the S3 path and hash forms, file hashing and percent-encoding.
 */
#include "base/aws/sigv4.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

namespace tarsk::base::aws {
namespace {

// 2015-08-30 12:36:00 UTC, the time of AWS's published signing test suite.
std::chrono::system_clock::time_point suite_time() {
  // tm_year counts from 1900 and tm_mon from 0, so 7 is August; the seconds stay 0. `timegm` reads
  // the fields as UTC, where `mktime` would shift the time by the machine's zone and break the
  // expected signatures.
  std::tm tm{};
  tm.tm_year = 2015 - 1900;
  tm.tm_mon = 7;
  tm.tm_mday = 30;
  tm.tm_hour = 12;
  tm.tm_min = 36;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

const AwsCredentials kSuiteCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                       std::nullopt};
// Expected as the last line of the canonical request in cases that give no payload, since the
// signer then hashes an empty view.
constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Holds "/", "+" and "=", which stand in the signed header as they are: header values have their
// spaces reduced but are not percent-encoded.
constexpr std::string_view kSuiteToken =
    "AQoDYXdzEPT//////////"
    "wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwthAx"
    "7"
    "mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8"
    "Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSY"
    "vKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// AWS's published test-suite cases (service "service", us-east-1), and a
// Converse request whose model id carries ":"; every expected value was
// confirmed with botocore's signer.
TEST(SigV4Test, PublishedVectors) {
  // A null `token` leaves X-Amz-Security-Token out of both the added headers and the signed names.
  // The case with a model id sends "%3A" and expects "%253A", the second encoding of the default
  // options.
  const struct {
    std::string_view name;
    SigV4Request request;
    std::optional<std::string> token;
    std::string_view service;
    std::string canonical_request;
    std::string_view signature;
  } cases[] = {
      {"get-vanilla",
       {.method = "GET", .host = "example.amazonaws.com", .path = "/"},
       std::nullopt,
       "service",
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
           std::string(kEmptyHash),
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       {.method = "POST", .host = "example.amazonaws.com", .path = "/"},
       std::nullopt,
       "service",
       "POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
           std::string(kEmptyHash),
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       {.method = "GET",
        .host = "example.amazonaws.com",
        .path = "/",
        .query = {{"Param2", "value2"}, {"Param1", "value1"}}},
       std::nullopt,
       "service",
       "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\nx-amz-date:"
       "20150830T123600Z\n\nhost;x-amz-date\n" +
           std::string(kEmptyHash),
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-sts-header-before",
       {.method = "POST", .host = "example.amazonaws.com", .path = "/"},
       std::string(kSuiteToken),
       "service",
       "POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\nx-amz-security-token:" +
           std::string(kSuiteToken) + "\n\nhost;x-amz-date;x-amz-security-token\n" +
           std::string(kEmptyHash),
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
      {"converse with a colon in the model id",
       {.method = "POST",
        .host = "bedrock-runtime.us-east-1.amazonaws.com",
        .path = "/model/anthropic.claude-3-5-sonnet-20240620-v1%3A0/converse",
        .headers = {{"Content-Type", "application/json"}},
        .payload = R"({"messages":[]})"},
       std::nullopt,
       "bedrock",
       "POST\n/model/anthropic.claude-3-5-sonnet-20240620-v1%253A0/converse\n\ncontent-type:"
       "application/json\nhost:bedrock-runtime.us-east-1.amazonaws.com\nx-amz-date:"
       "20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
       "5e4ce7b36ba37b78a5d5f9fd08e6b7b54ba6879d651aa46ec9e1d6fa24ebe30a",
       "40f11609b51d318bc71127993eb5b075cc12b3bde24aa11d2a25186d1fc1d196"},
  };
  for (const auto& c : cases) {
    // Names the case in failure messages, as the checks below are the same for all of them.
    SCOPED_TRACE(c.name);
    AwsCredentials credentials = kSuiteCredentials;
    credentials.session_token = c.token;
    const SigV4Signature signature =
        sigv4_sign(c.request, credentials,
                   {.region = "us-east-1", .service = std::string(c.service)}, suite_time());
    EXPECT_EQ(signature.amz_date, "20150830T123600Z");
    EXPECT_EQ(signature.canonical_request, c.canonical_request);
    EXPECT_EQ(signature.signature, c.signature);
    const std::string scope = "20150830/us-east-1/" + std::string(c.service) + "/aws4_request";
    // Ends the test here if the list is empty, because `back()` on an empty vector is undefined.
    ASSERT_FALSE(signature.headers.empty());
    EXPECT_EQ(signature.headers.back().first, "Authorization");
    // The expected SignedHeaders list is cut out of the expected canonical request: it lies
    // between the last blank line, which ends the headers, and the last newline, which precedes
    // the payload hash. For "get-vanilla" that is "host;x-amz-date". Searching from the end
    // matters, as an empty query makes an earlier blank line.
    EXPECT_EQ(signature.headers.back().second,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + scope + ", SignedHeaders=" +
                  c.canonical_request.substr(
                      c.canonical_request.rfind("\n\n") + 2,
                      c.canonical_request.rfind('\n') - c.canonical_request.rfind("\n\n") - 2) +
                  ", Signature=" + std::string(c.signature));
  }
}

// Signs one request twice, in the S3 form and with the default options. The service name is not
// part of the canonical request, so differences between the two texts come from the options alone.
TEST(SigV4Test, AddedHeadersAndTheS3Forms) {
  AwsCredentials credentials = kSuiteCredentials;
  credentials.session_token = "tok";
  // The port belongs to the signed host, and the padded X-Custom value must come out as "one two".
  const SigV4Request request{.method = "PUT",
                             .host = "bucket.s3.amazonaws.com:9000",
                             .path = "/a%20b/c",
                             .headers = {{"X-Custom", "  one   two "}},
                             .payload = "hello"};
  const SigV4Signature s3 =
      sigv4_sign(request, credentials, {.region = "eu-west-1", .service = "s3"}, suite_time(),
                 {.path_encoding = PathEncoding::AsSent, .content_sha256_header = true});
  const std::string hash = sha256_hex("hello");
  // Host, X-Amz-Date, the token, the content hash and Authorization. X-Custom is signed but not
  // among them, since the caller already has it. The assertion also guards the indexes used below.
  ASSERT_EQ(s3.headers.size(), 5u);
  EXPECT_EQ(s3.headers[0], (std::pair<std::string, std::string>{"Host", request.host}));
  EXPECT_EQ(s3.headers[2].first, "X-Amz-Security-Token");
  EXPECT_EQ(s3.headers[3], (std::pair<std::string, std::string>{"X-Amz-Content-Sha256", hash}));
  // The signed names are sorted, unlike the added headers: the token stands before the content
  // hash in `s3.headers` but after it here.
  EXPECT_EQ(s3.canonical_request,
            "PUT\n/a%20b/c\n\nhost:bucket.s3.amazonaws.com:9000\nx-amz-content-sha256:" + hash +
                "\nx-amz-date:20150830T123600Z\nx-amz-security-token:tok\nx-custom:one two\n\n"
                "host;x-amz-content-sha256;x-amz-date;x-amz-security-token;x-custom\n" +
                hash);

  const SigV4Signature other =
      sigv4_sign(request, credentials, {.region = "eu-west-1", .service = "bedrock"}, suite_time());
  // The "%" of "%20" is escaped to "%25", which gives "%2520".
  EXPECT_TRUE(other.canonical_request.starts_with("PUT\n/a%2520b/c\n")) << other.canonical_request;
  // One fewer than above: without `content_sha256_header` the hash is only the last line of the
  // canonical request, not a header.
  EXPECT_EQ(other.headers.size(), 4u);
}

// The S3 client's forms (path as sent, a precomputed payload hash in the
// signed x-amz-content-sha256), each expected value computed offline with
// botocore's S3SigV4Auth.
TEST(SigV4Test, S3RequestsWithAPrecomputedPayloadHash) {
  // Differs from the hash of the first case's `payload`, so a signer that hashed the payload in
  // spite of `payload_hash` would fail that case.
  const std::string bundle_hash = sha256_hex("bundle bytes");
  // The GET case lists its parameters out of order and with "/" and "=" in the values; they must
  // come out sorted and escaped. It and the HEAD case leave `payload_hash` unset, so the empty
  // payload is hashed.
  const struct {
    SigV4Request request;
    std::optional<std::string> token;
    std::string region;
    std::string canonical_request;
    std::string_view signature;
  } cases[] = {
      {{.method = "PUT",
        .host = "127.0.0.1:9000",
        .path = "/bucket/tarsk/tarsk-backup-20250102_080000.my%20host.zip",
        .payload = "not what is sent",
        .payload_hash = bundle_hash},
       std::nullopt,
       "us-east-1",
       "PUT\n/bucket/tarsk/tarsk-backup-20250102_080000.my%20host.zip\n\nhost:127.0.0.1:9000\n"
       "x-amz-content-sha256:" +
           bundle_hash +
           "\nx-amz-date:20150830T123600Z\n\n"
           "host;x-amz-content-sha256;x-amz-date\n" +
           bundle_hash,
       "e4d474af2c3110ff6cecf9cb299fcba152972c987b5412ffb16d8d07e770f7a0"},
      {{.method = "GET",
        .host = "127.0.0.1:9000",
        .path = "/bucket",
        .query = {{"list-type", "2"}, {"prefix", "tarsk/"}, {"continuation-token", "1ueG/x="}}},
       "tok",
       "us-east-1",
       "GET\n/bucket\ncontinuation-token=1ueG%2Fx%3D&list-type=2&prefix=tarsk%2F\n"
       "host:127.0.0.1:9000\nx-amz-content-sha256:" +
           std::string(kEmptyHash) +
           "\nx-amz-date:20150830T123600Z\nx-amz-security-token:tok\n\n"
           "host;x-amz-content-sha256;x-amz-date;x-amz-security-token\n" +
           std::string(kEmptyHash),
       "f283a3cf691380494b1117e28c97e5497c8d2fb5ac4a61495b281d10c73e8903"},
      {{.method = "HEAD", .host = "bucket.s3.eu-west-1.amazonaws.com", .path = "/"},
       std::nullopt,
       "eu-west-1",
       "HEAD\n/\n\nhost:bucket.s3.eu-west-1.amazonaws.com\nx-amz-content-sha256:" +
           std::string(kEmptyHash) +
           "\nx-amz-date:20150830T123600Z\n\n"
           "host;x-amz-content-sha256;x-amz-date\n" +
           std::string(kEmptyHash),
       "0ccb24d56119ebd780da0e1831b6a6493b027a8b25f52107ccf60e08c4070f0a"},
  };
  for (const auto& c : cases) {
    AwsCredentials credentials = kSuiteCredentials;
    credentials.session_token = c.token;
    const SigV4Signature signature =
        sigv4_sign(c.request, credentials, {.region = c.region, .service = "s3"}, suite_time(),
                   {.path_encoding = PathEncoding::AsSent, .content_sha256_header = true});
    // The cases carry no name; the method identifies them, as PUT, GET and HEAD occur once each.
    EXPECT_EQ(signature.canonical_request, c.canonical_request) << c.request.method;
    EXPECT_EQ(signature.signature, c.signature) << c.request.method;
  }
}

TEST(SigV4Test, FileHashIsTheHashOfTheBytes) {
  const std::string path = ::testing::TempDir() + "/sigv4_file_hash";
  // Three MiB and three bytes. `sha256_file_hex` reads at most 1 MiB at a time, so it must chain
  // at least four reads, the last of them short.
  std::string bytes(3 << 20, 'x');
  bytes += "end";
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    // Closing flushes the stdio buffer; the hash below reads the file through its own descriptor
    // and could otherwise miss the end.
    std::fclose(file);
  }
  // A `std::expected` equals a plain string only when it holds a value, so a read error fails here
  // too.
  EXPECT_EQ(sha256_file_hex(path), sha256_hex(bytes));
  std::remove(path.c_str());
  // The file is gone now, so `open` fails and the error side comes back.
  EXPECT_FALSE(sha256_file_hex(path).has_value());
}

TEST(SigV4Test, UriEncoding) {
  // Escaping works on bytes: "é" is two bytes in UTF-8 and gives two escapes.
  EXPECT_EQ(uri_encode("aZ09-_.~ /:%é"), "aZ09-_.~%20%2F%3A%25%C3%A9");
  EXPECT_EQ(uri_encode("a/b c", /*keep_slash=*/true), "a/b%20c");
  // The repeated name keeps both its values, ordered by value: "1" before "x%20y".
  EXPECT_EQ(canonical_query_string({{"b", "2"}, {"a", "x y"}, {"a", "1"}}), "a=1&a=x%20y&b=2");
}

}  // namespace
}  // namespace tarsk::base::aws
