// Sequential files: a series of records presented as one read-only text stream, produced on
// demand by the records' owner through a four-operation iterator.
#pragma once
#include <tavek/types.h>
#include <tavek/string.h>
#include <asm/semaphore.h>

struct file;
struct inode;
struct seq_file;

struct seq_operations {
    // The record at *pos, null at the end, or an error pointer.
    void* (*start)(seq_file* m, loff_t* pos);
    // Ends one pass; always paired with start, given what start or next returned last.
    void (*stop)(seq_file* m, void* v);
    // Advances *pos and returns the following record, null or an error pointer.
    void* (*next)(seq_file* m, void* v, loff_t* pos);
    // Appends the record's text with the output routines; 0 or a negative error.
    int (*show)(seq_file* m, void* v);
};

struct seq_file {
    char* buf;
    u32 size;
    u32 from;
    u32 count;
    loff_t index;
    semaphore sem;
    const seq_operations* op;
    void* private_data;
};
static_assert(sizeof(seq_file) == 48);

extern "C" {
int seq_open(file* f, const seq_operations* op);
ssize_t seq_read(file* f, char* buffer, size_t size, loff_t* ppos);
loff_t seq_lseek(file* f, loff_t offset, int origin);
int seq_release(inode* i, file* f);
// 0, or -1 with the buffer marked full (the record is made again into a larger one).
int seq_printf(seq_file* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Copies s, writing each character of esc as a backslash and three octal digits.
int seq_escape(seq_file* m, const char* s, const char* esc);
}

// One character; a full buffer gives -1 without marking the record as overflowing.
inline int seq_putc(seq_file* m, char c) {
    if (m->count < m->size) {
        m->buf[m->count++] = c;
        return 0;
    }
    return -1;
}

inline int seq_puts(seq_file* m, const char* s) {
    size_t len = strlen(s);
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, s, len);
        m->count += u32(len);
        return 0;
    }
    m->count = m->size;
    return -1;
}
