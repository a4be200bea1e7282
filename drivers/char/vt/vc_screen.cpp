// Screen devices, major 7: the text of a virtual console as a file (one glyph byte per cell),
// or its cells with a four-byte header of size and cursor (attribute byte, then glyph byte).
#include <tavek/console_struct.h>
#include <tavek/selection.h>
#include <tavek/vt.h>
#include <tavek/tty.h>
#include <tavek/chrdev.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/console.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <asm/uaccess.h>

namespace {

constexpr int VCS_MAJOR = 7;
constexpr unsigned ATTR_VARIANT = 0x80, CONSOLE_BITS = 0x7f;
constexpr int HEADER = 4;

unsigned minor_of(inode* i) { return dev_minor(u16(i->i_rdev)); }
inode* inode_of(file* f) { return f->f_dentry->d_inode; }
bool attr_variant(inode* i) { return minor_of(i) & ATTR_VARIANT; }

// The console a minor names; minor 0 (and 128) follow the foreground console as shown.
unsigned console_of(inode* i, int* viewed) {
    unsigned n = minor_of(i) & CONSOLE_BITS;
    *viewed = n == 0;
    return n ? n - 1 : unsigned(fg_console);
}

}  // namespace

namespace {

// The file size of console n's device, or -ENXIO when the console is gone.
long console_file_size(unsigned n, bool attr) {
    if (!vc_is_allocated(n)) return -ENXIO;
    virtual_console* vc = virtual_consoles[n];
    long size = long(vc->vc_rows) * long(vc->vc_cols);
    return attr ? 2 * size + HEADER : size;
}

}  // namespace

extern "C" long screen_dev_size(inode* i) {
    int viewed;
    unsigned n = console_of(i, &viewed);
    return console_file_size(n, attr_variant(i));
}

namespace {

// Byte q of the file, read from the console's cells.
u8 file_byte(unsigned n, int viewed, bool attr, long q) {
    virtual_console* vc = virtual_consoles[n];
    if (!attr) return u8(vc_cell_read(vc, vc_cell_address(n, unsigned(q), viewed)));
    if (q < HEADER) {
        u8 xy[2];
        vc_get_cursor_xy(n, xy);
        const u8 header[HEADER] = {u8(vc->vc_rows), u8(vc->vc_cols), xy[0], xy[1]};
        return header[q];
    }
    u16 cell = vc_cell_read(vc, vc_cell_address(n, unsigned(q - HEADER) / 2, viewed));
    return (q - HEADER) & 1 ? u8(cell) : u8(cell >> 8);
}

// Stores byte q of the file: the glyph or attribute byte of its cell, or a header byte.
void store_byte(unsigned n, int viewed, bool attr, long q, u8 value, u8* header) {
    virtual_console* vc = virtual_consoles[n];
    if (attr && q < HEADER) {
        header[q] = value;
        return;
    }
    unsigned index = unsigned(attr ? (q - HEADER) / 2 : q);
    u16* p = vc_cell_address(n, index, viewed);
    u16 cell = vc_cell_read(vc, p);
    bool glyph = !attr || ((q - HEADER) & 1);
    cell = glyph ? u16((cell & 0xff00) | value) : u16((cell & 0x00ff) | (value << 8));
    vc_cell_write(vc, cell, p);
}

unsigned cell_of(bool attr, long q) { return unsigned(attr ? (q < HEADER ? 0 : (q - HEADER) / 2) : q); }

// The text buffer, then the console: the order every screen reader and writer takes them in.
struct screen_locks {
    semaphore_guard text{&vc_text_buffer_sem};
    console_sem_guard console;
};

int screen_dev_open(inode* i, file*) {
    unsigned n = minor_of(i) & CONSOLE_BITS;
    if (n && !vc_is_allocated(n - 1)) return -ENXIO;
    return 0;
}

loff_t screen_dev_llseek(file* f, loff_t offset, int whence) {
    screen_locks locks;
    long size = screen_dev_size(inode_of(f));
    if (size < 0) return size;
    loff_t base;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = f->f_pos; break;
    case 2: base = size; break;
    default: return -EINVAL;
    }
    loff_t pos = base + offset;
    if (pos < 0 || pos > size) return -EINVAL;
    f->f_pos = pos;
    return pos;
}

