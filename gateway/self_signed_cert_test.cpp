#include "gateway/self_signed_cert.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/repo/settings_store.hpp"
#include "core/testing/migrated_database.hpp"
#include "gateway/tls_config.hpp"
#include "tests/support/command.hpp"
#include "tests/support/files.hpp"

namespace tarsk::gateway {
namespace {

using tarsk::testing::run_command;
using tarsk::testing::shell_quote;

TEST(CertificateNamesTest, LocalNamesThenTheTrimmedListenAddress) {
  const std::vector<std::string> local = {"localhost", "127.0.0.1"};
  for (const std::string address : {"127.0.0.1", "0.0.0.0", "::", "[::]", "localhost", "", " \t"}) {
    EXPECT_EQ(certificate_names(address), local) << address;
  }
  using Names = std::vector<std::string>;
  EXPECT_EQ(certificate_names("192.168.1.20"), (Names{"localhost", "127.0.0.1", "192.168.1.20"}));
  EXPECT_EQ(certificate_names("  192.168.1.20 "),
            (Names{"localhost", "127.0.0.1", "192.168.1.20"}));
  EXPECT_EQ(certificate_names("LOCALHOST"), (Names{"localhost", "127.0.0.1", "LOCALHOST"}));
  EXPECT_EQ(certificate_names("gw.example.test"),
            (Names{"localhost", "127.0.0.1", "gw.example.test"}));
}

class SelfSignedCertTest : public core::db_testing::MigratedDatabaseTest {
 protected:
  // `openssl <arguments>` run in the test's folder; its output.
  std::string openssl(const std::string& arguments) {
    auto result =
        run_command("cd " + shell_quote(dir().path().string()) + " && openssl " + arguments);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }
  void listen_on(const std::string& address) {
    auto settings = core::load_settings(pool());
    ASSERT_TRUE(settings);
    settings->gateway_listen_address = address;
    ASSERT_TRUE(core::store_settings(pool(), *settings));
  }
  std::filesystem::path app_dir() const { return dir().path() / "app"; }
};

TEST_F(SelfSignedCertTest, WritesAMatchingPairThatOpensslReadsBack) {
  ASSERT_NO_FATAL_FAILURE(listen_on(" 192.168.1.20 "));
  auto paths = generate_self_signed_cert(app_dir(), pool());
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->cert_path, (app_dir() / "ssl" / "cert.pem").string());
  EXPECT_EQ(paths->key_path, (app_dir() / "ssl" / "key.pem").string());
  EXPECT_EQ(paths->to_json().dump(),
            R"({"cert_path":")" + paths->cert_path + R"(","key_path":")" + paths->key_path + "\"}");
  const std::string cert = shell_quote(paths->cert_path);
  const std::string key = shell_quote(paths->key_path);

  EXPECT_EQ(openssl("x509 -in " + cert + " -noout -subject -issuer -dates -ext subjectAltName"),
            "subject=CN = Tarsk Gateway, O = Tarsk\n"
            "issuer=CN = Tarsk Gateway, O = Tarsk\n"
            "notBefore=Jan  1 00:00:00 1975 GMT\n"
            "notAfter=Jan  1 00:00:00 4096 GMT\n"
            "X509v3 Subject Alternative Name: \n"
            "    DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.1.20\n");
  const std::string text = openssl("x509 -in " + cert + " -noout -text");
  EXPECT_THAT(text, ::testing::HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text, ::testing::HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text, ::testing::HasSubstr("NIST CURVE: P-256"));
  // Subject alternative names are the only extension.
  std::size_t extensions = 0;
  for (std::size_t at = text.find("X509v3 "); at != std::string::npos;
       at = text.find("X509v3 ", at + 1))
    ++extensions;
  EXPECT_EQ(extensions, 2u) << text;  // "X509v3 extensions:" and the names
  EXPECT_EQ(openssl("x509 -in " + cert +
                    " -outform DER | openssl asn1parse -inform DER | grep -c UTF8STRING"),
            "4\n");  // subject and issuer, two entries each
  EXPECT_THAT(openssl("pkey -in " + key + " -noout -text"),
              ::testing::HasSubstr("NIST CURVE: P-256"));
  openssl("x509 -in " + cert + " -noout -checkend 0");
  openssl("verify -CAfile " + cert + " " + cert);
  EXPECT_EQ(openssl("x509 -in " + cert + " -noout -pubkey | openssl sha256 -r"),
            openssl("pkey -in " + key + " -pubout | openssl sha256 -r"));

