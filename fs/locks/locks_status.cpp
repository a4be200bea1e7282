// The text of /proc/locks: one line per active lock, numbered, and one " ->" line per request
// waiting on it, cut to the reader's window.
#include "locks_internal.h"
#include <tavek/string.h>
#include <tavek/kernel.h>

namespace {

// Size of the buffer lock_line fills, terminating zero included, so a line holds at most 191
// characters.
constexpr size_t LINE_MAX_LENGTH = 192;

// The texts are padded to one width so that the columns after them line up.
const char* kind_text(const file_lock* fl, const inode* i) {
    if (is_posix(fl)) {
        if (!i) return fl->flags & FL_ACCESS ? "ACCESS *NOINODE*" : "POSIX  *NOINODE*";
        if (mandatory_lock(i)) return fl->flags & FL_ACCESS ? "ACCESS MANDATORY" : "POSIX  MANDATORY";
        return fl->flags & FL_ACCESS ? "ACCESS ADVISORY " : "POSIX  ADVISORY ";
    }
    if (is_flock(fl)) return fl->type & FLOCK_MAND ? "FLOCK  MSNFS    " : "FLOCK  ADVISORY ";
    if (is_lease(fl)) {
        if (fl->type & LEASE_BREAKING) return "LEASE  BREAKING ";
        return fl->file ? "LEASE  ACTIVE   " : "LEASE  BREAKER  ";
    }
    return "UNKNOWN UNKNOWN ";
}

const char* type_text(const file_lock* fl) {
    if (fl->type & FLOCK_MAND) {
        if (fl->type & FLOCK_MAND_READ) return fl->type & FLOCK_MAND_WRITE ? "RW   " : "READ ";
        return fl->type & FLOCK_MAND_WRITE ? "WRITE" : "NONE ";
    }
    if (fl->type & LEASE_BREAKING) return fl->type & F_UNLCK ? "UNLCK" : "READ ";
    return fl->type & F_WRLCK ? "WRITE" : "READ ";
}

int lock_line(char* out, const file_lock* fl, int number, const char* prefix) {
    const inode* i = fl->file ? lock_inode(fl->file) : nullptr;
    char device[16];
    if (i)
        snprintf(device, sizeof device, "%02x:%02x", unsigned(i->i_dev >> 8), unsigned(i->i_dev & 0xff));
    else
        strcpy(device, "<none>");
    char end[24];
    if (fl->end == LOCK_OFFSET_MAX)
        strcpy(end, "EOF");
    else
        snprintf(end, sizeof end, "%lld", fl->end);
    // The record addresses the format keeps room for would tell kernel addresses to anyone.
    int n = snprintf(out, LINE_MAX_LENGTH, "%d:%s %s %s %d %s:%lu %lld %s %08lx %08lx %08lx %08lx %08lx\n",
                    number, prefix, kind_text(fl, i), type_text(fl), fl->pid, device,
                    i ? (unsigned long)i->i_ino : 0ul, fl->start, end, 0ul, 0ul, 0ul, 0ul, 0ul);
    // snprintf returns the length the whole text would have had. A text of 200 characters leaves
    // 191 in the buffer, and returning 200 would make window::add copy bytes that were not
    // written.
    return n < int(LINE_MAX_LENGTH) ? n : int(LINE_MAX_LENGTH) - 1;
}

// Keeps the part of a line that falls in the window [offset, offset + length).
struct window {
    char* page;
    off_t offset;
    int length;
    // Bytes of text produced so far, whether or not they fell in the window; kept counts those
    // copied to page.
    off_t position = 0;
    int kept = 0;

    // With offset 100, a 50-byte line starting at position 80 gives from = 20: its first 20 bytes
    // are skipped and up to 30 are copied. A line that ends before the window only advances
    // position.
    void add(const char* line, int n) {
        off_t from = position > offset ? 0 : offset - position;
        position += n;
        if (from >= n) return;
        int take = n - int(from);
        if (take > length - kept) take = length - kept;
        memcpy(page + kept, line + from, size_t(take));
        kept += take;
    }
    // Once true, no later line can add a byte, so the walk over the locks may stop.
    bool full() const { return position >= offset + length; }
};

}  // namespace

extern "C" int get_locks_status(char* page, char** start, off_t offset, int length) {
    *start = page;
    if (offset < 0 || length <= 0) return 0;
    window w{page, offset, length};
    char line[LINE_MAX_LENGTH];
    int number = 0;
    list_for_each(pos, &file_lock_list) {
        file_lock* fl = list_entry(pos, file_lock, link);
        w.add(line, lock_line(line, fl, ++number, ""));
        if (w.full()) break;
        list_for_each(wpos, &fl->block) {
            // A waiting request repeats the number of the lock that blocks it, so number is not
            // advanced here.
            w.add(line, lock_line(line, list_entry(wpos, file_lock, block), number, " ->"));
            if (w.full()) return w.kept;
        }
    }
    return w.kept;
}