ssize_t screen_dev_read(file* f, char* buf, size_t count, loff_t* ppos) {
    inode* i = inode_of(f);
    bool attr = attr_variant(i);
    screen_locks locks;
    int viewed;
    unsigned n = console_of(i, &viewed);
    if (!vc_is_allocated(n)) return -ENXIO;
    loff_t pos = *ppos;
    if (pos < 0) return -EINVAL;
    ssize_t total = 0;
    while (count) {
        // The console may have changed size, or the foreground moved to another and this one
        // been freed, while the semaphore was down.
        long size = console_file_size(n = console_of(i, &viewed), attr);
        if (size < 0) {
            if (!total) return size;
            break;
        }
        if (pos >= size) break;
        if (count > size_t(size - pos)) count = size_t(size - pos);
        size_t chunk = count < size_t(VC_TEXT_BUFFER_SIZE) ? count : VC_TEXT_BUFFER_SIZE;
        for (size_t k = 0; k < chunk; k++)
            vc_text_buffer[k] = file_byte(n, viewed, attr, long(pos) + long(k));
        unsigned long left;
        {
            console_sem_guard::released copying;
            left = user_write_block(buf, vc_text_buffer, chunk);
        }
        if (left) {
            total += ssize_t(chunk - left);
            pos += loff_t(chunk - left);
            if (!total) return -EFAULT;
            break;
        }
        buf += chunk;
        pos += loff_t(chunk);
        total += ssize_t(chunk);
        count -= chunk;
    }
    *ppos = pos;
    return total;
}

ssize_t screen_dev_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    inode* i = inode_of(f);
    bool attr = attr_variant(i);
    screen_locks locks;
    int viewed;
    unsigned n = console_of(i, &viewed);
    long size = screen_dev_size(i);
    if (size < 0) return size;
    loff_t pos = *ppos;
    if (pos < 0 || pos > size) return -EINVAL;
    if (count > size_t(size - pos)) count = size_t(size - pos);
    ssize_t total = 0;
    while (count) {
        size_t chunk = count < size_t(VC_TEXT_BUFFER_SIZE) ? count : VC_TEXT_BUFFER_SIZE;
        unsigned long left;
        {
            console_sem_guard::released copying;
            left = user_read_block(vc_text_buffer, buf, chunk);
        }
        if (left) {
            chunk -= left;
            if (!chunk) {
                if (!total) return -EFAULT;
                break;
            }
        }
        size = console_file_size(n = console_of(i, &viewed), attr);
        if (size < 0) {
            if (!total) return size;
            break;
        }
        if (pos >= size) break;
        if (chunk > size_t(size - pos)) chunk = size_t(size - pos);

        u8 header[HEADER];
        for (int q = 0; q < HEADER; q++) header[q] = file_byte(n, viewed, attr, q);
        bool moved = false;
        for (size_t k = 0; k < chunk; k++) {
            long q = long(pos) + long(k);
            store_byte(n, viewed, attr, q, vc_text_buffer[k], header);
            moved |= attr && (q == 2 || q == 3);
        }
        // Only a numbered console's cursor follows its header: the foreground device's view
        // may not be where the cursor lives.
        if (moved && !viewed) vc_set_cursor_xy(n, header + 2);
        virtual_console* vc = virtual_consoles[n];
        unsigned first = cell_of(attr, long(pos)), last = cell_of(attr, long(pos) + long(chunk) - 1);
        if (!attr || long(pos) + long(chunk) > HEADER)
            vc_redraw_region(vc, vc_cell_address(n, first, 0), int(last - first + 1));

        buf += chunk;
        pos += loff_t(chunk);
        total += ssize_t(chunk);
        count -= chunk;
        if (left) break;
    }
    *ppos = pos;
    return total;
}

constexpr file_operations screen_dev_file_ops = {
    .llseek = screen_dev_llseek,
    .read = screen_dev_read,
    .write = screen_dev_write,
    .open = screen_dev_open,
};

}  // namespace

extern "C" int __init screen_dev_boot_init() {
    int error = register_chrdev(VCS_MAJOR, "vcs", &screen_dev_file_ops);
    if (error) printk("unable to get major %d for vcs device", VCS_MAJOR);
    return error;
}
