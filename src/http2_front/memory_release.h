#pragma once

// Giving the memory that a burst of calls freed back to the system.

namespace corvane::http2_front::detail {

// Has the allocator return the free pages of all its arenas to the system.
void releaseFreeMemory();

}  // namespace corvane::http2_front::detail
