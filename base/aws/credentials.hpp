#pragma once

// The AWS default credential chain, for clients that are told to take
// their credentials from the machine rather than from a setting. The
// sources are tried in this order; the first that yields a key wins:
//
//   1. environment   AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, with
//                    AWS_SESSION_TOKEN (or the older AWS_SECURITY_TOKEN);
//                    only one of the two keys set is an error
//   2. shared files  the profile AWS_PROFILE (else AWS_DEFAULT_PROFILE,
//                    else "default") of ~/.aws/credentials ("[name]") and
//                    then ~/.aws/config ("[profile name]", "[default]"),
//                    whose places AWS_SHARED_CREDENTIALS_FILE and
//                    AWS_CONFIG_FILE override ("~/" is the home folder);
//                    only static keys (aws_access_key_id,
//                    aws_secret_access_key, aws_session_token) are read; a
//                    profile named by the environment that neither file
//                    holds is an error
//   3. container     AWS_CONTAINER_CREDENTIALS_RELATIVE_URI below
//                    http://169.254.170.2, or AWS_CONTAINER_CREDENTIALS_FULL_URI
//                    (https, or http to a loopback or the container
//                    agent's address only), with the Authorization header
//                    from AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or
//                    AWS_CONTAINER_AUTHORIZATION_TOKEN
//   4. IMDSv2        a session token (PUT /latest/api/token), the role
//                    (GET /latest/meta-data/iam/security-credentials/) and
//                    its keys, from http://169.254.169.254 or
//                    AWS_EC2_METADATA_SERVICE_ENDPOINT; skipped when
//                    AWS_EC2_METADATA_DISABLED is "true" (any case)
//
// The metadata services are asked with short time-outs (2 s for the
// container, 1 s for the instance), no proxy, and answers of at most
// 64 KiB; their JSON is read by `parse_metadata_credentials`. The files are
// read up to 16 MiB. Nothing of what is found is logged.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/aws/sigv4.hpp"

namespace tarsk::base::aws {

// The most of a metadata answer that is read.
inline constexpr std::size_t kMaxMetadataAnswerBytes = 64 << 10;
// The most of a shared credentials or config file that is read.
inline constexpr std::size_t kMaxProfileFileBytes = 16 << 20;

struct ResolvedCredentials {
  AwsCredentials credentials;
  // "environment", "shared-credentials-file", "shared-config-file",
  // "container", "imds"
  std::string source;
  // As the metadata service wrote it; none for keys without an end.
  std::optional<std::string> expiration;
};

// The sections of an INI file as the AWS files write them: "[name]" opens a
// section (the name trimmed), "key = value" lines fill it (the key trimmed
// and lower-cased, the value trimmed; a later key wins), lines beginning
// with "#" or ";" are comments, indented lines continue the previous key's
// nested block and are passed over, everything else is ignored. Keys
// before the first section are ignored. A section given twice merges.
using AwsIniSections = std::map<std::string, std::map<std::string, std::string>>;
AwsIniSections parse_aws_ini(std::string_view text);

// The static keys of a section: none when it lacks aws_access_key_id or
// aws_secret_access_key (or either is empty); an empty aws_session_token is
// none.
std::optional<AwsCredentials> profile_credentials(const AwsIniSections& sections,
                                                  std::string_view section);

// A container or instance metadata answer: a JSON object with the strings
// "AccessKeyId", "SecretAccessKey", optionally "Token" and "Expiration",
// and, when there is a "Code", the code "Success". The error says what was
// wrong, without any value of the answer.
std::expected<ResolvedCredentials, std::string> parse_metadata_credentials(std::string_view json);

// Whether a container credentials URL may be asked: https, or http to
// 127.0.0.0/8, ::1, "localhost", 169.254.170.2, 169.254.170.23 or
// fd00:ec2::23.
bool is_allowed_container_url(std::string_view url);

struct CredentialChainOptions {
  std::chrono::milliseconds container_timeout{2000};
  std::chrono::milliseconds imds_timeout{1000};
  // Stops a metadata request under way.
  std::stop_token stop;
};

// Walks the chain (above) with the process environment and $HOME. The
// error names what failed, or "no credentials found in the environment,
// the shared credentials and config files, the container or the instance
// metadata" when no source had any.
std::expected<ResolvedCredentials, std::string> resolve_default_credentials(
    const CredentialChainOptions& options = {});

}  // namespace tarsk::base::aws
