#pragma once

// Filling a large fresh buffer costs one page fault per 4 KiB, and on a
// virtual machine a page fault is expensive (0.5 to 2 ms per MiB measured
// on ours). Backed by 2 MiB pages, the same buffer takes a few faults;
// faulted in by the system at once, it takes none.
//
// Huge pages are a gamble on fresh memory, though. A virtual machine whose
// host takes back the guest's free memory (free page reporting, which hands
// the host a guest's free blocks of 2 MiB and more) gives those very blocks
// out as huge pages, and the host then makes each anew: 3.7 ms per MiB on
// ours, against 0.05 ms where the host still held them and 0.5 ms for
// small pages either way. So a one-off buffer as large as a parsed
// document's (tens of MiB, touched once) stays on small pages.

#include <cstddef>

namespace tarsk::base {

// Asks the kernel to back the 2 MiB-aligned stretches of [data, data +
// size) with huge pages when it can (a hint: nothing happens where the
// system does not offer them).
void advise_huge_pages(void* data, std::size_t size);

// Has the system fault in the whole pages of [data, data + size) for
// writing in one call, for a buffer about to be filled whole: the same
// pages without a fault each (about two fifths less time per page here).
// Where the system does not offer it, the pages are faulted in on use.
void fault_in_for_writing(void* data, std::size_t size);

}  // namespace tarsk::base
