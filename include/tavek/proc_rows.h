// The /proc tables whose every row, header included, is 128 bytes ("%-127s\n"): rows wholly
// before the reader's offset are counted and skipped, and filling stops once the window is
// covered or the page is full, so a read in any steps sees whole rows in order.
#pragma once
#include <tavek/kernel.h>
#include <tavek/mm.h>

struct proc_row_table {
    static constexpr int row = 128;
    char* buffer;
    long offset;
    int length;
    int len = 0;
    long pos = row;
    bool full = false;

    proc_row_table(char* b, long off, int count, const char* header)
        : buffer(b), offset(off), length(count) {
        if (offset < row) {
            put(buffer, header);
            len = row;
        }
    }
    static void put(char* at, const char* text) { snprintf(at, row + 1, "%-127s\n", text); }
    // Where the next row goes, or null when it lies before the window or the page is full.
    char* next_row() {
        pos += row;
        if (pos <= offset) return nullptr;
        // The page holds the rows; a request that is not row-aligned needs one more.
        if (len + row > int(PAGE_SIZE)) {
            pos -= row;
            full = true;
            return nullptr;
        }
        char* at = buffer + len;
        len += row;
        return at;
    }
    bool done() const { return full || pos >= offset + length; }
    // The text routine's result, with the start of the reader's part.
    int finish(char** start) const {
        *start = buffer + len - (pos - offset);
        long n = pos - offset;
        if (n > length) n = length;
        return n < 0 ? 0 : int(n);
    }
};
