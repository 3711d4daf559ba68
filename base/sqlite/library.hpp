#pragma once

namespace tarsk::base::sqlite {

// Sets SQLite's process-wide options before the library starts: its count
// of its own memory, read by nothing here, is turned off (it takes one lock
// around every allocation and release, shared by every connection). Whatever
// starts the library first calls it: opening a Connection, registering the
// vector table for every connection. Once the library has started, its
// options stay as they are. Safe to call more than once.
void configure_library();

}  // namespace tarsk::base::sqlite