  // The serial is the first 20 bytes of the SHA-256 of the public point,
  // top bit cleared.
  std::string digest = openssl("x509 -in " + cert +
                               " -noout -pubkey | openssl pkey -pubin -outform DER | tail -c 65 | "
                               "openssl sha256 -r")
                           .substr(0, 40);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const int first = std::stoi(digest.substr(0, 2), nullptr, 16) & 0x7f;
  char high[3];
  std::snprintf(high, sizeof high, "%02X", first);
  std::string serial = std::string(high) + digest.substr(2);
  while (serial.size() > 2 && serial.starts_with("00")) serial.erase(0, 2);
  EXPECT_EQ(openssl("x509 -in " + cert + " -noout -serial"), "serial=" + serial + "\n");

  // PEM of 64-character lines, every line ending in CRLF.
  for (const auto& path : {paths->cert_path, paths->key_path}) {
    const std::string pem = tarsk::testing::read_file(path);
    ASSERT_TRUE(pem.ends_with("-----\r\n"));
    std::istringstream lines(pem);
    std::string line;
    std::vector<std::size_t> lengths;
    while (std::getline(lines, line)) {
      ASSERT_TRUE(line.ends_with('\r')) << path;
      lengths.push_back(line.size() - 1);
    }
    for (std::size_t i = 1; i + 2 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 64u) << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
  EXPECT_THAT(tarsk::testing::read_file(paths->key_path),
              ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\r\n"));
  // The pair is what the HTTPS listener loads.
  EXPECT_TRUE(load_tls_config(paths->cert_path, paths->key_path));
}

TEST_F(SelfSignedCertTest, NamesBecomeDnsOrAddressEntries) {
  struct Case {
    std::string address;
    std::string names;
  };
  const Case cases[] = {
      {"gw.example.test", "DNS:localhost, IP Address:127.0.0.1, DNS:gw.example.test"},
      {"::1", "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"},
      {"0.0.0.0", "DNS:localhost, IP Address:127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_NO_FATAL_FAILURE(listen_on(c.address));
    auto paths = generate_self_signed_cert(app_dir(), pool());
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_THAT(
        openssl("x509 -in " + shell_quote(paths->cert_path) + " -noout -ext subjectAltName"),
        ::testing::EndsWith("    " + c.names + "\n"));
  }
  ASSERT_NO_FATAL_FAILURE(listen_on("caf\xc3\xa9.test"));
  auto refused = generate_self_signed_cert(app_dir(), pool());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("not an IP address or an ASCII DNS name"));
}

TEST_F(SelfSignedCertTest, EachRunMakesANewPairInTheSamePlace) {
  auto first = generate_self_signed_cert(app_dir(), pool());
  ASSERT_TRUE(first) << first.error();
  const std::string first_cert = tarsk::testing::read_file(first->cert_path);
  const std::string first_key = tarsk::testing::read_file(first->key_path);
  auto second = generate_self_signed_cert(app_dir(), pool());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->cert_path, first->cert_path);
  EXPECT_NE(tarsk::testing::read_file(second->cert_path), first_cert);
  EXPECT_NE(tarsk::testing::read_file(second->key_path), first_key);
}

TEST_F(SelfSignedCertTest, FailuresLeaveAMatchingPairOrNothing) {
  // A file where the folder goes: the system's text, nothing written.
  std::filesystem::create_directories(app_dir());
  tarsk::testing::write_file(app_dir() / "ssl", "in the way");
  auto blocked = generate_self_signed_cert(app_dir(), pool());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory");
  std::filesystem::remove(app_dir() / "ssl");

  auto first = generate_self_signed_cert(app_dir(), pool());
  ASSERT_TRUE(first) << first.error();
  const std::string cert = tarsk::testing::read_file(first->cert_path);
  // The key cannot be replaced (a folder stands there): the certificate
  // written just before goes back to what it was.
  std::filesystem::remove(first->key_path);
  std::filesystem::create_directory(first->key_path);
  auto failed = generate_self_signed_cert(app_dir(), pool());
  ASSERT_FALSE(failed);
  EXPECT_EQ(tarsk::testing::read_file(first->cert_path), cert);

  exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('gateway_port', '\"x\"')");
  auto unreadable = generate_self_signed_cert(app_dir(), pool());
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error(),
              ::testing::StartsWith("Validation error: Invalid stored application settings: "));
}

}  // namespace
}  // namespace tarsk::gateway
