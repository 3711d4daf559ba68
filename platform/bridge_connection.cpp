/*
 * Drives one client connection of the bridge from request to request. read_head() waits for a
 * head, on_head() checks it and picks a route, and the route's answer ends in written(), which
 * either reads the next head or closes; an event subscription instead gives the socket away. A
 * command's answer may be sent by another thread through the shared AnswerLine, whose mutex guards
 * the descriptor, and what that thread could not finish comes back through the gate to answered().
 * Pending socket operations hold a shared pointer to the session, which keeps it alive until they
 * complete.
 */
#include "platform/bridge_connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>
#include <exception>
#include <system_error>
#include <utility>

#include "base/json/text.hpp"
#include "base/log.hpp"
#include "platform/bridge_assets.hpp"
#include "platform/bridge_impl.hpp"
#include "platform/bridge_keep.hpp"

namespace tarsk::platform::bridge_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Only forgets the descriptor; the socket object still owns and closes it. Once this returns,
// send_now() can no longer touch a number that the system may give to another connection.
void AnswerLine::close() {
  std::lock_guard lock(mutex);
  fd = -1;
}

// Closes the descriptor as well, so it must not be used while a socket object owns it, or the
// number would be closed twice. A second call finds -1 and does nothing.
void AnswerLine::close_owned() {
  std::lock_guard lock(mutex);
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sends as much as the socket takes without waiting. The lock is held for the whole loop, so the
// descriptor cannot be closed and reused between the check and a send. With a head of 200 bytes
// and a body of 1000, a first send that takes 700 sets `sent` to 700, and the next turn offers the
// other 500.
void OutgoingAnswer::send_now(AnswerLine& line) {
  std::lock_guard lock(line.mutex);
  if (line.fd < 0) return;
  while (!done()) {
    const auto pieces = rest();
    std::array<iovec, 2> vectors{};
    std::size_t count = 0;
    for (const auto& piece : pieces) {
      if (piece.size() == 0) continue;
      // `iovec` has no const form; sendmsg() only reads from the memory.
      vectors[count++] = {const_cast<void*>(piece.data()), piece.size()};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE, which by
    // default ends the process. MSG_DONTWAIT keeps this one call from blocking, whatever mode the
    // socket is in.
    const ssize_t n = ::sendmsg(line.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Would block, or failed: the io thread goes on and sees why.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

HttpSession::HttpSession(Socket socket, Bridge::Impl* bridge)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      buffer_(kReadBufferLimit),
      bridge_(bridge),
      line_(std::make_shared<AnswerLine>()) {
  line_->fd = socket_.native_handle();
}

// Takes over a connection together with its line. It starts as authenticated, so the first wait
// already runs under the idle timeout, and `fd` is not set here: the line has to arrive with the
// socket's descriptor in it.
HttpSession::HttpSession(Socket socket, Bridge::Impl* bridge, std::shared_ptr<AnswerLine> line)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      buffer_(kReadBufferLimit),
      bridge_(bridge),
      authenticated_(true),
      line_(std::move(line)) {}

// Responders may hold the line longer than the session lives. This body runs before `socket_` is
// destroyed, so the line is emptied before the descriptor closes.
HttpSession::~HttpSession() { line_->close(); }

void HttpSession::shut() {
  unlist_idle();
  // Must come before the socket is closed: in the other order an answering thread could write to a
  // descriptor number already in use elsewhere.
  line_->close();
  beast::error_code ignored;
  socket_.close(ignored);
  stop_deadline();
}

void HttpSession::close() {
  unlist();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  shut();
}

void HttpSession::read_head() {
  head_only_ = false;
  // A Beast parser reads a single message, so each request needs a new one. `buffer_` is kept, as
  // it may already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(kHeadLimit);
  // The size is judged on the head, after the token: nothing is read
  // before that.
  parser_->body_limit(boost::none);
  // Until a request has shown the token, `head_timeout` bounds the wait; after that, pauses
  // between requests are normal and `idle_timeout` applies.
  set_deadline(authenticated_ ? Clock::duration(bridge_->options.idle_timeout)
                              : Clock::duration(bridge_->options.head_timeout));
  if (authenticated_) list_idle();
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void HttpSession::on_head(beast::error_code ec) {
  unlist_idle();
  // The head was not parsed, so the client's version is unknown and the refusal is written as
  // HTTP/1.1.
  if (ec == http::error::header_limit) {
    return refuse(11, http::status::request_header_fields_too_large, "request head too large");
  }
  // The client has gone, or the read was ended by a deadline or by closing: nobody is left to
  // answer.
  if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::bad_descriptor) {
    return close();
  }
  if (ec) return refuse(11, http::status::bad_request, "malformed request");

  // This reference points into `parser_`; it and the views made from it hold only until the
  // request is released or the parser replaced.
  const Request& request = parser_->get();
  head_only_ = request.method() == http::verb::head;
  keep_alive_ = request.keep_alive();
  version_ = request.version();

  if (!host_allowed(request, bridge_->host_header, bridge_->localhost_header)) {
    return refuse(version_, http::status::forbidden, "forbidden host");
  }
  std::string_view target(request.target().data(), request.target().size());
  // Without a '?', find() gives npos and substr() keeps the whole target; "/ipc/save?x=1" becomes
  // "/ipc/save".
  std::string_view path = target.substr(0, target.find('?'));

  Route route = Route::File;
  if (path.starts_with("/ipc/")) {
    route = Route::Ipc;
  } else if (path == "/events") {
    route = Route::Events;
  } else if (path.starts_with("/media/")) {
    route = Route::Media;
  }
  // The token is checked again on each request outside the file route, even on an authenticated
  // connection, and before method and size are looked at. File requests leave `authenticated_` as
  // it was.
  if (route != Route::File) {
    if (!authorized(request, bridge_->token)) {
      return refuse(version_, http::status::unauthorized, "unauthorized");
    }
    authenticated_ = true;
    unlist();
  }
  const http::verb method = request.method();
  bool method_ok = false;
  switch (route) {
    case Route::Ipc:
      method_ok = method == http::verb::post;
      break;
    case Route::Events:
      method_ok = method == http::verb::get;
      break;
    case Route::Media:  // the media handler answers other methods itself
      method_ok = true;
      break;
    case Route::File:
      method_ok = method == http::verb::get || method == http::verb::head;
      break;
  }
  if (!method_ok) return refuse(version_, http::status::method_not_allowed, "method not allowed");

  // Whether a body follows the head, and how much is announced.
  const bool has_body = !parser_->is_done();
  // A chunked body announces no length and passes this check; for a command, the parser's own
  // limit set further down stops it while it is read.
  if (has_body && parser_->content_length() &&
      *parser_->content_length() > bridge_->options.body_limit) {
    return refuse(version_, http::status::payload_too_large, "request body too large");
  }
  bool send_continue = false;
  auto expect = request[http::field::expect];
  if (!expect.empty() && version_ >= 11) {
    if (!equal_ci(std::string_view(expect.data(), expect.size()), "100-continue")) {
      return refuse(version_, http::status::expectation_failed, "unsupported expectation");
    }
    send_continue = has_body;
  }

  if (route != Route::Ipc) {
    // These take no body: answer on the head; a body that was announced
    // is not read, and the connection ends after the answer.
    if (has_body) keep_alive_ = false;
    switch (route) {
      case Route::Events:
        if (has_body) return refuse(version_, http::status::bad_request, "unexpected body");
        return subscribe(request);
      case Route::Media:
        // Cuts "/media/" from the target rather than the path, so the query stays: "/media/a?t=1"
        // gives "a?t=1".
        return media(request, target.substr(7));
      default:
        return serve_file(path);
    }
  }

  // Decoding comes after the query was split off, so an encoded '?' stays part of the name. The
  // result is an owned string, which outlives the request that `path` points into.
  std::string command = percent_decode(path.substr(5));
  if (!has_body) return invoke(std::move(command));
  // Has to be set before the first body byte is parsed, here or in the read below.
  parser_->body_limit(bridge_->options.body_limit);
  if (!send_continue) {
    // A small body usually came with the head: take it from the buffer
    // here rather than through another turn of the io loop.
    switch (take_buffered_body()) {
      case BufferedBody::Complete:
        return invoke(std::move(command));
      case BufferedBody::TooLarge:
        return refuse(version_, http::status::payload_too_large, "request body too large");
      case BufferedBody::Malformed:
        return refuse(version_, http::status::bad_request, "malformed request");
      case BufferedBody::Partial:
        break;
    }
  }
  set_deadline(kTransferTimeout);
  // Owns the command and moves it on when called, so it may run only once: either right away or
  // after the interim answer is written.
  auto read_body = [self = shared_from_this(), command = std::move(command)]() mutable {
    http::async_read(
        self->socket_, self->buffer_, *self->parser_,
        [self, command = std::move(command)](beast::error_code ec, std::size_t) mutable {
          if (ec == http::error::body_limit) {
            return self->refuse(self->version_, http::status::payload_too_large,
                                "request body too large");
          }
          // The body broke off or could not be parsed; the connection ends without an answer.
          if (ec) return self->close();
          self->invoke(std::move(command));
        });
  };
  if (!send_continue) return read_body();
  // Static, since the write goes on after this function has returned.
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this(), read_body = std::move(read_body)](
                        beast::error_code ec, std::size_t) mutable {
                      if (ec) return self->close();
                      read_body();
                    });
}

// Feeds the parser from bytes already read, without touching the socket. With 4 bytes buffered of
// an announced 10 it returns `Partial`, and the later read fetches the other 6 into the same
// parser. Bytes beyond the body stay in `buffer_` for the next request.
HttpSession::BufferedBody HttpSession::take_buffered_body() {
  while (!parser_->is_done() && buffer_.size() > 0) {
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    // Not a failure: the parser wants more than is buffered, for example the rest of a chunk
    // header.
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) return BufferedBody::TooLarge;
    if (ec) return BufferedBody::Malformed;
    // Without progress and without an error the loop would spin forever.
    if (used == 0) break;
  }
  return parser_->is_done() ? BufferedBody::Complete : BufferedBody::Partial;
}

// Reads `version_` and `keep_alive_`, so both must be settled before the call.
HttpSession::Response HttpSession::make_response(http::status status) const {
  Response response{status, version_};
  response.set(http::field::server, "tarsk");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(keep_alive_);
  return response;
}

// The version is a parameter because on_head() may refuse before `version_` is known. The
// connection always ends afterwards, since unread parts of the request would be taken for the next
// head.
void HttpSession::refuse(unsigned version, http::status status, std::string_view text) {
  version_ = version;
  keep_alive_ = false;
  send_text(status, text);
}

void HttpSession::send_text(http::status status, std::string_view text) {
  auto response = make_response(status);
  response.set(http::field::content_type, "application/json");
  response.body() = base::json::compact_string(text);
  write(std::move(response));
}

void HttpSession::write(Response response, std::optional<std::uint64_t> head_length) {
  // Sets `Content-Length` from the full body, so it runs before a HEAD answer is emptied. HEAD for
  // a file of 5000 bytes thus sends no body but still announces 5000.
  response.prepare_payload();
  if (head_only_) {
    // The length of the answer GET would give, without its body.
    auto length = head_length.value_or(response.body().size());
    response.body().clear();
    response.content_length(length);
  }
  // The asynchronous write only refers to the message, so the handler holds it until the write is
  // done.
  auto shared = std::make_shared<Response>(std::move(response));
  set_deadline(kTransferTimeout);
  http::async_write(socket_, *shared,
                    [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                      if (ec) return self->close();
                      self->written(shared->keep_alive());
                    });
}

void HttpSession::written(bool keep_alive) {
  // Closing with unread input can make the system reset the connection, and the client may then
  // lose the answer just written.
  if (!keep_alive) {
    // A body still on its way (a refused request) is never read.
    if (parser_ && !parser_->is_done()) return linger_close();
    return close();
  }
  read_head();
}

void HttpSession::serve_file(std::string_view path) {
  auto page =
      find_page_asset(bridge_->options.assets, bridge_->options.content_security_policy, path);
  // The lookup ends with "/index.html", so this is reached only when that file is absent too.
  if (!page) return send_text(http::status::not_found, "not found");
  auto response = make_response(http::status::ok);
  response.set(http::field::content_type, page->content_type);
  if (!page->security_policy.empty()) {
    response.set("Content-Security-Policy", page->security_policy);
  }
  response.body() = std::move(page->body);
  write(std::move(response));
}

void HttpSession::invoke(std::string command) {
  // release() moves the request out of the parser; views into it must not be used after this.
  Invocation invocation = invocation_for(std::move(command), parser_->release());
  unsigned version = version_;
  bool keep_alive = keep_alive_;
  // The connection stays in `waiting` until the answer is written; the
  // responder holds it weakly, so an answer that comes after the bridge
  // stopped is dropped.
  auto self = shared_from_this();
  bridge_->waiting.insert(self);
  // A command may take as long as it needs; the next read or write sets a deadline again.
  clear_deadline();
  std::weak_ptr<HttpSession> weak = self;
  auto hub = bridge_->events;
  auto gate = bridge_->gate;
  auto line = line_;
  // Copied before the invocation is moved to the handler, because the responder needs the label
  // when the answer comes.
  std::string window = invocation.window_label;
  // The thread that answers sends the answer itself, as far as the socket
  // takes it without waiting: going through the io thread first would cost
  // every command one more hand-off between threads. Nothing else uses
  // the socket meanwhile (no read or write is under way while a command
  // runs); the io thread then sends what is left and reads the next
  // request.
  invocation.responder =
      std::make_shared<Responder>([weak, hub, gate, line, window = std::move(window), version,
                                   keep_alive](InvokeAnswer answer) {
        // last_for() is asked when the answer is made, not when the command starts, so that events
        // emitted in between are counted.
        auto outgoing = std::make_shared<OutgoingAnswer>(
            command_answer_text(version, keep_alive, hub->last_for(window), std::move(answer)),
            keep_alive);
        outgoing->send_now(*line);
        // Sent whole from the work of its command, on the worker that
        // runs it: that worker takes the connection on, or hands the
        // answer to the io thread, once the work is done.
        if (keep_alive && outgoing->done() && keep_answer_here(line, outgoing)) return;
        // Reached when bytes are left, when the connection is to close, or when the worker did not
        // keep the answer. The captured `gate` is shared, so it is still there for a late answer.
        post_answer(*gate, weak, std::move(outgoing));
      });
  std::shared_ptr<KeptRequest> request;
  if (bridge_->keeper) {
    request = std::make_shared<KeptRequest>();
    request->line = line_;
    request->session = self;
  }
  // A named object, so that it lasts through the handler call below; a temporary would be gone
  // before the handler runs.
  ReadingFor reading(std::move(request));
  try {
    bridge_->handler(std::move(invocation));
  } catch (const std::exception& error) {
    base::log::error(kBridgeTarget, "invoke handler failed: {}", error.what());
  }
}

// Picks up after the answering thread: an answer sent whole goes straight to written(), and
// otherwise the remaining bytes are written first. `head_only_` is false because commands are
// accepted only as POST. The caller's shared pointer keeps the session alive once it leaves
// `waiting`.
void HttpSession::answered(std::shared_ptr<OutgoingAnswer> outgoing) {
  bridge_->waiting.erase(shared_from_this());
  keep_alive_ = outgoing->keep_alive;
  head_only_ = false;
  if (outgoing->done()) return written(keep_alive_);
  set_deadline(kTransferTimeout);
  // Taken before the call, since the lambda moves `outgoing` and the order in which arguments are
  // evaluated is not fixed. The buffers stay valid, as only the pointer moves.
  const auto rest = outgoing->rest();
  asio::async_write(socket_, rest,
                    [self = shared_from_this(), outgoing = std::move(outgoing)](
                        beast::error_code ec, std::size_t) {
                      if (ec) return self->close();
                      self->written(outgoing->keep_alive);
                    });
}

// The deadline is stopped before the socket is moved out, and no further read is started: the
// session is finished once its last holder lets go.
void HttpSession::subscribe(const Request& request) {
  stop_deadline();
  // Already-read bytes past the request (a pipelined request) are dropped:
  // the connection now only carries events.
  bridge_->events->subscribe(std::move(socket_), request, bridge_->options.listener_queue_bytes);
}

void HttpSession::media(const Request& request, std::string_view rest) {
  if (!bridge_->options.media) return send_text(http::status::not_found, "not found");
  MediaRequest media_request;
  media_request.method = std::string(request.method_string());
  media_request.uri = "tarsk-media://" + std::string(rest);
  for (const auto& field : request) {
    media_request.headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
  }
  auto self = shared_from_this();
  bridge_->waiting.insert(self);
  clear_deadline();
  std::weak_ptr<HttpSession> weak = self;
  auto gate = bridge_->gate;
  const unsigned version = version_;
  const bool keep_alive = keep_alive_;
  // The request's settings travel with the answer and are put back in media_answer() before the
  // response is built.
  const bool head_only = head_only_;
  auto respond = [weak, gate, version, keep_alive, head_only](MediaResponse answer) {
    // Unlike a command's answer, this one is written entirely by the session, and dropped if the
    // session has gone by then.
    gate->post([weak, version, keep_alive, head_only, answer = std::move(answer)]() mutable {
      if (auto session = weak.lock()) {
        session->media_answer(version, keep_alive, head_only, std::move(answer));
      }
    });
  };
  try {
    bridge_->options.media(std::move(media_request), std::move(respond));
  } catch (const std::exception& error) {
    base::log::error(kBridgeTarget, "media handler failed: {}", error.what());
  }
}

// Does not use make_response(), which would add `Cache-Control: no-store`; caching is left to the
// handler's own headers.
void HttpSession::media_answer(unsigned version, bool keep_alive, bool head_only,
                               MediaResponse answer) {
  bridge_->waiting.erase(shared_from_this());
  version_ = version;
  keep_alive_ = keep_alive;
  head_only_ = head_only;
  Response response{static_cast<http::status>(answer.status), version_};
  response.set(http::field::server, "tarsk");
  response.keep_alive(keep_alive_);
  std::optional<std::uint64_t> length;
  for (auto& [name, value] : answer.headers) {
    // No other origin may read the bridge's answers.
    if (beast::iequals(name, "Access-Control-Allow-Origin")) continue;
    // Never copied, as write() sets the field itself. The value counts only if all of it is a
    // number: "120" gives 120, while "120b" leaves `length` empty.
    if (beast::iequals(name, "Content-Length")) {
      std::uint64_t parsed = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (ec == std::errc() && end == value.data() + value.size()) length = parsed;
      continue;
    }
    // insert() keeps several fields of the same name, where set() would leave only the last.
    response.insert(name, value);
  }
  response.body() = std::move(answer.body);
  // HEAD: the length GET would give, as the handler says (the body is
  // empty here, so write() alone would announce 0).
  write(std::move(response), head_only_ ? length : std::nullopt);
}

// The session is looked up only when the posted work runs, so an answer still in the queue does
// not keep a closed connection alive.
void post_answer(Gate& gate, std::weak_ptr<HttpSession> session,
                 std::shared_ptr<OutgoingAnswer> outgoing) {
  gate.post([session = std::move(session), outgoing = std::move(outgoing)]() mutable {
    if (auto live = session.lock()) live->answered(std::move(outgoing));
  });
}

}  // namespace tarsk::platform::bridge_detail
