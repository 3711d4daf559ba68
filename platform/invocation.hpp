#pragma once

// One call of a command from the interface, as the bridge hands it over:
// the name, the argument payload (JSON text or a raw byte body), the request
// headers, the sending window and a responder that delivers exactly one
// answer.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarsk::platform {

struct InvokeAnswer {
  enum class Kind {
    Json,       // success: `body` is JSON text
    Bytes,      // success: `body` is a byte body, sent unchanged
    Error,      // failure: `body` is the error text (sent as a JSON string)
    ErrorJson,  // failure: `body` is JSON text, sent as it is
    NotFound,   // unknown command: `body` is "Command {name} not found"
  };
  Kind kind = Kind::Json;
  std::string body;

  static InvokeAnswer json(std::string text) { return {Kind::Json, std::move(text)}; }
  static InvokeAnswer bytes(std::string body) { return {Kind::Bytes, std::move(body)}; }
  static InvokeAnswer error(std::string text) { return {Kind::Error, std::move(text)}; }
  static InvokeAnswer error_json(std::string text) { return {Kind::ErrorJson, std::move(text)}; }
  static InvokeAnswer not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
};

// Delivers one answer. The first `answer` wins and later ones are ignored.
// A responder destroyed without an answer answers an error itself, so the
// caller is never left waiting.
class Responder {
 public:
  using Deliver = std::function<void(InvokeAnswer answer)>;

  explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Returns false when an answer was already given.
  bool answer(InvokeAnswer answer);
  bool answered() const { return answered_.load(); }

 private:
  Deliver deliver_;
  std::atomic<bool> answered_{false};
};

struct Invocation {
  std::string command;
  // JSON text of the argument object (empty stands for {}), or the raw byte
  // body when `bytes_payload` is set.
  std::string payload;
  bool bytes_payload = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string window_label = "main";
  std::shared_ptr<Responder> responder;
};

// Receives every invocation; the bridge calls it on its network thread, so an
// implementation hands the invocation on (to the main loop) at once.
using InvokeHandler = std::function<void(Invocation invocation)>;

}  // namespace tarsk::platform
