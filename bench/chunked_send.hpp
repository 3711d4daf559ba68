#pragma once

// What the loopback servers of the stream benchmarks write with: whole
// texts and chunked-encoding frames sent from where they lie, without a
// copy, so that the server's own cost stays small beside either client's.

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarsk::bench {

// Sends every part in order, as few writes as the socket takes.
inline bool send_all(int fd, const iovec* parts, int count) {
  std::vector<iovec> rest(parts, parts + count);
  std::size_t first = 0;
  while (first < rest.size()) {
    msghdr message{};
    message.msg_iov = rest.data() + first;
    message.msg_iovlen = rest.size() - first;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) return false;
    std::size_t left = static_cast<std::size_t>(sent);
    while (first < rest.size() && left >= rest[first].iov_len) left -= rest[first++].iov_len;
    if (first < rest.size()) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
  }
  return true;
}

inline bool send_text(int fd, std::string_view text) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  return send_all(fd, &part, 1);
}

// One chunked-encoding frame in one write.
inline bool send_frame(int fd, std::string_view data) {
  const std::string head = fmt::format("{:x}\r\n", data.size());
  iovec parts[3] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>("\r\n"), 2}};
  return send_all(fd, parts, 3);
}

}  // namespace tarsk::bench
