#include "http2_front/memory_release.h"

#include <malloc.h>

namespace corvane::http2_front::detail {

// glibc keeps freed memory in its arenas (one per thread that allocates)
// and returns only the top of the main heap by itself; malloc_trim also
// releases the free pages inside every arena (madvise).
void releaseFreeMemory() { malloc_trim(0); }

}  // namespace corvane::http2_front::detail
