#pragma once

// The bridge's media route, which stands in for the desktop web view's
// custom URL scheme: GET /media/{authority}/{path}[?query] reaches the media
// handler as the scheme's request for tarsk-media://{authority}/{path}[?query]
// (the query is kept), and the handler's answer goes back as it stands.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarsk::platform {

using MediaHeaders = std::vector<std::pair<std::string, std::string>>;

struct MediaRequest {
  std::string method;
  std::string uri;  // "tarsk-media://…"
  MediaHeaders headers;
};

struct MediaResponse {
  int status = 500;
  MediaHeaders headers;  // in insertion order
  std::string body;
};

// Delivers the answer of one media request; called once, from any thread.
using MediaResponder = std::function<void(MediaResponse)>;

// Called on the bridge's I/O thread for each media request. It must return
// at once and answer later through the responder (from a worker thread):
// the media handler reads whole files and hashes them.
using MediaHandler = std::function<void(MediaRequest, MediaResponder)>;

}  // namespace tarsk::platform
