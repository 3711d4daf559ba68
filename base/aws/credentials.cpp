#include "base/aws/credentials.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/http/engine.hpp"
#include "base/http/ip_address.hpp"
#include "base/json/parse.hpp"
#include "base/process/child_process.hpp"
#include "base/unicode.hpp"

namespace tarsk::base::aws {
namespace {

namespace http = base::http;
using unicode::trim_white_space;

constexpr std::string_view kNoCredentials =
    "no credentials found in the environment, the shared credentials and config files, the "
    "container or the instance metadata";
constexpr std::string_view kContainerHost = "http://169.254.170.2";
constexpr std::string_view kImdsEndpoint = "http://169.254.169.254";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_not_empty(const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string home_folder() { return env("HOME").value_or(""); }

std::string expand_home(const std::string& path) {
  if (path == "~") return home_folder();
  if (path.starts_with("~/")) return home_folder() + path.substr(1);
  return path;
}

// None when the file is missing; the error text when it exists but cannot
// be read.
std::expected<std::optional<std::string>, std::string> read_small_file(const std::string& path,
                                                                       std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(path + ": " + process::os_error_text(errno));
  }
  std::string text;
  char buffer[64 << 10];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(path + ": " + process::os_error_text(error));
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > limit) {
      ::close(fd);
      return std::unexpected(path + ": file is larger than " + std::to_string(limit) + " bytes");
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets, lower case
};

std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = unicode::ascii_lowercase(url.substr(0, colon));
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = unicode::ascii_lowercase(authority.substr(1, close - 1));
  } else {
    parts.host = unicode::ascii_lowercase(authority.substr(0, authority.find(':')));
  }
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

// One metadata request: the body of a 200 answer, none for any other
// status, the transport's text when nothing came back.
struct MetadataAnswer {
  int status = 0;
  std::string body;
};

std::expected<MetadataAnswer, std::string> metadata_request(std::string method, std::string url,
                                                            std::vector<http::Header> headers,
                                                            std::chrono::milliseconds timeout,
                                                            const std::stop_token& stop) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.proxy = http::ProxySettings::none();
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  auto response =
      http::fetch(std::move(request), {.max_body_bytes = kMaxMetadataAnswerBytes, .stop = stop});
  if (!response) return std::unexpected(response.error().message);
  return MetadataAnswer{response->status, std::move(response->body)};
}

