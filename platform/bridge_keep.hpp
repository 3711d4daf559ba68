#pragma once

// Connections kept by the workers that answered them. A worker that has
// just sent a command's whole answer on a kept-alive connection, from the
// work the command ran on it, keeps that connection for a moment: it waits
// for the next request itself, reads it, checks it as the io thread would
// and runs it, with no other thread in between. The client's next request
// thus wakes the thread that will answer it, as with a server that gives
// each connection a thread of its own. Whatever is not plainly a command
// request (another route, an expectation, a head or body that does not come
// whole, anything the checks refuse), no request within the moment, and an
// answer that comes later or from another thread, hands the connection back
// to the io thread with every byte read, which then goes on as it would
// have: it reads the request again from the start, decides on it and
// answers, and its limits and deadlines hold from there.

#include <functional>
#include <memory>

#include "platform/bridge_connection.hpp"

namespace tarsk::platform::bridge_detail {

struct Keeper;
struct KeptConnection;

// The request whose command this thread hands to the handler or runs.
struct KeptRequest {
  std::shared_ptr<AnswerLine> line;
  // The connection as its worker holds it (null: read by the io thread).
  KeptConnection* kept = nullptr;
  // Read by the io thread: the session to take the connection from.
  std::weak_ptr<HttpSession> session;
  // The work `run_here_once_the_loop_moves` left for this thread, on a kept
  // connection.
  std::function<void()> work;
  // The answer, sent whole on this thread.
  std::shared_ptr<OutgoingAnswer> answer;
};

// Sets the request the handler is given, while it runs.
class ReadingFor {
 public:
  explicit ReadingFor(std::shared_ptr<KeptRequest> request);
  ~ReadingFor();
  ReadingFor(const ReadingFor&) = delete;
  ReadingFor& operator=(const ReadingFor&) = delete;

 private:
  std::shared_ptr<KeptRequest> before_;
};

// For the responder of a request the io thread read, with an answer sent
// whole on a kept-alive connection: when this thread runs the command's
// work for that request, takes the answer (true), and the worker then
// keeps the connection once the work is done. False for a large answer or
// on any other thread.
bool keep_answer_here(const std::shared_ptr<AnswerLine>& line,
                      std::shared_ptr<OutgoingAnswer>& outgoing);

enum class KeptWork {
  NotKept,  // the handler does not run for a kept connection
  Taken,    // runs on this worker once the handler has returned
  Refused,  // a second task for one request: left to the caller
};
// For `run_here_once_the_loop_moves`, in a handler.
KeptWork take_kept_work(std::function<void()>& work);

// The work the loop leaves for the worker that read a request, when the
// loop moves: `work`, then keeping the connection when its whole answer went
// out from there. `work` alone outside a handler of the io thread.
std::function<void()> then_keep(const std::shared_ptr<Keeper>& keeper, std::function<void()> work);

// When the bridge stops: no worker hands a request on from then on (those
// under way are waited for, unless this is one of them), the waiting ones
// wake up, and every kept connection is shut down.
void stop_keeping(Keeper& keeper);

}  // namespace tarsk::platform::bridge_detail
