/*
 * Exercises the credential parsers on literal text and the whole chain against a temporary home
 * folder, scoped environment variables and a local fake HTTP server. The fixture starts from a
 * state in which no source yields a key, and a test then opens a source by setting variables or
 * writing files. The chain is resolved again after each change, so one test can walk through
 * several cases, and settings made earlier in a test still hold in its later steps. The fake
 * servers answer with keys only when the request carries the expected headers, so a found key also
 * proves how it was asked for.
 */
#include "base/aws/credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/fake_http_server.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::base::aws {
namespace {

using tarsk::testing::FakeConnection;
using tarsk::testing::FakeHttpServer;
using tarsk::testing::ScopedEnv;
using ::testing::HasSubstr;

// Every variable the chain reads, cleared (or set) for one test, with HOME
// at a temporary folder.
class CredentialChainTest : public ::testing::Test {
 protected:
  // Instance metadata is switched off here, so a test in which no other source has keys ends in an
  // error instead of a request to the real metadata address. A test that wants it must set the
  // variable to something other than "true".
  CredentialChainTest() {
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN",
          "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE",
          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
          "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
          "AWS_EC2_METADATA_SERVICE_ENDPOINT"}) {
      set(name, std::nullopt);
    }
    set("AWS_EC2_METADATA_DISABLED", "true");
    set("HOME", home_.path().string());
  }

  // Passing nullopt unsets the variable. The guard stays in `env_` until the fixture is destroyed,
  // so a value holds for the rest of the test unless a later call for the same name replaces it.
  void set(const char* name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  void write_aws_file(const char* name, std::string_view text) {
    // An existing folder is no error here, so one test can write both the credentials and the
    // config file.
    std::filesystem::create_directories(home_.path() / ".aws");
    tarsk::testing::write_file(home_.path() / ".aws" / name, text);
  }

  // Declared before `env_` and so destroyed after it: the guards go while the folder that HOME
  // names still exists.
  tarsk::testing::TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST(AwsIni, SectionsKeysAndComments) {
  // The text packs in the odd cases: a carriage return after a header, a value that itself
  // contains "=", an empty value, an indented line and a header without its closing bracket.
  const AwsIniSections sections = parse_aws_ini(
      "ignored = before\n[ default ]\r\nAWS_Access_Key_Id = AK \n# comment\n; also\n"
      "aws_secret_access_key=s=s\ns3 =\n  max_concurrent_requests = 10\n[broken\nx = y\n"
      "[profile dev]\naws_access_key_id = D\n[ default ]\nregion = eu\n");
  // Two sections only: the second "[ default ]" merges into the first, and "[broken" opens none.
  ASSERT_EQ(sections.size(), 2u);
  // "x" is absent, so the broken header also ends the section before it; its keys do not fall back
  // into "default". The nested max_concurrent_requests is absent too, while its parent "s3" stays
  // with an empty value.
  EXPECT_EQ(sections.at("default"),
            (std::map<std::string, std::string>{{"aws_access_key_id", "AK"},
                                                {"aws_secret_access_key", "s=s"},
                                                {"s3", ""},
                                                {"region", "eu"}}));
  EXPECT_EQ(sections.at("profile dev").size(), 1u);
  // This section has a key id but no secret, which counts as no credentials rather than half of
  // them.
  EXPECT_FALSE(profile_credentials(sections, "profile dev"));
  EXPECT_EQ(profile_credentials(sections, "default")->access_key_id, "AK");
}

TEST(AwsMetadata, AnswersAndTheirFaults) {
  auto found = parse_metadata_credentials(
      R"({"Code":"Success","AccessKeyId":"ASIA","SecretAccessKey":"s","Token":"t","Expiration":"2025-01-01T06:00:00Z"})");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->credentials.session_token, "t");
  EXPECT_EQ(found->expiration, "2025-01-01T06:00:00Z");
  // In order: no JSON at all, JSON that is not an object, a failure code despite complete keys, a
  // missing secret, and a key id that is a number instead of a string.
  for (const char* bad : {"", "[]", R"({"Code":"Failure","AccessKeyId":"A","SecretAccessKey":"s"})",
                          R"({"AccessKeyId":"A"})", R"({"AccessKeyId":1,"SecretAccessKey":"s"})"}) {
    EXPECT_FALSE(parse_metadata_credentials(bad)) << bad;
  }
  for (const char* allowed : {"https://creds.example/x", "http://127.0.0.2:80/c", "http://[::1]:9/",
                              "http://localhost/x", "http://169.254.170.23/v1"}) {
    EXPECT_TRUE(is_allowed_container_url(allowed)) << allowed;
  }
  // "127.0.0.1.example.com" begins like a loopback address but is an ordinary host name, so
  // comparing only the start of the host would wrongly accept it.
  for (const char* refused : {"http://example.com/c", "http://10.0.0.1/", "file:///etc/passwd",
                              "http://127.0.0.1.example.com/", "nonsense"}) {
    EXPECT_FALSE(is_allowed_container_url(refused)) << refused;
  }
}

