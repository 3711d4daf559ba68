// The floor of the start-up benchmark: the least a program that opens its
// database and answers over loopback does before its first answer. It
// opens HOME/.tarsk/tarsk.db (WAL and foreign keys set, the schema read),
// listens on 127.0.0.1, names its port in HOME/.tarsk/bridge.json as the
// program does (written whole, then renamed into place), answers the first
// request 200 with "{}" and then waits to be stopped. Nothing of the
// program's own code, and no check of what it is sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "startup floor: %s\n", what);
  std::exit(1);
}

// Reads one request (its head and the body its Content-Length names).
bool read_request(int fd) {
  std::string in;
  char buffer[4096];
  for (;;) {
    if (const auto head = in.find("\r\n\r\n"); head != std::string::npos) {
      std::size_t length = 0;
      std::string lower = in.substr(0, head);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      if (in.size() >= head + 4 + length) return true;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    in.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) fail("HOME is not set");
  const std::string dir = std::string(home) + "/.tarsk";

  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir + "/tarsk.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
                   "SELECT count(*) FROM sqlite_schema;",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    fail("the database did not open");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    fail("no loopback listener");

  const std::string file = dir + "/bridge.json";
  const std::string partial = file + ".partial";
  const std::string text =
      "{\"url\": \"http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
      "\", \"token\": \"" + std::string(64, '0') + "\"}";
  std::FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr || std::fputs(text.c_str(), out) < 0 || std::fclose(out) != 0 ||
      std::rename(partial.c_str(), file.c_str()) != 0)
    fail("bridge.json was not written");

  const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0 || !read_request(client)) fail("no request");
  constexpr char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  if (::write(client, kAnswer, sizeof kAnswer - 1) != static_cast<ssize_t>(sizeof kAnswer - 1))
    fail("the answer was not sent");
  // Stopped by the benchmark (SIGTERM).
  for (;;) ::pause();
}
