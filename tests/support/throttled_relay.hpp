#pragma once

// A loopback relay in front of a real server (`rclone serve webdav`, say)
// that takes the client's bytes at a set pace, as a slow uplink would, and
// can stop taking them altogether, as a server that stops reading does.
// The server's bytes go back to the client as they come. Its own receive
// buffer is small by default, so the client's bytes pile up in the client
// rather than in the relay; with `RelayBuffers::System` both ends keep the
// buffers the system gives them, which on loopback hold seconds of a slow
// pace, as a real slow link's buffers do. Each connection is relayed by a
// thread of its own; all are closed and joined when the relay goes.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tests/support/loopback_socket.hpp"

namespace tarsk::testing {

enum class RelayBuffers { Small, System };

class ThrottledRelay {
 public:
  // Relays 127.0.0.1:{port()} to 127.0.0.1:{target_port}, taking at most
  // `bytes_per_second` of the client's bytes a second.
  ThrottledRelay(std::uint16_t target_port, std::size_t bytes_per_second,
                 RelayBuffers buffers = RelayBuffers::Small);
  ~ThrottledRelay();
  ThrottledRelay(const ThrottledRelay&) = delete;
  ThrottledRelay& operator=(const ThrottledRelay&) = delete;

  std::uint16_t port() const { return acceptor_.port(); }
  // Stops taking the client's bytes on every connection open now (for
  // good); later connections are relayed as before.
  void stop_reading();
  // The same for every connection, those that come later too.
  void stop_reading_all();
  // Passes the server's bytes back at most `bytes_per_second` a second (0:
  // as they come), on every connection from now on: a slow downlink.
  void set_answer_pace(std::size_t bytes_per_second);
  // Takes the client's bytes as before, but passes none of the server's back
  // any more, on every connection, those that come later too: a server that
  // takes a body and falls silent.
  void silence_answers();
  // From now on, on every connection, those open now too: the client's
  // bytes taken as they come and the server's passed back, as a link that
  // recovered (what stop_reading stopped stays stopped).
  void pass_freely();
  // Closes every connection open now, on both sides, as a network that
  // drops them would: a server that has stopped reading keeps a closed
  // client's connection until then (its last bytes and the FIN wait behind a
  // closed window), and so may a server a killed client was uploading to.
  void drop_open_connections();
  // The client's bytes passed on so far, and the connections taken.
  std::size_t relayed() const { return relayed_.load(); }
  std::size_t accepted() const { return acceptor_.accepted(); }
  // Waits, at most `seconds`, until `relayed() >= bytes`.
  bool wait_for_relayed(std::size_t bytes, int seconds = 60) const;

 private:
  void relay(int client, std::size_t index);

  std::uint16_t target_port_;
  std::size_t bytes_per_second_;
  // Connections below this index take no more of the client's bytes.
  std::atomic<std::size_t> stopped_below_{0};
  std::atomic<bool> stopped_all_{false};
  std::atomic<std::size_t> answer_pace_{0};
  std::atomic<bool> silenced_{false};
  std::atomic<bool> free_{false};
  // Connections below this index are closed.
  std::atomic<std::size_t> dropped_below_{0};
  std::atomic<std::size_t> relayed_{0};
  // Last: the relays it runs use the members above.
  LoopbackAcceptor acceptor_;
};

}  // namespace tarsk::testing
