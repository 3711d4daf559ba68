#pragma once

// The loopback Bedrock fake (fake_bedrock.py, checked against boto3 by
// fake_bedrock_boto3_check.py) as a child process: it verifies the SigV4
// signature of every request with botocore and answers by model id (see the
// script for the scripted replies).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarsk::testing {

struct FakeBedrockCredentials {
  std::string access_key_id = "AKIDEXAMPLE";
  std::string secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  std::optional<std::string> session_token;
  std::string region = "us-east-1";
};

class FakeBedrock {
 public:
  // Null when python3 (with botocore) could not start it.
  static std::unique_ptr<FakeBedrock> start(FakeBedrockCredentials credentials = {});
  ~FakeBedrock();
  FakeBedrock(const FakeBedrock&) = delete;
  FakeBedrock& operator=(const FakeBedrock&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;
  // How many correctly signed requests reached `path` ("/model/x/converse").
  std::size_t requests_to(const std::string& path) const;
  // The stored credential text of the provider key for these credentials.
  std::string stored_credential() const { return stored_credential_for(credentials_); }
  static std::string stored_credential_for(const FakeBedrockCredentials& credentials);

 private:
  FakeBedrock() = default;
  FakeBedrockCredentials credentials_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarsk::testing
