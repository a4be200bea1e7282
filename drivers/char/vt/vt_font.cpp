// Font requests: checking a font a caller loads or asks for, and handing it to the console's
// drawing driver through a kernel copy.
#include <tavek/console_struct.h>
#include <tavek/console.h>
#include <tavek/errno.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <asm/uaccess.h>

namespace {

constexpr u32 FONT_OLD_INTERFACE = 0x80000000u;
constexpr unsigned FONT_BUFFER = 65536;
constexpr unsigned GLYPH_ROWS = 32;

// Glyph data always takes 32 rows per character, whatever the height.
u64 font_bytes(u64 width, u64 count) { return (width + 7) / 8 * GLYPH_ROWS * count; }

// The height of an 8-pixel-wide font: the lowest row any glyph uses.
int find_height(const u8* data, unsigned count, unsigned* height) {
    for (unsigned h = GLYPH_ROWS; h >= 1; h--) {
        for (unsigned i = 0; i < count; i++) {
            u8 byte;
            if (user_read_value(byte, data + GLYPH_ROWS * i + h - 1)) return -EFAULT;
            if (byte) {
                *height = h;
                return 0;
            }
        }
    }
    return -EINVAL;
}

int check_font_set(console_font_op* op, unsigned* size) {
    if (!op->data || op->charcount > 512) return -EINVAL;
    if (!op->height) {
        if (!(op->flags & FONT_OLD_INTERFACE)) return -EINVAL;
        int r = find_height(op->data, op->charcount, &op->height);
        if (r) return r;
    }
    if (op->width > 32 || op->height > 32) return -EINVAL;
    u64 bytes = font_bytes(op->width, op->charcount);
    if (bytes > FONT_BUFFER) return -ENOSPC;
    *size = unsigned(bytes);
    return 0;
}

// What the driver gave must fit what the caller asked for and the buffer it was given.
int check_font_got(const console_font_op& asked, const console_font_op& got) {
    int r = 0;
    if (asked.data && got.charcount > asked.charcount) r = -ENOSPC;
    if (!(asked.flags & FONT_OLD_INTERFACE)) {
        if (got.width > asked.width || got.height > asked.height) r = -ENOSPC;
    } else {
        if (got.width != 8) r = -EIO;
        if ((asked.height && got.height > asked.height) || got.height > 32) r = -ENOSPC;
    }
    if (!r && asked.data && font_bytes(got.width, got.charcount) > FONT_BUFFER) r = -ENOSPC;
    return r;
}

}

extern "C" int console_font_request(unsigned n, console_font_op* op) {
    if (!vc_is_allocated(n) || vt_cons[n]->vc_mode != 0) return -EINVAL;
    virtual_console* vc = virtual_consoles[n];
    unsigned size = 0;
    if (op->op == FONT_OP_SET) {
        int r = check_font_set(op, &size);
        if (r) return r;
    } else if (op->op == FONT_OP_GET) {
        size = FONT_BUFFER;
    }
    // A drawing driver without fonts has none to load or give.
    if (!vc->vc_sw->con_font) return -ENOSYS;
    if (op->op == FONT_OP_SET_DEFAULT || op->op == FONT_OP_COPY) {
        // The driver changes the console's font: under the console lock, as set does.
        acquire_console_sem();
        int r = vc->vc_sw->con_font(vc, op);
        console_sem_release();
        return r;
    }
    // No other request is known: none reaches the driver.
    if (op->op != FONT_OP_SET && op->op != FONT_OP_GET) return -ENOSYS;
    const console_font_op asked = *op;
    u8* buffer = nullptr;
    if (op->data) {
        // Cleared so that a driver that fills less than it reports gives away nothing.
        buffer = static_cast<u8*>(kmalloc(size, gfp_kernel));
        if (!buffer) return -ENOMEM;
        memset(buffer, 0, size);
        if (op->op == FONT_OP_SET && user_read_block(buffer, op->data, size)) {
            kfree(buffer);
            return -EFAULT;
        }
        op->data = buffer;
    }
    acquire_console_sem();
    int r = vc->vc_sw->con_font(vc, op);
    console_sem_release();
    op->data = asked.data;
    if (!r && op->op == FONT_OP_GET) {
        r = check_font_got(asked, *op);
        if (!r && buffer && user_write_block(asked.data, buffer, font_bytes(op->width, op->charcount)))
            r = -EFAULT;
    }
    kfree(buffer);
    return r;
}
