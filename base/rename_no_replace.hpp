#pragma once

// Renaming without replacing: the one way every writer of the program puts
// a name in place where nothing may be (a database made for a new home, a
// stored file, a file written anew, a restore's folders and files).

#include <filesystem>

namespace tarsk::base {

// Renames `from` to `to` only when nothing is at `to` (a link counts,
// wherever it leads): 0, or the errno of the failure (EEXIST when something
// is there). Where the file system refuses the flag that makes the rename
// itself refuse (EINVAL, ENOSYS or EOPNOTSUPP: FUSE mounts such as bindfs
// and unionfs, some NFS and SMB servers), it looks first and renames then;
// a name that appears between the two is replaced, so the callers are the
// only writers of the folders they rename in, or names that only they make.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `rename_no_replace` meet a file system without the flag (the
// flagged rename refused with EINVAL), for the tests of the fallback.
void refuse_rename_no_replace_for_testing(bool refuse);

}  // namespace tarsk::base
