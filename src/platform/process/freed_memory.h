#pragma once
// Gives memory the process has freed back to the system. glibc keeps what threads free in their
// own arenas; a call's many streaming threads leave megabytes there that the next call does not
// reuse, so resident memory climbs call after call although nothing is held.

#include <chrono>

namespace process {

// Trims the heap now (malloc_trim on glibc; nothing elsewhere). Gives how long it took.
std::chrono::microseconds returnFreedMemory();
// The same a second from now, once for any number of requests meanwhile, with a log line that
// says how long it took. For the end of a call: its threads have ended by then.
void returnFreedMemorySoon();

} // namespace process
