// Digital sound on Paula's four DMA audio channels, as the machine driver of the DMA sound
// core: samples are converted straight into chip-RAM blocks in the layout the channels play,
// 16-bit samples as 14 bits over a second pair of channels at the lowest volume.
#include "../tonebus/tonebus.h"
#include <amiga/amigachip.h>
#include <amiga/amigahw.h>
#include <asm/machdep.h>
#include <asm/uaccess.h>
#include <tavek/errno.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/module.h>
#include <tavek/sched.h>

// Turns user sound samples into Paula's channel layout and keeps the channels fed from a queue of
// chip-RAM blocks. The core calls in through the table machAmiga, which chipvoice_init copies into
// its state: a translator fills blocks, AmiPlay loads the front one, and AmiInterrupt counts off
// finished blocks and loads the next. In sq.active bit 0 means a block is loaded and waiting, bit
// 1 that one is playing. Translators and player must agree on ts.hard and on the half and quarter
// sizes, so AmiInit and AmiWriteSqSetup have to run before data is queued.
MODULE_KERNEL_VERSION;

namespace {

// The registers, through the chip-space window.
#define dmacon_reg (*reinterpret_cast<volatile u16*>(amiga_io(0xdff096)))
#define intena_reg (*reinterpret_cast<volatile u16*>(amiga_io(0xdff09a)))
#define ciaa_pra (*reinterpret_cast<volatile u8*>(amiga_io(0xbfe001)))

// One channel's registers as they lie in chip space; pad brings the record to 16 bytes so that
// channel(n), with n from 0 to 3, lands on the right set.
struct channel_regs {
    u32 location;
    u16 length;
    u16 period;
    u16 volume;
    u16 data;
    u16 pad[2];
};
static_assert(sizeof(channel_regs) == 16);
inline volatile channel_regs& channel(int n) {
    return reinterpret_cast<volatile channel_regs*>(amiga_io(0xdff0a0))[n];
}

constexpr u32 paula_regs = 0xdff0a0;
constexpr u32 paula_regs_length = 64;
constexpr const char paula_name[] = "tonebus [Paula]";
constexpr u32 chip_window = 0x80000000;

// Bit 15 of a value written to dmacon or intena chooses the action: 1 sets the other bits given as
// 1, 0 clears them, and bits given as 0 stay as they are. So the old value need not be read first.
constexpr u16 AMI_AUDIO_OFF = 0x000F;
constexpr u16 AMI_AUDIO_8 = 0x8203;
constexpr u16 AMI_AUDIO_14 = 0x820F;
constexpr u16 INT_AUD0_OFF = 0x0080;
constexpr u16 INT_AUD0_ON = 0x8080;

tonebus_state& ts = tonebus;
tonebus_write_queue& sq = tonebus_write_sq;

// The heartbeat hook held back while sound plays, or null. On the Amiga the power LED shares its
// control bit with the audio filter, so a blinking LED would be heard.
void (*saved_heartbeat)() = nullptr;
int write_sq_block_size_half, write_sq_block_size_quarter;

// The DMA hardware counts from the start of chip RAM, while the processor sees it through the
// window: 0x80012000 becomes 0x00012000.
u32 dma_address(const void* block) { return u32(reinterpret_cast<uintptr_t>(block)) - chip_window; }

// User samples come through a bounce buffer, a piece at a time: `each` (piece, index of its
// first frame, frames) gets at most 256 bytes of whole `unit`-byte frames. False on a fault.
template <typename Each>
bool from_user(const u8* user, ssize_t bytes, ssize_t unit, Each each) {
    u8 chunk[256];
    ssize_t step = ssize_t(sizeof chunk) / unit * unit;
    for (ssize_t at = 0; at < bytes; at += step) {
        ssize_t k = bytes - at < step ? bytes - at : step;
        // Earlier pieces are in the block by now, but the callers leave *used alone on a fault, so
        // the next write covers them.
        if (user_read_block(chunk, user + at, size_t(k))) return false;
        each(chunk, at / unit, k / unit);
    }
    return true;
}

// The user bytes a translator may look at: a count of 2 GB or more stays positive.
inline ssize_t room(size_t count, ssize_t left) { return count < size_t(left) ? ssize_t(count) : left; }

}  // namespace

