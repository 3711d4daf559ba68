#pragma once

// One HTTP connection of the bridge, and how a command's answer reaches it
// from the thread that answers.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bridge.hpp"
#include "platform/bridge_answer.hpp"
#include "platform/bridge_request.hpp"
#include "platform/media_route.hpp"

namespace tarsk::platform::bridge_detail {

struct Gate;
struct LateAnswer;

// A connection's socket as the thread that answers a command sees it: its
// descriptor while the connection is open. The io thread closes the socket
// only under the lock, so a descriptor taken here is never one reused by
// another connection.
struct AnswerLine {
  std::mutex mutex;
  int fd = -1;

  void close();
  // For a descriptor the line owns (a connection a worker keeps): closes
  // it, once no answer is being sent on it.
  void close_owned();
};

// An answer on its way: its head and body and how much of them is sent,
// so that what the answering thread could not send at once the io thread
// sends from where it stopped.
struct OutgoingAnswer {
  AnswerText text;
  bool keep_alive;
  std::size_t sent = 0;  // of the head, then of the body

  OutgoingAnswer(AnswerText text_, bool keep_alive_)
      : text(std::move(text_)), keep_alive(keep_alive_) {}

  bool done() const { return sent == text.head.size() + text.body.size(); }

  // What is left to send, as two pieces (either may be empty).
  std::array<boost::asio::const_buffer, 2> rest() const {
    const std::size_t head = text.head.size();
    const std::size_t in_head = std::min(sent, head);
    const std::size_t in_body = sent - in_head;
    return {boost::asio::const_buffer(text.head.data() + in_head, head - in_head),
            boost::asio::const_buffer(text.body.data() + in_body, text.body.size() - in_body)};
  }

  // Sends what the socket takes without waiting (nothing when the
  // connection is closed or its buffer is full); the rest stays for the io
  // thread.
  void send_now(AnswerLine& line);
};

// One HTTP connection: reads a request head, decides on it (host, token,
// method, size), reads the body only when the request is accepted, answers
// (for /ipc, once the responder delivers), then reads the next head while
// the client keeps the connection. Runs on the io thread, but for the
// answer, which the thread that answers sends as far as the socket takes
// it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  HttpSession(Socket socket, Bridge::Impl* bridge);
  // A connection a worker kept and gives back: it has shown the token, and
  // answers go on being sent through the same line.
  HttpSession(Socket socket, Bridge::Impl* bridge, std::shared_ptr<AnswerLine> line);
  // The socket closes with the session (when the bridge stops): no
  // answering thread may use its descriptor from then on.
  ~HttpSession();

  // Counts the connection as unauthenticated (closing the oldest such one
  // when there are too many) and reads the first head.
  void start();

  // Closed by the bridge (too many unauthenticated connections, or out of
  // descriptors while idle).
  void evict();

  // A command's answer, on the io thread, once the answering thread has
  // sent what it could.
  void answered(std::shared_ptr<OutgoingAnswer> outgoing);

  // The hand-over to and from a worker that keeps the connection
  // (bridge_keep.cpp).
  //
  // Goes on with a connection a worker kept: `bytes` were read from it and
  // not used; `outgoing` is an answer the worker could not send whole, and
  // `late` the answer of a command that did not answer on the worker.
  void resume(std::string_view bytes, std::shared_ptr<OutgoingAnswer> outgoing,
              std::shared_ptr<LateAnswer> late);
  // For the worker that has sent a command's whole answer, while the
  // connection waits in `waiting` and nothing else uses it (the gate's lock
  // held): the descriptor, no longer watched by the io thread, and what was
  // read past the request. -1 when the connection is closed already.
  int give_up(std::string& bytes);
  // The connection went to a worker: nothing is left to wait for here.
  void forget();

 private:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Clock = std::chrono::steady_clock;

  enum class Route { Ipc, Events, Media, File };
  enum class BufferedBody { Complete, Partial, TooLarge, Malformed };

  // The bounds (bridge_limits.cpp): the list of connections without the
  // token, the list of idle ones, deadlines.
  void unlist();
  // Waiting idle for the next request (after the token): listed so that it
  // can be closed first when descriptors run out.
  void list_idle();
  void unlist_idle();
  // The time the I/O under way must end by.
  void set_deadline(Clock::duration within);
  // No I/O under way (a command runs): no deadline.
  void clear_deadline();
  // No deadline and no timer any more (the connection closed or was handed
  // over).
  void stop_deadline();
  void arm(Clock::time_point at);
  void on_timer();
  // After an answer sent without reading the request's body: no more
  // requests on this connection.
  void linger_close();
  void drain();

  // Reading and answering (bridge_connection.cpp).
  // Closes the socket (an operation under way ends with an error) and
  // stops the deadline.
  void shut();
  void close();
  void read_head();
  void on_head(boost::beast::error_code ec);
  // Feeds the parser the body bytes already read with the head.
  BufferedBody take_buffered_body();
  Response make_response(boost::beast::http::status status) const;
  // Answers with the text as a JSON string; the request's body (if any) is
  // not read, so the connection ends after the answer.
  void refuse(unsigned version, boost::beast::http::status status, std::string_view text);
  void send_text(boost::beast::http::status status, std::string_view text);
  // `head_length`: for HEAD, the length to announce when the answer was
  // made without its body.
  void write(Response response, std::optional<std::uint64_t> head_length = std::nullopt);
  // An answer is out: the next request, or the end of the connection.
  void written(bool keep_alive);
  void invoke(std::string command);
  void serve_file(std::string_view path);
  void subscribe(const Request& request);
  // The handler answers later, from a worker thread; like an invocation,
  // the connection waits in `waiting` and a late answer is dropped.
  void media(const Request& request, std::string_view rest);
  void media_answer(unsigned version, bool keep_alive, bool head_only, MediaResponse answer);

  Socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool armed_ = false;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Bridge::Impl* bridge_;
  std::list<std::weak_ptr<HttpSession>>::iterator place_;
  bool listed_ = false;
  std::list<std::weak_ptr<HttpSession>>::iterator idle_place_;
  bool idle_listed_ = false;
  bool authenticated_ = false;
  bool head_only_ = false;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  std::size_t drained_ = 0;
  std::array<char, 4096> scratch_{};
  std::shared_ptr<AnswerLine> line_;
};

// Hands a command's answer to its session on the io thread, which sends
// what the answering thread could not and reads the next request.
void post_answer(Gate& gate, std::weak_ptr<HttpSession> session,
                 std::shared_ptr<OutgoingAnswer> outgoing);

}  // namespace tarsk::platform::bridge_detail
