#pragma once

// Putting the calling process under a Landlock ruleset (read_confinement.hpp)
// with system calls alone, so that it can run between fork and exec: in the
// spawning layer's child and in the process keeper's (which uses only the C
// library).

#include <errno.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarsk::base::process {

// No new privileges (which the restriction asks of a process without
// CAP_SYS_ADMIN), then the ruleset: 0, or the errno of the step that failed.
inline int restrict_reads_to(int ruleset_fd) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

}  // namespace tarsk::base::process
