#pragma once

// Small shapes the HTTP engine's tests build their requests and bodies from.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "base/http/engine.hpp"

namespace tarsk::testing {

// A deadline `duration` from now.
inline base::http::Deadline in(std::chrono::milliseconds duration) {
  return base::http::Clock::now() + duration;
}

inline base::http::HttpRequest request_to(std::string url, std::string method = "GET") {
  base::http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

// A stream of the shared engine, its failure to open a test failure.
inline base::http::ResponseStream open_ok(base::http::HttpRequest request,
                                          base::http::StreamOptions options = {}) {
  auto stream = base::http::HttpEngine::shared().open(std::move(request), options);
  EXPECT_TRUE(stream.has_value()) << stream.error().message;
  return std::move(stream).value();
}

// `size` bytes of a repeating pattern, starting `offset` bytes into it, so
// that a body read back shows where it was cut or reordered.
inline std::string pattern(std::size_t offset, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((offset + i) % 251);
  return out;
}

}  // namespace tarsk::testing