std::optional<std::string> string_member(const base::json::Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Source 1. None when neither key is set.
std::expected<std::optional<ResolvedCredentials>, std::string> from_environment() {
  auto key = env_not_empty("AWS_ACCESS_KEY_ID");
  auto secret = env_not_empty("AWS_SECRET_ACCESS_KEY");
  if (!key && !secret) return std::optional<ResolvedCredentials>();
  if (!key)
    return std::unexpected(std::string("AWS_SECRET_ACCESS_KEY is set without AWS_ACCESS_KEY_ID"));
  if (!secret)
    return std::unexpected(std::string("AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY"));
  ResolvedCredentials found;
  found.source = "environment";
  found.credentials.access_key_id = std::move(*key);
  found.credentials.secret_access_key = std::move(*secret);
  auto token = env_not_empty("AWS_SESSION_TOKEN");
  if (!token) token = env_not_empty("AWS_SECURITY_TOKEN");
  found.credentials.session_token = std::move(token);
  return std::optional<ResolvedCredentials>(std::move(found));
}

// Source 2.
std::expected<std::optional<ResolvedCredentials>, std::string> from_profile_files() {
  const std::optional<std::string> named = [] {
    auto profile = env_not_empty("AWS_PROFILE");
    return profile ? profile : env_not_empty("AWS_DEFAULT_PROFILE");
  }();
  const std::string profile = named.value_or("default");
  const std::string credentials_path =
      expand_home(env_not_empty("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"));
  const std::string config_path =
      expand_home(env_not_empty("AWS_CONFIG_FILE").value_or("~/.aws/config"));

  bool profile_seen = false;
  const auto credentials_text = read_small_file(credentials_path, kMaxProfileFileBytes);
  if (!credentials_text) return std::unexpected(credentials_text.error());
  if (*credentials_text) {
    const AwsIniSections sections = parse_aws_ini(**credentials_text);
    profile_seen = sections.contains(profile);
    if (auto keys = profile_credentials(sections, profile)) {
      return std::optional<ResolvedCredentials>(
          ResolvedCredentials{std::move(*keys), "shared-credentials-file", std::nullopt});
    }
  }
  const auto config_text = read_small_file(config_path, kMaxProfileFileBytes);
  if (!config_text) return std::unexpected(config_text.error());
  if (*config_text) {
    const AwsIniSections sections = parse_aws_ini(**config_text);
    std::string section = "profile " + profile;
    if (profile == "default" && !sections.contains(section)) section = "default";
    profile_seen = profile_seen || sections.contains(section);
    if (auto keys = profile_credentials(sections, section)) {
      return std::optional<ResolvedCredentials>(
          ResolvedCredentials{std::move(*keys), "shared-config-file", std::nullopt});
    }
  }
  if (named && !profile_seen) {
    return std::unexpected("the profile '" + profile + "' is in neither " + credentials_path +
                           " nor " + config_path);
  }
  return std::optional<ResolvedCredentials>();
}

// Source 3.
std::expected<std::optional<ResolvedCredentials>, std::string> from_container(
    const CredentialChainOptions& options) {
  std::string url;
  if (auto relative = env_not_empty("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = std::string(kContainerHost) + (relative->starts_with('/') ? "" : "/") + *relative;
  } else if (auto full = env_not_empty("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    if (!is_allowed_container_url(*full)) {
      return std::unexpected(std::string(
          "AWS_CONTAINER_CREDENTIALS_FULL_URI must be https or name a loopback or the container "
          "agent's address"));
    }
    url = std::move(*full);
  } else {
    return std::optional<ResolvedCredentials>();
  }
  std::vector<http::Header> headers;
  std::optional<std::string> token;
  if (auto token_file = env_not_empty("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto text = read_small_file(*token_file, kMaxMetadataAnswerBytes);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected(*token_file + ": no such file");
    token = std::string(trim_white_space(**text));
  } else {
    token = env_not_empty("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token) headers.push_back({"Authorization", *token});
  headers.push_back({"Accept", "application/json"});

  std::string failure;
  for (int attempt = 0; attempt < 3 && !options.stop.stop_requested(); ++attempt) {
    auto answer = metadata_request("GET", url, headers, options.container_timeout, options.stop);
    if (!answer) {
      failure = "container credentials: " + answer.error();
      continue;
    }
    if (answer->status != 200) {
      failure = "container credentials: HTTP " + std::to_string(answer->status);
      if (answer->status < 500) break;
      continue;
    }
    auto parsed = parse_metadata_credentials(answer->body);
    if (!parsed) return std::unexpected("container credentials: " + parsed.error());
    parsed->source = "container";
    return std::optional<ResolvedCredentials>(std::move(*parsed));
  }
  return std::unexpected(failure.empty() ? std::string("container credentials: stopped") : failure);
}

// Source 4. None when it is switched off or the service is not there.
std::optional<ResolvedCredentials> from_imds(const CredentialChainOptions& options,
                                             std::string& failure) {
  if (auto disabled = env("AWS_EC2_METADATA_DISABLED");
      disabled && unicode::ascii_lowercase(trim_white_space(*disabled)) == "true") {
    return std::nullopt;
  }
  std::string base =
      env_not_empty("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(std::string(kImdsEndpoint));
  while (base.ends_with('/')) base.pop_back();

  auto token = metadata_request("PUT", base + "/latest/api/token",
                                {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                                options.imds_timeout, options.stop);
  if (!token || token->status != 200 || token->body.empty()) return std::nullopt;
  const std::vector<http::Header> headers{
      {"x-aws-ec2-metadata-token", std::string(trim_white_space(token->body))}};
  const std::string roles_url = base + "/latest/meta-data/iam/security-credentials/";
  auto roles = metadata_request("GET", roles_url, headers, options.imds_timeout, options.stop);
  if (!roles || roles->status != 200) return std::nullopt;
  const std::string_view listed = trim_white_space(roles->body);
  const std::string role(trim_white_space(listed.substr(0, listed.find('\n'))));
  if (role.empty()) return std::nullopt;
  // The role name becomes a path segment: nothing else may ride on it.
  if (role.find_first_of("/?#%\\ ") != std::string::npos) {
    failure = "instance metadata: the role name is not a plain name";
    return std::nullopt;
  }
  auto keys =
      metadata_request("GET", roles_url + role, headers, options.imds_timeout, options.stop);
  if (!keys || keys->status != 200) return std::nullopt;
  auto parsed = parse_metadata_credentials(keys->body);
  if (!parsed) {
    failure = "instance metadata: " + parsed.error();
    return std::nullopt;
  }
  parsed->source = "imds";
  return std::move(*parsed);
}

}  // namespace

AwsIniSections parse_aws_ini(std::string_view text) {
  AwsIniSections sections;
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
    if (indented) continue;  // a nested block ("s3 =" and its lines)
    if (trimmed.front() == '[') {
      const std::size_t close = trimmed.find(']');
      if (close == std::string_view::npos) {
        current = nullptr;
        continue;
      }
      current = &sections[std::string(trim_white_space(trimmed.substr(1, close - 1)))];
      continue;
    }
    const std::size_t equals = trimmed.find('=');
    if (current == nullptr || equals == std::string_view::npos) continue;
    const std::string key = unicode::ascii_lowercase(trim_white_space(trimmed.substr(0, equals)));
    if (key.empty()) continue;
    (*current)[key] = std::string(trim_white_space(trimmed.substr(equals + 1)));
  }
  return sections;
}

std::optional<AwsCredentials> profile_credentials(const AwsIniSections& sections,
                                                  std::string_view section) {
  const auto found = sections.find(std::string(section));
  if (found == sections.end()) return std::nullopt;
  const auto& keys = found->second;
  const auto value = [&](const char* name) -> std::string {
    const auto it = keys.find(name);
    return it == keys.end() ? std::string() : it->second;
  };
  AwsCredentials credentials{value("aws_access_key_id"), value("aws_secret_access_key"),
                             std::nullopt};
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    return std::nullopt;
  }
  if (std::string token = value("aws_session_token"); !token.empty()) {
    credentials.session_token = std::move(token);
  }
  return credentials;
}

std::expected<ResolvedCredentials, std::string> parse_metadata_credentials(std::string_view json) {
  auto parsed = base::json::parse_lenient(json);
  if (!parsed) return std::unexpected(std::string("the answer is not JSON"));
  if (!parsed->is_object()) return std::unexpected(std::string("the answer is not a JSON object"));
  if (parsed->contains("Code")) {
    auto code = string_member(*parsed, "Code");
    if (!code || *code != "Success") {
      return std::unexpected(std::string("the answer's Code is not \"Success\""));
    }
  }
  ResolvedCredentials found;
  auto key = string_member(*parsed, "AccessKeyId");
  auto secret = string_member(*parsed, "SecretAccessKey");
  if (!key || key->empty() || !secret || secret->empty()) {
    return std::unexpected(std::string("the answer has no AccessKeyId and SecretAccessKey"));
  }
  found.credentials.access_key_id = std::move(*key);
  found.credentials.secret_access_key = std::move(*secret);
  if (auto token = string_member(*parsed, "Token"); token && !token->empty()) {
    found.credentials.session_token = std::move(*token);
  }
  found.expiration = string_member(*parsed, "Expiration");
  return found;
}

bool is_allowed_container_url(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  if (parts->scheme != "http") return false;
  if (parts->host == "localhost" || parts->host == "169.254.170.2" ||
      parts->host == "169.254.170.23") {
    return true;
  }
  const auto address = http::parse_ip_address(parts->host);
  if (!address) return false;
  if (address->family == http::IpAddress::Family::V4) return address->bytes[0] == 127;
  const auto v6 = http::parse_ip_address("::1");
  const auto agent = http::parse_ip_address("fd00:ec2::23");
  return *address == *v6 || *address == *agent;
}

std::expected<ResolvedCredentials, std::string> resolve_default_credentials(
    const CredentialChainOptions& options) {
  auto environment = from_environment();
  if (!environment) return std::unexpected(environment.error());
  if (*environment) return std::move(**environment);

  auto files = from_profile_files();
  if (!files) return std::unexpected(files.error());
  if (*files) return std::move(**files);

  auto container = from_container(options);
  if (!container) return std::unexpected(container.error());
  if (*container) return std::move(**container);

  std::string failure;
  if (auto imds = from_imds(options, failure)) return std::move(*imds);
  if (!failure.empty()) return std::unexpected(failure);
  return std::unexpected(std::string(kNoCredentials));
}

}  // namespace tarsk::base::aws
