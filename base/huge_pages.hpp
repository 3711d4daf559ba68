#pragma once

// Filling a large fresh buffer costs one page fault per 4 KiB, and on a
// virtual machine a page fault is expensive (about 2 ms per MiB measured
// on ours). Backed by 2 MiB pages, the same buffer takes a few faults;
// faulted in by the system at once, it takes none.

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
