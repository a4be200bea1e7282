// Allocation-failure injection. The test image's allocators ask failalloc_should_fail before
// each allocation; the production image builds them without the question, so it costs
// nothing there.
#pragma once

enum failalloc_kind : int {
    failalloc_page = 0,
    failalloc_slab = 1,
    failalloc_vmalloc = 2,
    failalloc_kinds = 3,
    failalloc_all = 3,  // one count over every kind
};

#ifdef TAVEK_FAILALLOC
extern "C" {
// True when this allocation is the one chosen to fail (or one after it, in "from" mode).
bool failalloc_should_fail(int kind);
// Reads the boot option and makes /proc/failalloc; called by the init thread.
void failalloc_setup();
}
#else
inline bool failalloc_should_fail(int) { return false; }
#endif
