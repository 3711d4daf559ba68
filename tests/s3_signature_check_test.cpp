// The signature check the S3 tests put in front of s3rver, confirmed with
// two signers of their own: boto3 and `curl --aws-sigv4` (which sends no
// payload hash of its own, so it is given "UNSIGNED-PAYLOAD"). Right
// signatures pass; a wrong secret is 403 SignatureDoesNotMatch and a body
// that is not the one hashed is 400 XAmzContentSHA256Mismatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/command.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

namespace tarsk {
namespace {

using ::testing::HasSubstr;

TEST(S3SignatureCheck, PassesBoto3AndCurlAndRefusesWhatIsWrong) {
  testing::TempDir store;
  auto s3rver = testing::S3rverPeer::start({store.path(), "bk"});
  ASSERT_NE(s3rver, nullptr) << "s3rver is not installed (scripts/setup)";
  const std::string endpoint = s3rver->endpoint();

  const auto boto3 = testing::run_command(
      "python3 " + testing::shell_quote(testing::source_dir() + "/tests/s3/put_objects.py") + " " +
      endpoint + " bk hello");
  EXPECT_EQ(boto3.exit_code, 0) << boto3.output;

  const auto curl = [&](const std::string& secret, const std::string& hash,
                        const std::string& rest) {
    return testing::run_command(
               "curl -sS -w ' %{http_code}' --aws-sigv4 aws:amz:us-east-1:s3 "
               "--user S3RVER:" +
               secret + " -H 'x-amz-content-sha256: " + hash + "' " + rest + " 2>/dev/null")
        .output;
  };
  constexpr const char* kEmptyHash =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(curl("S3RVER", "UNSIGNED-PAYLOAD", endpoint + "/bk/hello"), "hello 200");
  EXPECT_EQ(curl("S3RVER", kEmptyHash, endpoint + "/bk/hello"), "hello 200");
  const std::string wrong = curl("wrong", "UNSIGNED-PAYLOAD", endpoint + "/bk/hello");
  EXPECT_THAT(wrong, HasSubstr("<Code>SignatureDoesNotMatch</Code>"));
  EXPECT_TRUE(wrong.ends_with(" 403")) << wrong;
  const std::string body =
      curl("S3RVER", kEmptyHash, "-X PUT --data-binary abc " + endpoint + "/bk/x");
  EXPECT_THAT(body, HasSubstr("<Code>XAmzContentSHA256Mismatch</Code>"));
  EXPECT_TRUE(body.ends_with(" 400")) << body;

  const auto counts = s3rver->counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->passed, 3);
  EXPECT_EQ(counts->refused, 2);
}

}  // namespace
}  // namespace tarsk
