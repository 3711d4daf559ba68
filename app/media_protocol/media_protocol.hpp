#pragma once

// The media URL scheme: how the web view loads stored images.
//
// Message text names a stored image as "tarsk-media://stored/{id}"; a web
// view asks for it under one of three forms (only the authority and the path
// are looked at, the scheme is not):
//
//   authority (any ASCII case)   path (leading and trailing '/' removed)
//   stored                       {id}
//   tarsk-media.localhost        stored/{id}
//   localhost                    stored/{id}
//
// with an id of 1 to 128 characters of A-Z, a-z, 0-9, '-' and '_'. Any
// query, a port, user information, another authority or another path is an
// invalid media URL.
//
// The handler is a gate as well as a server: it answers only for stored
// files whose type is PNG, JPEG, GIF or WebP, whose file lies, once links are
// resolved, inside the documents root's `images` folder as a regular file,
// and whose bytes still have the recorded hash and the type's signature.
// Every request reads and hashes the whole file (also for HEAD and 304), so
// a file changed on disk is never served under its old cache headers. It
// takes no lock: a file deleted meanwhile is a 404 or a 500.
//
//   outcome                     status  headers after the common two          body
//   GET                         200     Content-Type, Content-Length, ETag,   the bytes
//                                       Cache-Control (a year, immutable)
//   HEAD                        200     the same four                         empty
//   If-None-Match = the ETag    304     ETag                                  empty
//   method not GET or HEAD      405     Allow "GET, HEAD"                     "method not allowed"
//   invalid media URL           400     text/plain, Cache-Control no-store    "invalid media URL"
//   no such stored file         404     as for 400                            "media not found"
//   refused                     403     as for 400                            "media rejected"
//   anything else               500     as for 400                            "media unavailable"
//
// The common headers come first: "Access-Control-Allow-Origin: *" and
// "X-Content-Type-Options: nosniff". A Range header is ignored. Only the 500
// case is logged ("Failed to serve stored media", target
// tarsk_lib::media_protocol, with the id and the error).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "platform/media_route.hpp"

namespace tarsk::app {

class ManagedState;

using platform::MediaHeaders;
using platform::MediaRequest;
using platform::MediaResponse;

// The stored-file id a media URL names, or none for an invalid media URL.
std::optional<std::string> media_id_from_url(std::string_view uri);

// The plain-text refusal: the common headers, "Content-Type"
// "text/plain; charset=utf-8", "Cache-Control" "no-store", the message.
MediaResponse media_error_response(int status, std::string_view message);

// Answers one request from the database and the given documents root. Never
// fails as a call.
MediaResponse serve_media(const MediaRequest& request, const core::DbPool& db,
                          const std::filesystem::path& documents_root);
// The same under the current documents root (core::documents_root()).
MediaResponse serve_media(const MediaRequest& request, const core::DbPool& db);

// The program's media handler: `serve_media` on the application state's
// database, or 500 "media unavailable" while there is no application state
// yet (early in start-up).
MediaResponse serve_media_for_app(const MediaRequest& request, const ManagedState& states);

}  // namespace tarsk::app
