#pragma once

// The bounds of the files a restore keeps for itself between its steps and
// its starts, in one place: each writer refuses to write one past its bound
// (the step that writes it fails, before anything relies on the file), and
// each reader refuses to read past it (a file over its bound is not read,
// and counts as one that cannot be read: what it speaks of is kept).

#include <cstddef>

namespace tarsk::core::pending_restore {

// `manifest.json` of a staged restore: about 150 bytes a payload file, so
// some 400,000 files.
inline constexpr std::size_t kMaxManifestBytes = 64u << 20;

// `apply-journal.json`: about ten bytes a target (a target is at most a
// payload file).
inline constexpr std::size_t kMaxApplyJournalBytes = 64u << 20;

// The `committed` marker: what the clean-up needs of the plan, at most a
// payload path a target (its writer leaves the marker empty instead, and
// the clean-up then plans from the manifest).
inline constexpr std::size_t kMaxCommittedMarkerBytes = 64u << 20;

// The payload's fingerprint: its digest, 64 hexadecimal digits.
inline constexpr std::size_t kPayloadFingerprintBytes = 64;

// A kept home's short texts: its backup id, its backup folder and the time
// of its restore (a path is at most 4,096 bytes on Linux).
inline constexpr std::size_t kMaxKeptHomeTextBytes = 8 * 1024;

// A kept home's list of the live folders it awaits, one absolute path a
// line after a first line that counts them: at most one a folder of the
// documents root the manifest brings.
inline constexpr std::size_t kMaxAwaitedFoldersBytes = 64u << 20;

// `restore-outcome.json`. Its writer keeps it there by shortening its two
// texts of any length, the error and what the restore kept, to
// kMaxOutcomeTextBytes each.
inline constexpr std::size_t kMaxRestoreOutcomeBytes = 256 * 1024;
inline constexpr std::size_t kMaxOutcomeTextBytes = 64 * 1024;

}  // namespace tarsk::core::pending_restore
