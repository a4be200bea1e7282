// The /proc/net texts made a line at a time: lines wholly before the reader's offset are
// dropped as they are made, making stops once the offset plus the length is passed, and
// the end of the file is reported when every line was made.
#pragma once
#include <tavek/types.h>
#include <asm/page.h>

// next(out) writes the next line (at most 256 bytes) and returns its length, or -1 when
// there are no more.
template <typename Next>
int net_proc_lines(char* page, char** start, long off, int count, int* eof, Next&& next) {
    int len = 0;
    long begin = 0;
    for (;;) {
        if (len > int(PAGE_SIZE) - 256) break;
        int n = next(page + len);
        if (n < 0) {
            *eof = 1;
            break;
        }
        len += n;
        if (begin + len <= off) {
            begin += len;
            len = 0;
        }
        if (begin + len > off + count) break;
    }
    if (off >= begin + len) return 0;
    *start = page + (off - begin);
    int result = int(begin + len - off);
    return result < count ? result : count;
}
