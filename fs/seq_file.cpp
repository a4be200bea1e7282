// Sequential files: reads and seeks turned into passes of the owner's iterator. Whole records
// are buffered, so a reader with a small buffer still sees each record made in one piece.
#include <tavek/seq_file.h>
#include <tavek/file_table.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// A reader's byte position is mapped onto records that the owner's start, next, show and stop
// operations produce. The seq_file keeps the state between calls: index is the record to make
// next, or the one whose unread tail sits in buf at from, with count bytes left. seq_read drains
// that tail and then formats new records; seq_lseek rebuilds the state through seq_traverse. Both
// take sem, since they share the buffer. seq_open must come first and seq_release frees what the
// others allocated.
constexpr u32 first_buffer_size = PAGE_SIZE;

// seq_printf and seq_escape signal overflow by setting count to size, so a record that exactly
// fills the buffer is also treated as too big and made again.
bool is_full(const seq_file* m) { return m->count >= m->size; }

// Replaces the buffer by one twice its size; false when there is no memory for it.
bool grow_buffer(seq_file* m) {
    // The old text is dropped, not copied, so the caller has to show the record again. If the
    // allocation fails buf stays null, and ensure_buffer starts over with the first size on the
    // next read.
    kfree(m->buf);
    m->count = 0;
    m->from = 0;
    m->buf = static_cast<char*>(kmalloc(m->size * 2, gfp_kernel));
    if (!m->buf) return false;
    m->size *= 2;
    return true;
}

bool ensure_buffer(seq_file* m) {
    if (m->buf) return true;
    m->buf = static_cast<char*>(kmalloc(first_buffer_size, gfp_kernel));
    if (!m->buf) return false;
    m->size = first_buffer_size;
    return true;
}

// Rebuilds (index, from, count) for a byte offset by formatting the stream from record 0.
int seq_traverse(seq_file* m, loff_t offset) {
    // Returns -EAGAIN after doubling a buffer that was too small, and the caller then starts again
    // from record 0. If the stream ends before the offset, it returns 0 with nothing buffered.
    m->index = 0;
    m->from = m->count = 0;
    if (!offset) return 0;
    if (!m->buf) {
        m->buf = static_cast<char*>(kmalloc(first_buffer_size, gfp_kernel));
        if (!m->buf) return -ENOMEM;
        m->size = first_buffer_size;
    }
    loff_t pos = 0;
    int error = 0;
    void* p = m->op->start(m, &m->index);
    while (p) {
        if (IS_ERR(p)) {
            error = int(PTR_ERR(p));
            break;
        }
        error = m->op->show(m, p);
        if (error) break;
        if (is_full(m)) {
            m->op->stop(m, p);
            kfree(m->buf);
            m->count = 0;
            m->buf = static_cast<char*>(kmalloc(m->size * 2, gfp_kernel));
            if (!m->buf) return -ENOMEM;
            m->size *= 2;
            return -EAGAIN;
        }
        // The offset falls inside this record. With 10-byte records and offset 25, pos is 20 at
        // the third one, so from and count both become 5, and index stays on it until seq_read has
        // drained the tail.
        if (pos + m->count > offset) {
            m->from = u32(offset - pos);
            m->count -= m->from;
            break;
        }
        pos += m->count;
        m->count = 0;
        // The offset is exactly a record's end, so reading resumes with the following one.
        if (pos == offset) {
            m->index++;
            break;
        }
        p = m->op->next(m, p, &m->index);
    }
    // stop also receives the null or error pointer that ended the walk, so the owner's operation
    // has to accept both.
    m->op->stop(m, p);
    return error;
}

}  // namespace