extern "C" {

// The entry points under their own names; init_module and cleanup_module alias them.
int chipvoice_init();
void chipvoice_cleanup();

// Translators: from the user's samples into the current block, in the channels' layout.

// 8-bit mono: straight through one table (none: copied as they are).
static ssize_t ami_ct_mono8(const u8* user, size_t count, u8* frame, ssize_t* used, ssize_t left,
                     const s8* table, u8 flip) {
    // Kept even because the channels play 16-bit words. An odd last byte is not consumed, and the
    // result tells the caller so.
    ssize_t n = room(count, left) & ~1;
    u8* out = frame + *used;
    // Through the bounce buffer too: chip RAM is uncached, and the user copy clears cache
    // lines, which uncached memory refuses.
    bool ok = from_user(user, n, 1, [&](const u8* p, ssize_t first, ssize_t k) {
        if (table)
            for (ssize_t i = 0; i < k; ++i) out[first + i] = u8(table[p[i]]);
        else
            for (ssize_t i = 0; i < k; ++i) out[first + i] = u8(p[i] ^ flip);
    });
    if (!ok) return -EFAULT;
    *used += n;
    return n;
}

// 8-bit stereo: left samples into the first half, right samples into the second.
static ssize_t ami_ct_stereo8(const u8* user, size_t count, u8* frame, ssize_t* used, ssize_t left,
                       const s8* table, u8 flip) {
    ssize_t m = room(count, left);
    // *used counts both halves, so each channel continues at *used / 2. A count of 1003 gives 501
    // pairs, made even as 500, and 1000 bytes are consumed.
    ssize_t pairs = (m >> 1) & ~1;
    u8* l = frame + *used / 2;
    u8* r = l + write_sq_block_size_half;
    bool ok = from_user(user, 2 * pairs, 2, [&](const u8* p, ssize_t first, ssize_t n) {
        for (ssize_t i = 0; i < n; ++i, p += 2) {
            l[first + i] = table ? u8(table[p[0]]) : u8(p[0] ^ flip);
            r[first + i] = table ? u8(table[p[1]]) : u8(p[1] ^ flip);
        }
    });
    if (!ok) return -EFAULT;
    *used += 2 * pairs;
    return 2 * pairs;
}

// One 16-bit sample as signed big-endian.
inline s16 sample16(const u8* p, bool little, u16 flip) {
    u16 v = little ? u16(p[0] | p[1] << 8) : u16(p[0] << 8 | p[1]);
    // With flip 0x8000 unsigned samples become signed: 0x0000 turns into -32768 and 0x8000 into 0.
    return s16(v ^ flip);
}

// 16-bit mono: high bytes in the first half, low parts in the second.
static ssize_t ami_ct_mono16(const u8* user, size_t count, u8* frame, ssize_t* used, ssize_t left,
                      bool little, u16 flip) {
    ssize_t m = room(count, left);
    ssize_t samples = (m >> 1) & ~1;
    u8* high = frame + *used / 2;
    u8* low = high + write_sq_block_size_half;
    bool ok = from_user(user, 2 * samples, 2, [&](const u8* p, ssize_t first, ssize_t n) {
        for (ssize_t i = 0; i < n; ++i, p += 2) {
            s16 v = sample16(p, little, flip);
            // 0x1234 gives the high byte 0x12 and the low part 0x0d; the last two bits are lost.
            // One high step at volume 64 weighs as much as 64 low steps at volume 1, so six low
            // bits fill the gap exactly.
            high[first + i] = u8(v >> 8);
            low[first + i] = u8((v >> 2) & 0x3f);
        }
    });
    if (!ok) return -EFAULT;
    *used += 2 * samples;
    return 2 * samples;
}

// 16-bit stereo: quarters of left high, left low, right high, right low.
static ssize_t ami_ct_stereo16(const u8* user, size_t count, u8* frame, ssize_t* used, ssize_t left,
                        bool little, u16 flip) {
    ssize_t m = room(count, left);
    ssize_t pairs = (m >> 2) & ~1;
    u8* lh = frame + *used / 4;
    u8* ll = lh + write_sq_block_size_quarter;
    u8* rh = ll + write_sq_block_size_quarter;
    u8* rl = rh + write_sq_block_size_quarter;
    bool ok = from_user(user, 4 * pairs, 4, [&](const u8* p, ssize_t first, ssize_t n) {
        for (ssize_t i = 0; i < n; ++i, p += 4) {
            s16 l = sample16(p, little, flip), r = sample16(p + 2, little, flip);
            lh[first + i] = u8(l >> 8);
            ll[first + i] = u8((l >> 2) & 0x3f);
            rh[first + i] = u8(r >> 8);
            rl[first + i] = u8((r >> 2) & 0x3f);
        }
    });
    if (!ok) return -EFAULT;
    *used += 4 * pairs;
    return 4 * pairs;
}

static ssize_t ami_ct_8(const u8* user, size_t count, u8* frame, ssize_t* used, ssize_t left,
                 const s8* table, u8 flip) {
    return ts.hard.stereo ? ami_ct_stereo8(user, count, frame, used, left, table, flip)
                          : ami_ct_mono8(user, count, frame, used, left, table, flip);
}
static ssize_t ami_ct_16(const u8* user, size_t count, u8* frame, ssize_t* used, ssize_t left,
                  bool little, u16 flip) {
    return ts.hard.stereo ? ami_ct_stereo16(user, count, frame, used, left, little, flip)
                          : ami_ct_mono16(user, count, frame, used, left, little, flip);
}

static ssize_t ami_ct_ulaw(const u8* u, size_t c, u8* f, ssize_t* used, ssize_t left) {
    return ami_ct_8(u, c, f, used, left, tonebus_ulaw2dma8, 0);
}
static ssize_t ami_ct_alaw(const u8* u, size_t c, u8* f, ssize_t* used, ssize_t left) {
    return ami_ct_8(u, c, f, used, left, tonebus_alaw2dma8, 0);
}
static ssize_t ami_ct_s8(const u8* u, size_t c, u8* f, ssize_t* used, ssize_t left) {
    return ami_ct_8(u, c, f, used, left, nullptr, 0);
}
static ssize_t ami_ct_u8(const u8* u, size_t c, u8* f, ssize_t* used, ssize_t left) {
    return ami_ct_8(u, c, f, used, left, nullptr, 0x80);
}
static ssize_t ami_ct_s16be(const u8* u, size_t c, u8* f, ssize_t* used, ssize_t left) {
    return ami_ct_16(u, c, f, used, left, false, 0);
}
static ssize_t ami_ct_u16be(const u8* u, size_t c, u8* f, ssize_t* used, ssize_t left) {
    return ami_ct_16(u, c, f, used, left, false, 0x8000);
}
static ssize_t ami_ct_s16le(const u8* u, size_t c, u8* f, ssize_t* used, ssize_t left) {
    return ami_ct_16(u, c, f, used, left, true, 0);
}
static ssize_t ami_ct_u16le(const u8* u, size_t c, u8* f, ssize_t* used, ssize_t left) {
    return ami_ct_16(u, c, f, used, left, true, 0x8000);
}

static tonebus_translator transAmiga[8] = {ami_ct_ulaw,  ami_ct_alaw,  ami_ct_s8,    ami_ct_u8,
                                    ami_ct_s16be, ami_ct_u16be, ami_ct_s16le, ami_ct_u16le};

// Hardware operations.

static void AmiSilence() {
    for (int n = 0; n < 4; ++n) channel(n).volume = 0;
    dmacon_reg = AMI_AUDIO_OFF;
    if (saved_heartbeat) {
        ppc_md.heartbeat = saved_heartbeat;
        saved_heartbeat = nullptr;
    }
}

static void AmiOpen() { module_ref_take(&__this_module); }
static void AmiRelease() { module_ref_drop(&__this_module); }

static void* AmiAlloc(unsigned int size, int) { return amiga_chip_alloc(size, paula_name); }
static void AmiFree(void* block, unsigned int) { amiga_chip_free(block); }

void AmiInterrupt(int irq, void* dev_id, exception_frame* frame);

// 1 means success, the reverse of request_irq. The handler's own address serves as the device
// mark, and AmiIrqCleanUp must pass the same one.
static int AmiIrqInit() {
    AmiSilence();
    return request_irq(2, AmiInterrupt, 0, "DMA sound", reinterpret_cast<void*>(AmiInterrupt)) ? 0 : 1;
}

static void AmiIrqCleanUp() {
    AmiSilence();
    free_irq(2, reinterpret_cast<void*>(AmiInterrupt));
}

// Turns the soft settings into register values. For a colour clock of 3546895 and a speed of 8000
// the quotient is 443 and the period 442, and ts.hard.speed reports the rate really played,
// 3546895 / 443 = 8006. A speed of 0 or less takes the shortest period.
static void AmiInit() {
    AmiSilence();
    u32 period = amiga_audio_min_period;
    if (ts.soft.speed > 0) {
        period = amiga_colorclock / u32(ts.soft.speed);
        // Rates beyond the colour clock come to 0, not to a wrapped period.
        if (period) period--;
    }
    ts.hard = ts.soft;
    ts.trans_write = transAmiga;
    if (period < amiga_audio_min_period) period = amiga_audio_min_period;
    if (period > 65535) period = 65535;
    ts.hard.speed = s32(amiga_colorclock / (period + 1));
    for (int n = 0; n < 4; ++n) channel(n).period = u16(period);
    amiga_audio_period = u16(period);
}

// 0 asks for the current format. An unknown one falls back to AFMT_S8, so the caller must look at
// the result. AmiInit carries the change into ts.hard.
static int AmiSetFormat(int format) {
    int size;
    switch (format) {
    case 0:
        return ts.soft.format;
    case AFMT_MU_LAW:
    case AFMT_A_LAW:
    case AFMT_U8:
    case AFMT_S8:
        size = 8;
        break;
    case AFMT_S16_BE:
    case AFMT_U16_BE:
    case AFMT_S16_LE:
    case AFMT_U16_LE:
        size = 16;
        break;
    default:
        format = AFMT_S8;
        size = 8;
    }
    ts.soft.format = format;
    ts.soft.size = size;
    if (ts.minDev == 3) {
        ts.dsp.format = format;
        ts.dsp.size = size;
    }
    AmiInit();
    return format;
}

static int volume_of(int percent) { return percent > 100 ? 64 : percent * 64 / 100; }
// Left in the first byte, right in the second. Both conversions round down, so the answer can be
// lower than the request: 33 percent is stored as 21 and reported as 32.
static int volume_answer() { return (ts.volume_left * 100 / 64) | (ts.volume_right * 100 / 64) << 8; }

static int AmiSetVolume(int volume) {
    ts.volume_left = volume_of(volume & 0xff);
    channel(0).volume = u16(ts.volume_left);
    ts.volume_right = volume_of((volume >> 8) & 0xff);
    channel(1).volume = u16(ts.volume_right);
    if (ts.hard.size == 16) {
        // The low pair has no volume between 1 and 0, so it matches the high pair just when that
        // stands at 64; at other volumes it is muted and 16-bit sound plays with its high bytes
        // alone.
        u16 low = ts.volume_left == 64 && ts.volume_right == 64 ? 1 : 0;
        channel(2).volume = low;
        channel(3).volume = low;
    }
    return volume_answer();
}

static int AmiSetTreble(int treble) {
    ts.treble = treble;
    // One bit switches the filter, so treble is either on or off, with 50 as the border. Reading
    // the port first keeps its other bits.
    if (treble < 50)
        ciaa_pra = u8(ciaa_pra & ~0x02);
    else
        ciaa_pra = u8(ciaa_pra | 0x02);
    return treble;
}

// Loads the front block into the channel latches; `threshold` queued blocks mean the front
// one is the rear, filled only to rear_size.
static void AmiPlayNextFrame(int threshold) {
    u8* start = sq.buffers[sq.front];
    ssize_t bytes = sq.count == threshold ? sq.rear_size : sq.block_size;
    // A block of 4096 bytes is 2048 words, 1024 per side in stereo, and 512 when each side is
    // split again into high and low parts.
    ssize_t words = bytes / 2;
    u8* left = start;
    u8* right = start;
    if (ts.hard.stereo) {
        right = start + write_sq_block_size_half;
        words >>= 1;
    }
    if (ts.hard.size == 16) words >>= 1;
    if (words <= 0) {
        // Less than one word per channel: a length of 0 would play 65536 words, far past the
        // block. The block is dropped as played.
        sq.front = (sq.front + 1) % sq.max_count;
        // No interrupt will count off a block that is not played, so the count drops here and a
        // waiting writer is woken.
        sq.count--;
        __wake_up(&sq.action_queue, 1, 1);
        return;
    }
    // On later blocks the hook is already null, and the saved one must not be overwritten with
    // that.
    if (ppc_md.heartbeat) {
        saved_heartbeat = ppc_md.heartbeat;
        ppc_md.heartbeat = nullptr;
    }
    AmiSetTreble(ts.treble);
    channel(0).volume = u16(ts.volume_left);
    channel(1).volume = u16(ts.volume_right);
    if (ts.hard.size == 8) {
        channel(0).location = dma_address(left);
        channel(0).length = u16(words);
        channel(1).location = dma_address(right);
        channel(1).length = u16(words);
        dmacon_reg = AMI_AUDIO_8;
    } else {
        channel(0).location = dma_address(left);
        channel(0).length = u16(words);
        channel(1).location = dma_address(right);
        channel(1).length = u16(words);
        if (ts.volume_left == 64 && ts.volume_right == 64) {
            // The low parts follow their high bytes: a quarter on in stereo, but a half in
            // mono, whose halves are one each.
            int low = ts.hard.stereo ? write_sq_block_size_quarter : write_sq_block_size_half;
            // Channels 0 and 3 sound on the left, 1 and 2 on the right, so the left low part goes
            // to 3 and the right one to 2.
            channel(3).volume = 1;
            channel(3).location = dma_address(left + low);
            channel(3).length = u16(words);
            channel(2).volume = 1;
            channel(2).location = dma_address(right + low);
            channel(2).length = u16(words);
            dmacon_reg = AMI_AUDIO_14;
        } else {
            channel(2).volume = 0;
            channel(3).volume = 0;
            dmacon_reg = AMI_AUDIO_8;
        }
    }
    // front moves on at loading, but count drops later in AmiInterrupt, once the block has been
    // played; until then its samples must stay in place.
    sq.front = (sq.front + 1) % sq.max_count;
    sq.active |= 1;
}

static void AmiPlay() {
    // Masked so that AmiInterrupt cannot change active and the queue between the tests and the
    // load.
    intena_reg = INT_AUD0_OFF;
    if (!(sq.active & 1)) {
        // A playing block is still in sq.count, so while one plays it takes 2 queued to have one
        // to load.
        int threshold = (sq.active & 2) ? 2 : 1;
        bool load = sq.count >= threshold;
        // A partly filled last block waits, as more samples may be added to it, unless a sync
        // wants everything played.
        if (sq.count == threshold && sq.rear_size < sq.block_size && !sq.syncing) load = false;
        if (load) AmiPlayNextFrame(threshold);
    }
    intena_reg = INT_AUD0_ON;
}

// Runs when Paula takes over the loaded block. From active 1 it goes to 2 and nothing is finished
// yet. From 3 the old block is counted off and active is 2 again. From 2 nothing was waiting, so
// active becomes 0 and AmiSilence stops the sound.
void AmiInterrupt(int, void*, exception_frame*) {
    intena_reg = INT_AUD0_OFF;
    if (!sq.active) {
        __wake_up(&sq.sync_queue, 1, 1);
        return;
    }
    if (sq.active & 2) {
        sq.count--;
        __wake_up(&sq.action_queue, 1, 1);
    }
    int threshold = (sq.active & 1) ? 2 : 1;
    sq.active = (sq.active << 1) & 2;
    if (!sq.active) AmiSilence();
    intena_reg = INT_AUD0_ON;
    if (sq.count >= threshold) AmiPlay();
    if (!sq.active) __wake_up(&sq.sync_queue, 1, 1);
}

static void AmiMixerInit() {
    ts.volume_left = 64;
    ts.volume_right = 64;
    channel(0).volume = 64;
    channel(3).volume = 1;
    channel(1).volume = 64;
    channel(2).volume = 1;
    ts.treble = 50;
}

static int mixer_put(unsigned long arg, int value) {
    return user_write_block(reinterpret_cast<void*>(arg), &value, 4) ? -EFAULT : 0;
}
static int mixer_get(unsigned long arg, int* value) {
    return user_read_block(value, reinterpret_cast<const void*>(arg), 4) ? -EFAULT : 0;
}

// The commands that begin 0x4004 only report. Those that begin 0xc004 take a value from the user,
// apply it and write back what was really set; a negative result is returned as the error.
static int AmiMixerIoctl(unsigned int cmd, unsigned long arg) {
    int value, error;
    switch (cmd) {
    case 0x40044dfe:
        return mixer_put(arg, 5);
    case 0x40044dfd:
        return mixer_put(arg, 0);
    case 0x40044dfb:
        return mixer_put(arg, 1);
    case 0x40044d00:
        return mixer_put(arg, volume_answer());
    case 0xc0044d00:
        if ((error = mixer_get(arg, &value))) return error;
        value = ts.mach.setVolume(value);
        return value < 0 ? value : mixer_put(arg, value);
    case 0x40044d02:
        return mixer_put(arg, ts.treble);
    case 0xc0044d02:
        if ((error = mixer_get(arg, &value))) return error;
        value = ts.mach.setTreble ? ts.mach.setTreble(value) : 50;
        return value < 0 ? value : mixer_put(arg, value);
    default:
        return -EINVAL;
    }
}

// Must run again whenever sq.block_size changes, or translators and player go on with old offsets.
static int AmiWriteSqSetup() {
    write_sq_block_size_half = sq.block_size / 2;
    write_sq_block_size_quarter = write_sq_block_size_half / 2;
    return 0;
}

static int AmiStateInfo(char* buffer, size_t space) {
    // Bounded: a short buffer gets the text cut, never overrun.
    int len = snprintf(buffer, space,
                       "\tsound.volume_left = %d [0...64]\n\tsound.volume_right = %d [0...64]\n",
                       ts.volume_left, ts.volume_right);
    if (len < 0) return 0;
    if (size_t(len) >= space) {
        printk("<3>chipvoice: overlowed state buffer alloc.\n");
        return int(space);
    }
    return len;
}

// Filled by position, so the order must follow the struct; a null stands for an operation this
// driver does not offer.
const tonebus_machine machAmiga = {
    "Amiga", "AMIGA",
    AmiOpen, AmiRelease, AmiAlloc, AmiFree, AmiIrqInit, AmiIrqCleanUp, AmiInit, AmiSilence,
    AmiSetFormat, AmiSetVolume, nullptr, AmiSetTreble, nullptr, AmiPlay, nullptr,
    AmiMixerInit, AmiMixerIoctl, AmiWriteSqSetup, nullptr, nullptr, AmiStateInfo, nullptr,
    8000, 0, 4, 0x60, 0x400,
    {AFMT_S8, 0, 8, 8000},
    {AFMT_U8, 0, 8, 8000},
};
const tonebus_setting def_hard = {AFMT_S8, 0, 8, 8000};
const tonebus_setting def_soft = {AFMT_U8, 0, 8, 8000};

// volatile keeps the compiler from turning the loop into a memcpy call. Sizes must be multiples of
// 4, as a remainder is not copied.
static void copy_words(void* to, const void* from, size_t bytes) {
    auto* d = static_cast<volatile u32*>(to);
    auto* s = static_cast<const volatile u32*>(from);
    for (size_t i = 0; i < bytes / 4; ++i) d[i] = s[i];
}

int chipvoice_init() {
    if (!(amiga_hw_present & AUDIO)) return -ENODEV;
    if (!__request_region(&iomem_resource, paula_regs, paula_regs_length, paula_name)) return -EBUSY;
    // Word by word: a block copy here would be a call the loader cannot reach from vmalloc
    // space (the compiler's own calls are not long).
    copy_words(&ts.mach, &machAmiga, sizeof machAmiga - 2 * sizeof(tonebus_setting));
    copy_words(&ts.mach.default_hard, &def_hard, sizeof def_hard);
    copy_words(&ts.mach.default_soft, &def_soft, sizeof def_soft);
    // The core may call the driver from here on, so the registers are claimed and the table is
    // filled before it.
    int error = tonebus_init();
    if (error) {
        __release_region(&iomem_resource, paula_regs, paula_regs_length);
        return error;
    }
    return 0;
}

void chipvoice_cleanup() {
    // The core lets go first, since its shutdown may still touch the registers.
    tonebus_deinit();
    __release_region(&iomem_resource, paula_regs, paula_regs_length);
}

int init_module() __attribute__((alias("chipvoice_init")));
void cleanup_module() __attribute__((alias("chipvoice_cleanup")));
}
