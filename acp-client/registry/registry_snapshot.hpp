#pragma once

// The registry snapshot in use, and its download.
//
// `load_registry` reads `registry.cache.json` (source "cache", its
// `fetchedAt` kept); when the file is missing, unreadable or not a registry
// document it reads the built-in document (source "builtin") instead. It
// takes no lock and keeps nothing in memory.
//
// `download_registry` is the network half of the refresh: one GET of the
// endpoint (the public ACP registry,
// https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json, or
// TARSK_ACP_REGISTRY_URL when set and not empty, as the tests set it), with
// a 20-second limit on the whole exchange, at most 10 redirects, no body
// limit, `User-Agent: Tarsk ACP Registry` and no other header of ours; the
// only proxy is the one the settings give (the https value for an https
// endpoint, the http value for http, else the all value), with the no-proxy
// list attached; the system's and the environment's proxies are never used.
// The body is decoded by its charset (a byte-order mark removed) and read
// with `parse_registry_snapshot`; the result carries source "live" and the
// download time as `fetchedAt` (RFC 3339 UTC, "+00:00").
//
// `write_registry_cache` replaces the cache file atomically, so a failed
// or interrupted write keeps the previous snapshot and a reader never sees
// half a file. The JSON is indented by two spaces.

#include <chrono>
#include <expected>
#include <string>

#include "acp-client/config/process_proxy.hpp"
#include "acp-client/registry/registry_file.hpp"

namespace tarsk::acp {

inline constexpr std::string_view kRegistryEndpointPath = "/registry/v1/latest/registry.json";

// The endpoint in use (see above).
std::string registry_endpoint_url();

std::expected<RegistryFile, std::string> load_registry();

std::expected<RegistryFile, std::string> download_registry(const ProcessProxyEnv& proxy);

std::expected<void, std::string> write_registry_cache(const RegistryFile& snapshot);

// The limit on the whole download; tests shorten it.
void set_registry_download_limit_for_testing(std::chrono::milliseconds limit);

}  // namespace tarsk::acp