extern "C" {

int seq_open(file* f, const seq_operations* op) {
    auto* m = static_cast<seq_file*>(kmalloc(sizeof(seq_file), gfp_kernel));
    if (!m) return -ENOMEM;
    memset(m, 0, sizeof *m);
    sema_init(&m->sem, 1);
    m->op = op;
    f->f_private = m;
    return 0;
}

ssize_t seq_read(file* f, char* buffer, size_t size, loff_t* ppos) {
    auto* m = static_cast<seq_file*>(f->f_private);
    // The state follows f_pos alone; a read at a separate position could not be matched to it.
    if (ppos != &f->f_pos) return -EPIPE;
    semaphore_guard lock(&m->sem);
    size_t copied = 0;
    ssize_t error = 0;
    void* p;
    loff_t pos;
    if (!ensure_buffer(m)) return -ENOMEM;
    // The unread tail of the last record made.
    if (m->count) {
        size_t n = m->count < size ? m->count : size;
        if (user_write_block(buffer, m->buf + m->from, n)) return -EFAULT;
        m->count -= u32(n);
        m->from += u32(n);
        size -= n;
        buffer += n;
        copied += n;
        // The tail is used up, so the record it came from is finished.
        if (!m->count) m->index++;
        if (!size) goto done;
    }
    // At least one record, in a buffer large enough for it.
    m->from = 0;
    pos = m->index;
    for (;;) {
        p = m->op->start(m, &pos);
        if (!p || IS_ERR(p)) {
            error = p ? PTR_ERR(p) : 0;
            m->op->stop(m, p);
            goto done;
        }
        error = m->op->show(m, p);
        if (error) {
            m->op->stop(m, p);
            goto done;
        }
        if (!is_full(m)) break;
        m->op->stop(m, p);
        if (!grow_buffer(m)) {
            error = -ENOMEM;
            goto done;
        }
        pos = m->index;
    }
    // As many more whole records as the request has room for.
    while (m->count < size) {
        // If the next record fails or does not fit, count goes back to offs and pos stays put, so
        // a later read makes that record again.
        u32 offs = m->count;
        loff_t next = pos;
        p = m->op->next(m, p, &next);
        if (!p || IS_ERR(p)) break;
        int shown = m->op->show(m, p);
        if (shown || is_full(m)) {
            m->count = offs;
            break;
        }
        pos = next;
    }
    m->op->stop(m, p);
    {
        size_t n = m->count < size ? m->count : size;
        if (user_write_block(buffer, m->buf, n)) {
            // Nothing of these records was handed out: a later read makes them again.
            m->count = 0;
            error = -EFAULT;
            goto done;
        }
        // Any leftover belongs to the last record made, as the loop stops once count reaches size.
        // With 60-byte records and size 100, two are made, 20 bytes remain at from = 100, and
        // index names the second.
        m->count -= u32(n);
        if (m->count)
            m->from = u32(n);
        else
            pos++;
        m->index = pos;
        copied += n;
    }
done:
    // An error is reported just when no bytes were copied; otherwise the byte count wins.
    if (!copied) return error;
    *ppos += loff_t(copied);
    return ssize_t(copied);
}

loff_t seq_lseek(file* f, loff_t offset, int origin) {
    auto* m = static_cast<seq_file*>(f->f_private);
    semaphore_guard lock(&m->sem);
    switch (origin) {
    case 1:
        if (__builtin_add_overflow(offset, f->f_pos, &offset)) return -EINVAL;
        break;
    case 0:
        break;
    default:
        return -EINVAL;
    }
    if (offset < 0) return -EINVAL;
    if (offset == f->f_pos) return offset;
    int error;
    while ((error = seq_traverse(m, offset)) == -EAGAIN) {}
    if (error) {
        // The position returns to the start so that f_pos, index and count agree again after the
        // failed walk.
        f->f_pos = 0;
        m->index = 0;
        m->count = 0;
        return error;
    }
    f->f_pos = offset;
    return offset;
}

int seq_release(inode*, file* f) {
    auto* m = static_cast<seq_file*>(f->f_private);
    kfree(m->buf);
    kfree(m);
    return 0;
}

// Appends to the current record, or marks the buffer full and returns -1. The length must stay
// below the space left, because vsnprintf also writes a terminating zero: at count 4090 of 4096, 5
// characters fit and 6 do not.
int seq_printf(seq_file* m, const char* fmt, ...) {
    if (m->count < m->size) {
        va_list args;
        va_start(args, fmt);
        int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
        va_end(args);
        if (len >= 0 && m->count + u32(len) < m->size) {
            m->count += u32(len);
            return 0;
        }
    }
    m->count = m->size;
    return -1;
}

// Characters found in esc become a backslash and three octal digits, so a newline turns into \012.
// Text that reaches the end of the buffer leaves count equal to size, which is_full sees even
// though 0 is returned.
int seq_escape(seq_file* m, const char* s, const char* esc) {
    char* p = m->buf + m->count;
    char* end = m->buf + m->size;
    for (char c; (c = *s) != '\0' && p < end; s++) {
        if (!strchr(esc, c)) {
            *p++ = c;
            continue;
        }
        // An escape takes four bytes, p to p + 3, and is never written in part.
        if (p + 3 < end) {
            u8 u = u8(c);
            *p++ = '\\';
            *p++ = char('0' + ((u >> 6) & 3));
            *p++ = char('0' + ((u >> 3) & 7));
            *p++ = char('0' + (u & 7));
            continue;
        }
        m->count = m->size;
        return -1;
    }
    m->count = u32(p - m->buf);
    return 0;
}

}  // extern "C"
