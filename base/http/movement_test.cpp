#include "base/http/movement.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/http/engine.hpp"
#include "tests/support/fake_http_server.hpp"

namespace tarsk::base::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeHttpServer;

// --- The queue of a socket that several transfers share --------------------

// A connected loopback pair whose receiving end reads only when told, so
// that the sender's queue (SIOCOUTQ) fills and falls as a slow link's does.
class LoopbackLink {
 public:
  LoopbackLink() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small window at the far end, a large buffer at the near one: what
    // the far end has not read stays in the sender's queue.
    const int small = 4 << 10;
    const int large = 1 << 20;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    sender_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(sender_, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
    ::connect(sender_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    receiver_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~LoopbackLink() {
    ::close(sender_);
    ::close(receiver_);
  }

  int sender() const { return sender_; }
  // Sends `bytes`, as a transport hands a transfer's bytes to the socket.
  void hand(std::size_t bytes) {
    const std::string data(bytes, 'x');
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(sender_, data.data() + done, data.size() - done, MSG_DONTWAIT);
      ASSERT_GT(n, 0) << "the send buffer is full";
      done += static_cast<std::size_t>(n);
    }
  }
  // The far end takes `bytes`: that many leave the sender's queue.
  void take(std::size_t bytes) {
    std::string buffer(bytes, '\0');
    std::size_t done = 0;
    while (done < bytes) {
      const ssize_t n = ::recv(receiver_, buffer.data(), bytes - done, 0);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    // The window it opened lets the next bytes leave the queue.
    std::this_thread::sleep_for(50ms);
  }

 private:
  int sender_ = -1;
  int receiver_ = -1;
};

struct FakeExchange final : Exchange {
  std::uint64_t sent = 0;
  int fd = -1;
  std::uint64_t sent_bytes() const override { return sent; }
  int link_socket() const override { return fd; }
};

struct CarriedTransfer {
  Transfer transfer;
  FakeExchange* exchange;
  explicit CarriedTransfer(int fd) {
    auto owned = std::make_unique<FakeExchange>();
    owned->fd = fd;
    exchange = owned.get();
    transfer.exchange = std::move(owned);
  }
};

// Two requests on one connection (an upload and a listing after it, as
// HTTP/2 streams): while the queue falls, each whose bytes wait there moves,
// the upload by what left up to its last byte, the listing by the whole
// fall; once the listing's bytes have gone it moves no more, nor does a
// request that has its answer.
TEST(LinkQueuesTest, AFallOfASharedQueueMovesEachTransferWhoseBytesWaitThere) {
  LoopbackLink link;
  LinkQueues queues;
  CarriedTransfer upload(link.sender());
  CarriedTransfer listing(link.sender());
  CarriedTransfer answered(link.sender());
  answered.transfer.head_delivered = true;
  const std::vector<Transfer*> all = {&upload.transfer, &listing.transfer, &answered.transfer};

  ASSERT_NO_FATAL_FAILURE(link.hand(200'000));
  upload.exchange->sent = 200'000;
  queues.account(all);  // the upload's bytes, then the listing's head
  ASSERT_NO_FATAL_FAILURE(link.hand(300));
  listing.exchange->sent = 300;
  queues.account(all);
  const std::uint64_t upload_before = upload.transfer.drained;
  const std::uint64_t listing_before = listing.transfer.drained;

  ASSERT_NO_FATAL_FAILURE(link.take(100'000));
  queues.account(all);
  EXPECT_GE(upload.transfer.drained - upload_before, 90'000u);
  EXPECT_GE(listing.transfer.drained - listing_before, 90'000u);
  EXPECT_EQ(answered.transfer.drained, 0u);

  // Everything leaves: the listing's last byte has gone, after which a
  // fall (of bytes another transfer hands later) moves it no more.
  ASSERT_NO_FATAL_FAILURE(link.take(100'300));
  queues.account(all);
  const std::uint64_t listing_done = listing.transfer.drained;
  ASSERT_NO_FATAL_FAILURE(link.hand(50'000));
  upload.exchange->sent += 50'000;
  queues.account(all);
  ASSERT_NO_FATAL_FAILURE(link.take(50'000));
  queues.account(all);
  EXPECT_EQ(listing.transfer.drained, listing_done);
  EXPECT_EQ(answered.transfer.drained, 0u);
}

// --- Silence and the rate floor through the engine ------------------------

HttpError read_error(HttpRequest request, Clock::time_point* ended) {
  auto stream = HttpEngine::shared().open(std::move(request));
  EXPECT_TRUE(stream.has_value());
  while (true) {
    StreamItem item = stream->next(Clock::now() + 30s);
    if (item.kind == StreamItem::Kind::Data) continue;
    *ended = Clock::now();
    EXPECT_EQ(item.kind, StreamItem::Kind::Error);
    return item.error;
  }
}

// A body whose last byte comes early in a window is given up about one
// window after that byte, not at the end of the window after the next.
TEST(HttpEngineMovementTest, SilenceCountsFromTheLastMovement) {
  constexpr auto kWindow = 2s;
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200);
    connection.write_chunk("first");
    connection.sleep(200ms);
    connection.write_chunk("last");
    connection.wait_for_disconnect(20s);
  });
  HttpRequest request;
  request.url = server.url("/");
  request.low_speed_window = kWindow;
  const auto started = Clock::now();
  Clock::time_point ended;
  const HttpError error = read_error(request, &ended);
  EXPECT_TRUE(is_low_speed_timeout(error)) << error.message;
  // The last byte at about 0.2 s: given up at about 2.2 s (windows end to
  // end would give up at 4 s).
  EXPECT_GE(ended - started, kWindow);
  EXPECT_LT(ended - started, kWindow + 1s);
}

// A body that keeps coming, too slowly to finish, is ended by the rate floor
// with its own text; the low-speed window alone would let it run.
TEST(HttpEngineMovementTest, ATransferBelowTheRateFloorEndsSayingSo) {
  FakeHttpServer server([&](FakeConnection& connection) {
    if (!connection.read_request()) return;
    connection.write_chunked_head(200);
    while (connection.write_chunk("tick")) connection.sleep(50ms);
  });
  HttpRequest request;
  request.url = server.url("/");
  request.low_speed_window = 300ms;
  request.rate_floor = 1000;
  request.rate_floor_window = 800ms;
  Clock::time_point ended;
  const auto started = Clock::now();
  const HttpError error = read_error(request, &ended);
  EXPECT_EQ(error, (HttpError{HttpError::Kind::Timeout,
                              "Transfer too slow to finish: less than 1000 bytes/sec on average "
                              "over the last 0.8 seconds"}));
  EXPECT_TRUE(is_rate_floor_timeout(error));
  EXPECT_FALSE(is_low_speed_timeout(error));
  EXPECT_GE(ended - started, 800ms);
}

}  // namespace
}  // namespace tarsk::base::http