TEST_F(CredentialChainTest, EnvironmentComesFirst) {
  // The file holds a complete default profile, so the result below shows precedence and not merely
  // that nothing else was there.
  write_aws_file("credentials", "[default]\naws_access_key_id = FILE\naws_secret_access_key = f\n");
  set("AWS_ACCESS_KEY_ID", "ENV");
  set("AWS_SECRET_ACCESS_KEY", "e");
  set("AWS_SECURITY_TOKEN", "old-token");
  auto found = resolve_default_credentials();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->source, "environment");
  EXPECT_EQ(found->credentials.access_key_id, "ENV");
  // AWS_SESSION_TOKEN is unset by the fixture, so the token can only come from the older variable.
  EXPECT_EQ(found->credentials.session_token, "old-token");

  set("AWS_SECRET_ACCESS_KEY", std::nullopt);
  // The file could still supply keys, yet half a pair in the environment ends the search with an
  // error instead of falling through.
  auto partial = resolve_default_credentials();
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY");
}

TEST_F(CredentialChainTest, SharedFilesByProfileAndOverride) {
  write_aws_file("credentials",
                 "[default]\naws_access_key_id = CRED\naws_secret_access_key = c\n"
                 "[work]\naws_access_key_id = WORK\naws_secret_access_key = w\n"
                 "aws_session_token = wt\n");
  write_aws_file("config",
                 "[default]\nregion = us-east-1\n[profile cfg]\naws_access_key_id = CFG\n"
                 "aws_secret_access_key = g\n");
  auto found = resolve_default_credentials();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->source, "shared-credentials-file");
  EXPECT_EQ(found->credentials.access_key_id, "CRED");

  set("AWS_PROFILE", "work");
  EXPECT_EQ(resolve_default_credentials()->credentials.session_token, "wt");
  set("AWS_PROFILE", "cfg");
  // "cfg" is missing from the credentials file, so the search moves on to the config file, where
  // the section is called "profile cfg".
  found = resolve_default_credentials();
  EXPECT_EQ(found->source, "shared-config-file");
  EXPECT_EQ(found->credentials.access_key_id, "CFG");
  set("AWS_PROFILE", "nobody");
  EXPECT_THAT(resolve_default_credentials().error(),
              HasSubstr("the profile 'nobody' is in neither"));

  set("AWS_PROFILE", std::nullopt);
  // The usual credentials file still holds CRED, so getting OTHER proves that the override
  // replaces it and that "~/" follows HOME.
  tarsk::testing::write_file(home_.path() / "other-credentials",
                             "[default]\naws_access_key_id = OTHER\naws_secret_access_key = o\n");
  set("AWS_SHARED_CREDENTIALS_FILE", "~/other-credentials");
  EXPECT_EQ(resolve_default_credentials()->credentials.access_key_id, "OTHER");
}

TEST_F(CredentialChainTest, ContainerCredentialsWithTheirToken) {
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      // The comparison is with the bare token, while the token file below ends in a newline; the
      // keys are handed out only if that newline was stripped.
      if (request->header("Authorization") != "container-token") {
        connection.respond(401, "no");
        continue;
      }
      connection.respond(200, R"({"AccessKeyId":"CONT","SecretAccessKey":"c","Token":"ct",
                                  "Expiration":"2030-01-01T00:00:00Z"})");
    }
  });
  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url("/v2/credentials/abc"));
  tarsk::testing::write_file(home_.path() / "token", "container-token\n");
  set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (home_.path() / "token").string());
  auto found = resolve_default_credentials();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->source, "container");
  EXPECT_EQ(found->credentials.access_key_id, "CONT");
  EXPECT_EQ(server.requests().at(0).target, "/v2/credentials/abc");

  set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", std::nullopt);
  set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong");
  // A container source that is configured but fails ends the chain with its own error; falling
  // through would have given "no credentials found".
  EXPECT_EQ(resolve_default_credentials().error(), "container credentials: HTTP 401");

  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds");
  EXPECT_THAT(resolve_default_credentials().error(), HasSubstr("must be https"));
}

TEST_F(CredentialChainTest, InstanceMetadataVersionTwo) {
  // Plays the instance service strictly: a token must be fetched by PUT first, and each later
  // request must carry it or gets 401.
  FakeHttpServer server([](FakeConnection& connection) {
    while (auto request = connection.read_request()) {
      if (request->method == "PUT" && request->target == "/latest/api/token") {
        // The requested token lifetime must be exactly 21600 seconds, which is six hours.
        if (request->header("x-aws-ec2-metadata-token-ttl-seconds") != "21600") {
          connection.respond(400, "");
        } else {
          connection.respond(200, "session-abc");
        }
      } else if (request->header("x-aws-ec2-metadata-token") != "session-abc") {
        connection.respond(401, "");
      } else if (request->target == "/latest/meta-data/iam/security-credentials/") {
        // The newline must be trimmed before the role name goes into the next path, or the request
        // would miss the branch below.
        connection.respond(200, "backup-role\n");
      } else if (request->target == "/latest/meta-data/iam/security-credentials/backup-role") {
        connection.respond(200, R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"IMDS",
                                    "SecretAccessKey":"i","Token":"it"})");
      } else {
        connection.respond(404, "");
      }
    }
  });
  set("AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url("/"));
  auto off = resolve_default_credentials();
  ASSERT_FALSE(off);
  EXPECT_THAT(off.error(), HasSubstr("no credentials found"));
  // The endpoint is set, but the disabling variable wins before anything is sent.
  EXPECT_TRUE(server.requests().empty());

  set("AWS_EC2_METADATA_DISABLED", "false");
  auto found = resolve_default_credentials();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->source, "imds");
  EXPECT_EQ(found->credentials.access_key_id, "IMDS");
  EXPECT_EQ(found->credentials.session_token, "it");
  // One request each for the token, the role name and the role's keys.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace tarsk::base::aws
