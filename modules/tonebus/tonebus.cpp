// A small DMA sound core: one DSP device whose writes are converted by the machine driver's
// translators into a queue of chip-RAM blocks that the driver plays. It keeps the least its
// one driver needs: the queue, draining, the format, rate and mixer requests, and the state.
#include "tonebus.h"
#include <asm/system.h>
#include <asm/uaccess.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/kernel.h>
#include <tavek/module.h>
#include <tavek/sched.h>
#include <tavek/sound.h>
#include <tavek/string.h>

MODULE_KERNEL_VERSION;

extern "C" {

tonebus_state tonebus;
tonebus_write_queue tonebus_write_sq;
// Filled at load; exported read-only under the names without "_table".
extern s8 tonebus_ulaw2dma8_table[256];
extern s8 tonebus_alaw2dma8_table[256];
s8 tonebus_ulaw2dma8_table[256];
s8 tonebus_alaw2dma8_table[256];

}

namespace {

constexpr int block_count = 4;
constexpr int block_size = 8192;
constexpr int dsp_minor_base = 3;
constexpr long wait_ticks = 2;

tonebus_write_queue& sq = tonebus_write_sq;

int ulaw(u8 byte) {
    unsigned u = u8(~byte);
    int magnitude = ((int(u & 0x0f) << 3) + 0x84) << ((u >> 4) & 7);
    return (u & 0x80) ? 0x84 - magnitude : magnitude - 0x84;
}

int alaw(u8 byte) {
    unsigned a = byte ^ 0x55u;
    int exponent = (a >> 4) & 7, mantissa = a & 0x0f;
    int magnitude = exponent ? ((mantissa << 4) + 0x108) << (exponent - 1) : (mantissa << 4) + 8;
    return (a & 0x80) ? magnitude : -magnitude;
}

// The queue is shared with the driver's interrupt.
using irq_off = irq_save_guard;

bool interrupted() { return current->signal_pending; }

void reset_queue() {
    sq.front = 0;
    sq.rear = -1;
    sq.count = 0;
    sq.rear_size = 0;
    sq.active = 0;
    sq.syncing = 0;
}

// Waits until the driver has played the queue out; false when a signal came first.
bool drain() {
    bool ok = true;
    sq.syncing = 1;
    tonebus.mach.play();
    for (;;) {
        bool busy;
        {
            irq_off masked;
            busy = sq.active || sq.count;
        }
        if (!busy) break;
        if (interrupted()) {
            ok = false;
            break;
        }
        interruptible_sleep_on_timeout(&sq.sync_queue, wait_ticks);
        tonebus.mach.play();
    }
    sq.syncing = 0;
    return ok;
}

ssize_t dsp_write(file*, const char* user, size_t count, loff_t*) {
    if (!count) return 0;
    tonebus_translator translate = nullptr;
    int format = tonebus.soft.format;
    static const int order[8] = {AFMT_MU_LAW, AFMT_A_LAW, AFMT_S8, AFMT_U8,
                                 AFMT_S16_BE, AFMT_U16_BE, AFMT_S16_LE, AFMT_U16_LE};
    for (int i = 0; i < 8; ++i)
        if (order[i] == format && tonebus.trans_write) translate = tonebus.trans_write[i];
    if (!translate) return -ENXIO;
    size_t done = 0;
    while (done < count) {
        int rear;
        {
            irq_off masked;
            // A rear block already handed to the channels (a drain cut short loads it half
            // full) takes nothing more: what went in now would never be played.
            int in_channels = (sq.active & 1) + ((sq.active >> 1) & 1);
            rear = sq.count > in_channels && sq.rear_size < sq.block_size ? sq.rear : -1;
        }
        if (rear < 0) {
            // A new rear block, once the queue has room for one.
            for (;;) {
                bool full;
                {
                    irq_off masked;
                    full = sq.count == sq.max_count;
                    if (!full) {
                        sq.rear = (sq.rear + 1) % sq.max_count;
                        sq.rear_size = 0;
                        sq.count++;
                        rear = sq.rear;
                    }
                }
                if (!full) break;
                tonebus.mach.play();
                if (interrupted()) return done ? ssize_t(done) : -ERESTARTSYS;
                interruptible_sleep_on_timeout(&sq.action_queue, wait_ticks);
            }
        }
        ssize_t used = sq.rear_size;
        ssize_t taken = translate(reinterpret_cast<const u8*>(user) + done, count - done,
                                  sq.buffers[rear], &used, sq.block_size - used);
        if (taken < 0) return done ? ssize_t(done) : taken;
        bool loaded;
        {
            irq_off masked;
            // A drain from another opener may have handed this block to the channels while it
            // was being filled; what went in after that would never play, so it goes again
            // into a fresh block.
            int in_channels = (sq.active & 1) + ((sq.active >> 1) & 1);
            loaded = sq.rear != rear || sq.count <= in_channels;
            if (!loaded) sq.rear_size = s32(used);
        }
        tonebus.mach.play();
        if (loaded) continue;
        // Less than one whole frame is left: the translator takes none of it.
        if (!taken) break;
        done += size_t(taken);
    }
    return ssize_t(done);
}

// The state text of the driver, cut to what the caller reads.
ssize_t dsp_read(file*, char* user, size_t count, loff_t* pos) {
    if (*pos) return 0;
    char text[256];
    size_t space = count < sizeof text ? count : sizeof text;
    if (!space || !tonebus.mach.state_info) return 0;
    int n = tonebus.mach.state_info(text, space);
    if (n < 0) return n;
    if (size_t(n) > space) n = int(space);
    if (user_write_block(user, text, size_t(n))) return -EFAULT;
    *pos = n;
    return n;
}

int get_word(unsigned long arg, int* value) {
    return user_read_block(value, reinterpret_cast<const void*>(arg), 4) ? -EFAULT : 0;
}
int put_word(unsigned long arg, int value) {
    return user_write_block(reinterpret_cast<void*>(arg), &value, 4) ? -EFAULT : 0;
}

constexpr unsigned SNDCTL_DSP_SYNC = 0x20005001;
constexpr unsigned SNDCTL_DSP_SPEED = 0xc0045002;
constexpr unsigned SNDCTL_DSP_STEREO = 0xc0045003;
constexpr unsigned SNDCTL_DSP_SETFMT = 0xc0045005;

int dsp_ioctl(inode*, file*, unsigned cmd, unsigned long arg) {
    int value = 0, error;
    switch (cmd) {
    case SNDCTL_DSP_SYNC:
        return drain() ? 0 : -EINTR;
    case SNDCTL_DSP_SPEED:
    case SNDCTL_DSP_STEREO:
    case SNDCTL_DSP_SETFMT:
        if ((error = get_word(arg, &value))) return error;
        if (!drain()) return -EINTR;
        if (cmd == SNDCTL_DSP_SETFMT) {
            value = tonebus.mach.setFormat(value);
        } else {
            if (cmd == SNDCTL_DSP_SPEED) {
                if (value < 0) return -EINVAL;
                tonebus.soft.speed = value;
            } else {
                tonebus.soft.stereo = value ? 1 : 0;
            }
            tonebus.mach.init();
            value = cmd == SNDCTL_DSP_SPEED ? tonebus.hard.speed : tonebus.hard.stereo;
        }
        return put_word(arg, value);
    default:
        return tonebus.mach.mixer_ioctl(cmd, arg);
    }
}

int dsp_open(inode*, file* f) {
    if (!(f->f_flags & O_ACCMODE)) {
        // A reader of the state text only; it still keeps the driver loaded.
        tonebus.mach.open();
        return 0;
    }
    {
        irq_off masked;
        if (tonebus.open_count) return -EBUSY;
        tonebus.open_count = 1;
    }
    tonebus.mach.open();
    tonebus.minDev = dsp_minor_base;
    tonebus.dsp = tonebus.soft;
    return 0;
}

int dsp_release(inode*, file* f) {
    if (!(f->f_flags & O_ACCMODE)) {
        tonebus.mach.release();
        return 0;
    }
    if (!drain()) {
        // Interrupted: what is left is not played to a writer that has gone.
        irq_off masked;
        tonebus.mach.silence();
        reset_queue();
    }
    tonebus.minDev = -1;
    tonebus.open_count = 0;
    tonebus.mach.release();
    return 0;
}

int dsp_fsync(file*, dentry*, int) { return drain() ? 0 : -EINTR; }

file_operations dsp_fops = {
    .owner = &__this_module,
    .read = dsp_read,
    .write = dsp_write,
    .ioctl = dsp_ioctl,
    .open = dsp_open,
    .release = dsp_release,
    .fsync = dsp_fsync,
};

void free_blocks(int n) {
    for (int i = 0; i < n; ++i)
        if (sq.buffers[i]) tonebus.mach.dma_free(sq.buffers[i], unsigned(sq.block_size));
}

u8* block_table[block_count];

}  // namespace

