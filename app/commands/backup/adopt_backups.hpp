#pragma once

// `adopt_former_backups {}`: the backups this home wrote under a former id
// (core/backup/home_identity.hpp: an id an earlier version gave it before
// it gave it a new one, when it was copied or moved), taken back as this
// home's. Which backups are a home's own is its record's to say
// (core/backup/remote_upload_record.hpp), and a restore carries that over
// by itself; what an earlier version wrote under a former id is in no
// record: in the WebDAV folder and under the S3 prefix (each when
// configured), every bundle whose only owner markers are an earlier
// version's of former ids is recorded as this home's; the local rows of
// those ids get this home's id. Answers {"local": n, "webdav": n, "s3": n}.
//
// A bundle of a former id written after this home got its own id (by its
// name's time) was written by the home that id still names, which still
// runs: then nothing is adopted, and the command fails with "Not adopted:
// {bundle} of the former id {id} was written after this home got its own
// id, so the home that id names still runs and its backups stay its own".
// Any argument is refused. The first failure of a store's listing ends it
// with its text; a store's commands' cancel stops its part.

#include "app/dispatch/dispatcher.hpp"

namespace tarsk::app {

CommandSpec adopt_former_backups_command();

}  // namespace tarsk::app
