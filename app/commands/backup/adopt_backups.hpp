#pragma once

// `adopt_former_backups {}`: the backups this home wrote under a former id
// (core/backup/home_identity.hpp: the id it had before it was copied or
// moved), which count as another home's until then, taken back as this
// home's: the local rows of those ids get this home's id, and in the WebDAV
// folder and under the S3 prefix (each when configured) every bundle with
// a former id's owner marker and none of this home's gets one, the former
// markers deleted. Answers {"local": n, "webdav": n, "s3": n}, the bundles
// adopted in each. A copy that adopts what its original still backs up
// shares those bundles with it again: the listings show their owners first.
// The first failure of a store ends it with its text (what was adopted
// before stays); a store's commands' cancel stops its part.

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

CommandSpec adopt_former_backups_command();

}  // namespace tarsk::app
