/*
 * Implements the request, response and body types that connections and handlers share, with no I/O
 * of its own. A connection fills in a request, whose target is split into path and query. The
 * answer goes back through a Responder, which delivers at most once and sends a 500 if it is
 * dropped unused. A body can be read once, by callback or by blocking until that callback has run.
 */
#include "gateway/http_types.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "gateway/body_channel.hpp"

namespace tarsk::gateway {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <typename List>
std::optional<std::string_view> first_header(const List& headers, std::string_view name) {
  // Of duplicate headers the first wins. The view points into the list and holds only while that
  // header is unchanged.
  for (const auto& [key, value] : headers) {
    if (header_name_equals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), RFC 3986.
bool is_scheme(std::string_view text) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> GatewayRequest::header(std::string_view name) const {
  return first_header(headers, name);
}

// /a?b=1 gives path /a and query b=1; /a? gives an empty query, while /a leaves it unset. origin
// is a view into target, so target is stored first.
void GatewayRequest::set_target(std::string received) {
  target = std::move(received);
  const std::string_view origin = request_target_origin_form(target);
  const std::size_t question = origin.find('?');
  path = std::string(origin.substr(0, question));
  if (path.empty()) path = "/";
  query.reset();
  if (question != std::string_view::npos) query = std::string(origin.substr(question + 1));
}

std::string_view request_target_origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || !is_scheme(target.substr(0, scheme_end))) {
    return target;
  }
  const std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
  if (path_start == std::string_view::npos) return {};
  return target.substr(path_start);
}

std::optional<std::string_view> GatewayResponse::header(std::string_view name) const {
  return first_header(headers, name);
}

GatewayResponse GatewayResponse::text(int status, std::string content_type, std::string body) {
  GatewayResponse response(status);
  response.add_header("content-type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

GatewayResponse GatewayResponse::json(int status, std::string body) {
  return text(status, "application/json", std::move(body));
}

GatewayResponse GatewayResponse::streamed(int status, std::shared_ptr<BodyChannel> stream) {
  GatewayResponse response(status);
  response.stream = std::move(stream);
  return response;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The request this object still owed an answer gets its 500 before the other one is taken
    // over.
    if (deliver_) deliver_(GatewayResponse(500));
    deliver_ = std::exchange(other.deliver_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (deliver_) {
    try {
      deliver_(GatewayResponse(500));
    } catch (...) {
    }
  }
}

void Responder::send(GatewayResponse response) {
  // Emptied before the call, so a second send() or the destructor finds nothing to deliver.
  auto deliver = std::exchange(deliver_, nullptr);
  if (deliver) deliver(std::move(response));
}

BodyRead RequestBody::read_all(std::size_t limit) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<BodyRead> result;
  };
  // Shared, because the callback may still be releasing the mutex when the waiting thread returns.
  auto wait = std::make_shared<Wait>();
  read_all_async(limit, [wait](BodyRead result) {
    std::lock_guard lock(wait->mutex);
    wait->result = std::move(result);
    wait->done.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  // Blocks the caller, so this must not run on the thread that has to complete the read.
  wait->done.wait(lock, [&] { return wait->result.has_value(); });
  return std::move(*wait->result);
}

void RequestBody::read_all_async(std::size_t limit, std::function<void(BodyRead)> done) {
  if (taken_) {
    done(std::unexpected(BodyReadError{BodyReadError::Kind::Failed, "body already read"}));
    return;
  }
  taken_ = true;
  if (!source_) {
    done(std::string());
    return;
  }
  // The caller's limit can lower the general cap but not raise it.
  source_->read_all(std::min(limit, kMaxRequestBody), std::move(done));
}

}  // namespace tarsk::gateway
