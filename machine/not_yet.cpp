// Stand-ins for the processor port's pieces that are not built yet: clearing free pages in the
// idle loop. The piece that builds one deletes its stand-in here (the link checks that no
// symbol has both).
#include <asm/time.h>

// sysctl "zero-paged": off, and nothing reads it until the idle loop clears pages.
extern "C" constinit int idle_page_zeroing = 0;