extern "C" {

int tonebus_init() {
    init_waitqueue_head(&sq.action_queue);
    init_waitqueue_head(&sq.sync_queue);
    sq.buffers = block_table;
    sq.max_count = block_count;
    sq.block_size = block_size;
    reset_queue();
    tonebus.hard = tonebus.mach.default_hard;
    tonebus.soft = tonebus.mach.default_soft;
    tonebus.dsp = tonebus.soft;
    tonebus.minDev = -1;
    tonebus.dsp_minor = -1;
    if (!tonebus.mach.irqinit()) {
        printk("<3>tonebus: interrupt set-up failed\n");
        return -ENXIO;
    }
    for (int i = 0; i < block_count; ++i) {
        block_table[i] = static_cast<u8*>(tonebus.mach.dma_alloc(block_size, 0));
        if (!block_table[i]) {
            free_blocks(i);
            tonebus.mach.irqcleanup();
            return -ENOMEM;
        }
    }
    tonebus.mach.write_sq_setup();
    tonebus.mach.mixer_init();
    tonebus.mach.init();
    int minor = register_sound_dsp(&dsp_fops, -1);
    if (minor < 0) {
        tonebus.mach.silence();
        tonebus.mach.irqcleanup();
        free_blocks(block_count);
        return minor;
    }
    tonebus.dsp_minor = minor;
    printk("<6>tonebus: %s machine, %d blocks of %d bytes, minor %d\n", tonebus.mach.name,
           block_count, block_size, minor);
    return 0;
}

void tonebus_deinit() {
    if (tonebus.dsp_minor >= 0) unregister_sound_dsp(tonebus.dsp_minor);
    tonebus.dsp_minor = -1;
    tonebus.mach.silence();
    tonebus.mach.irqcleanup();
    free_blocks(block_count);
    memset(block_table, 0, sizeof block_table);
}

int init_module() {
    for (int i = 0; i < 256; ++i) {
        tonebus_ulaw2dma8_table[i] = s8(ulaw(u8(i)) >> 8);
        tonebus_alaw2dma8_table[i] = s8(alaw(u8(i)) >> 8);
    }
    return 0;
}

void cleanup_module() {}
}

// The tables are filled at load and only read after it.
extern "C" const s8 tonebus_ulaw2dma8[256] __attribute__((alias("tonebus_ulaw2dma8_table")));
extern "C" const s8 tonebus_alaw2dma8[256] __attribute__((alias("tonebus_alaw2dma8_table")));

EXPORT_SYMBOL(tonebus);
EXPORT_SYMBOL(tonebus_write_sq);
EXPORT_SYMBOL(tonebus_ulaw2dma8);
EXPORT_SYMBOL(tonebus_alaw2dma8);
EXPORT_SYMBOL(tonebus_init);
EXPORT_SYMBOL(tonebus_deinit);
