#include "providers/http_client.hpp"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace tarsk::providers {

namespace http = base::http;

// ---- Client ----

struct ProviderResponse::Transfer {
  explicit Transfer(http::ResponseStream stream) : stream(std::move(stream)) {}
  http::ResponseStream stream;
  // Declared after the stream so that it goes first.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

HttpClient::HttpClient(http::ProxySettings proxy, ClientLimits limits, http::HttpEngine* engine)
    : proxy_(std::move(proxy)), limits_(limits), engine_(engine) {}

HttpClient HttpClient::with_proxy(http::ProxySettings proxy) const {
  HttpClient copy = *this;
  copy.proxy_ = std::move(proxy);
  return copy;
}

HttpClient HttpClient::with_limits(ClientLimits limits) const {
  HttpClient copy = *this;
  copy.limits_ = limits;
  return copy;
}

http::HttpEngine& HttpClient::engine() const {
  return engine_ != nullptr ? *engine_ : http::HttpEngine::shared();
}

http::HttpResult<ProviderResponse> HttpClient::send(http::HttpRequest request,
                                                    std::stop_token stop) const {
  request.proxy = proxy_;
  request.connect_timeout = limits_.connect_timeout;
  request.low_speed_limit = limits_.low_speed_limit;
  request.low_speed_window = limits_.low_speed_window;
  auto opened = engine().open(std::move(request));
  if (!opened) return std::unexpected(std::move(opened).error());
  auto transfer = std::make_unique<ProviderResponse::Transfer>(std::move(*opened));
  if (stop.stop_possible()) {
    http::ResponseStream* stream = &transfer->stream;
    transfer->on_stop.emplace(std::move(stop),
                              std::function<void()>([stream] { stream->cancel(); }));
  }
  http::HeadWait head = transfer->stream.wait_head();
  if (head.kind != http::HeadWait::Kind::Head) {
    if (head.kind == http::HeadWait::Kind::Error) return std::unexpected(std::move(head.error));
    return std::unexpected(http::HttpError{http::HttpError::Kind::Transport, "no response"});
  }
  return ProviderResponse(std::move(transfer), std::move(head.head));
}

ProviderResponse::ProviderResponse(std::unique_ptr<Transfer> transfer, http::ResponseHead head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}
ProviderResponse::ProviderResponse(ProviderResponse&&) noexcept = default;
ProviderResponse& ProviderResponse::operator=(ProviderResponse&&) noexcept = default;
ProviderResponse::~ProviderResponse() = default;

http::StreamItem ProviderResponse::next_chunk(http::Deadline deadline) {
  if (!transfer_) return {};
  return transfer_->stream.next(deadline);
}

void ProviderResponse::cancel() {
  if (transfer_) transfer_->stream.cancel();
}

http::HttpResult<std::string> ProviderResponse::bytes(std::size_t max_bytes) {
  std::string body;
  while (true) {
    http::StreamItem item = next_chunk();
    switch (item.kind) {
      case http::StreamItem::Kind::Data:
        if (body.size() + item.data.size() > max_bytes) {
          cancel();
          return std::unexpected(
              http::HttpError{http::HttpError::Kind::TooLarge,
                              fmt::format("response body exceeds {} bytes", max_bytes)});
        }
        body += item.data;
        break;
      case http::StreamItem::Kind::End:
        return body;
      case http::StreamItem::Kind::Error:
        return std::unexpected(std::move(item.error));
      case http::StreamItem::Kind::TimedOut:
        break;
    }
  }
}

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The charset parameter of a Content-Type value, if any.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    content_type.remove_prefix(pos + 1);
    pos = content_type.find(';');
    std::string_view param = trim_ows(content_type.substr(0, pos));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequals(trim_ows(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_ows(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  if (base::unicode::validate_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    base::unicode::Decoded decoded = base::unicode::decode_utf8(bytes, pos);
    if (decoded.valid()) {
      out.append(bytes.substr(pos, decoded.length));
    } else {
      base::unicode::append_utf8(out, base::unicode::kReplacementCharacter);
    }
    pos += decoded.length;
  }
  return out;
}

// Bytes in a named character set as UTF-8; none when ICU knows no such set.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return std::nullopt;
  std::u16string utf16(bytes.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  const int32_t length = ucnv_toUChars(converter, utf16.data(), static_cast<int32_t>(utf16.size()),
                                       bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(converter);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  utf16.resize(static_cast<std::size_t>(length));
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = base::unicode::kReplacementCharacter;
    }
    base::unicode::append_utf8(out, c);
  }
  return out;
}

}  // namespace

http::HttpResult<std::string> ProviderResponse::text(std::size_t max_bytes) {
  auto body = bytes(max_bytes);
  if (!body) return body;
  std::optional<std::string> charset;
  if (auto content_type = header("Content-Type")) charset = charset_of(*content_type);
  if (charset && !iequals(*charset, "utf-8") && !iequals(*charset, "utf8")) {
    if (auto converted = convert_to_utf8(*body, *charset)) return std::move(*converted);
  }
  return lossy_utf8(*body);
}

core::Result<HttpClient> build_http_client(const std::optional<core::ProviderProxyConfig>& proxy) {
  http::ProxySettings settings = http::ProxySettings::none();
  if (proxy && proxy->proxy_type) {
    const std::string& type = *proxy->proxy_type;
    if (type == "system") {
      settings = http::ProxySettings::system();
    } else if (type != "none" && proxy->proxy_address && !proxy->proxy_address->empty() &&
               proxy->proxy_port) {
      settings = type == "socks5"
                     ? http::ProxySettings::socks5(*proxy->proxy_address, *proxy->proxy_port)
                     : http::ProxySettings::http(*proxy->proxy_address, *proxy->proxy_port);
      // The request checks the proxy as a whole; a stand-in request asks it
      // now, so that an unusable address fails here and not on every call.
      http::HttpRequest probe;
      probe.url = "http://127.0.0.1/";
      probe.proxy = settings;
      if (auto valid = http::validate_request(probe); !valid) {
        return std::unexpected(
            core::CoreError::provider(fmt::format("Invalid proxy URL: {}", valid.error().message)));
      }
    }
  }
  return HttpClient(std::move(settings));
}

core::Result<HttpClient> http_client_for_provider(const HttpClient& default_client,
                                                  const ProviderRequestContext& ctx) {
  if (ctx.proxy_config && ctx.proxy_config->proxy_type != std::optional<std::string>("none")) {
    auto client = build_http_client(ctx.proxy_config);
    if (!client) return client;
    return default_client.with_proxy(client->proxy());
  }
  return default_client;
}

// ---- Request headers ----

http::HttpRequest new_request(std::string method, std::string url) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

void set_bearer_auth(http::HttpRequest& request, std::string_view api_key) {
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", api_key)});
}

void set_json_body(http::HttpRequest& request, std::string body) {
  request.body = std::move(body);
  if (!http::find_header(request.headers, "Content-Type")) {
    request.headers.push_back({"Content-Type", "application/json"});
  }
}

void apply_custom_headers(http::HttpRequest& request, const std::optional<CustomHeaders>& headers) {
  bool has_user_agent = false;
  if (headers) {
    for (const auto& [name, value] : *headers) {
      if (iequals(name, "user-agent")) has_user_agent = true;
      request.headers.push_back({name, value});
    }
  }
  if (!has_user_agent) request.headers.push_back({"User-Agent", std::string(default_user_agent())});
}

void set_identity_encoding(http::HttpRequest& request) {
  request.headers.push_back({"Accept-Encoding", "identity"});
}

// ---- Failure texts ----

std::string status_error_text(std::string_view label, int status, std::string_view body) {
  return fmt::format("{} error {}: {}", label, http_status_text(status), body);
}

std::string describe_http_error(const http::HttpError& error) { return error.message; }

core::CoreError request_failed_error(const http::HttpError& error) {
  return core::CoreError::provider(fmt::format("Request failed: {}", describe_http_error(error)));
}

core::CoreError stream_error(const http::HttpError& error) {
  return core::CoreError::provider(fmt::format("Stream error: {}", describe_http_error(error)));
}

}  // namespace tarsk::providers
