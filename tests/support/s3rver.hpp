#pragma once

// s3rver (installed by tests/s3/install_s3rver.sh) as a real S3 peer, path
// style in us-east-1 with one bucket, behind tests/support/s3_signature_check.py:
// every request's SigV4 signature is recomputed with botocore from the
// headers it says it signed and its payload hash checked against the body
// (403 SignatureDoesNotMatch, 400 XAmzContentSHA256Mismatch) before s3rver
// sees it. s3rver checks the access key id only.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/child_server.hpp"

namespace tarsk::testing {

// The installed s3rver program; empty when it is not installed.
std::string s3rver_program();

// The `config` of `save_s3_config` for the bucket "tarsk-backups" of an
// s3rver at `endpoint`: prefix "tarsk/", path style, its key pair (with
// `secret` as the secret).
nlohmann::ordered_json s3rver_target(const std::string& endpoint,
                                     const std::string& secret = "S3RVER");

struct S3rverOptions {
  std::filesystem::path directory;  // s3rver's store
  std::string bucket = "tarsk-backups";
  std::string access_key = "S3RVER";  // the only pair s3rver knows
  std::string secret = "S3RVER";
  std::string region = "us-east-1";
};

struct SignatureCounts {
  int passed = 0;
  int refused = 0;
};

class S3rverPeer {
 public:
  // None when either process did not come up.
  static std::unique_ptr<S3rverPeer> start(const S3rverOptions& options);
  ~S3rverPeer();
  S3rverPeer(const S3rverPeer&) = delete;
  S3rverPeer& operator=(const S3rverPeer&) = delete;

  // The signature check in front, and s3rver itself (unchecked).
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::uint16_t port() const { return check_.port; }
  std::string server_endpoint() const { return "http://127.0.0.1:" + std::to_string(server_port_); }
  const S3rverOptions& options() const { return options_; }

  // The requests the check passed on and refused so far; none when it
  // does not answer.
  std::optional<SignatureCounts> counts() const;

 private:
  S3rverPeer() = default;
  S3rverOptions options_;
  ChildServer server_;
  ChildServer check_;
  std::uint16_t server_port_ = 0;
};

}  // namespace tarsk::testing
