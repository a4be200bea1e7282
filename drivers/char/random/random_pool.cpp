// The entropy pools: mixing, the estimate from event timing, the batch of samples gathered
// in interrupt handlers, extraction through SHA-1, and the set-up.
#include "random_internal.h"
#include <tavek/errno.h>
#include <tavek/memdev.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/timer.h>
#include <tavek/utsname.h>
#include <tavek/interrupt.h>
#include <tavek/export.h>
#include <asm/uaccess.h>
#include <asm/system.h>

namespace {

// Gathers event timing into the entropy pools and hashes output from them. Sources queue samples
// with batch_entropy_store, and batch_entropy_process, queued on tq_timer, later mixes and credits
// them. pool_extract hashes a pool, feeds digest words back and tops up the secondary pool from
// the primary. random_boot_init must run first: until then the queue is null and samples are
// dropped. change_poolsize swaps the primary pool with interrupts off.
constexpr pool_description pool_table[] = {
    {2048, 1638, 1231, 819, 411, 1}, {1024, 817, 615, 412, 204, 1},
    {512, 411, 308, 208, 104, 1},    {256, 205, 155, 101, 52, 1},
    {128, 103, 76, 51, 25, 1},       {64, 52, 39, 26, 14, 1},
    {32, 26, 20, 14, 7, 1},
};

// Three steps of the reflected CRC-32 shift register applied to 0..7.
constexpr u32 twist_entry(u32 v) {
    for (int i = 0; i < 3; i++) v = (v >> 1) ^ ((v & 1) ? 0xedb88320u : 0);
    return v;
}
// Indexed by the three bits that pool_mix_words shifts out of a word.
constexpr u32 twist_table[8] = {twist_entry(0), twist_entry(1), twist_entry(2), twist_entry(3),
                                twist_entry(4), twist_entry(5), twist_entry(6), twist_entry(7)};

struct event_timing_state {
    u32 last_time;
    s32 last_delta;
    s32 last_delta2;
    // When nonzero, samples are still mixed in but credited with 0 bits.
    u32 dont_count_entropy;
};
static_assert(sizeof(event_timing_state) == 16);

constexpr int BATCH_ENTRIES = 256;
struct batch_entry {
    u32 a, b;
    int credit;
};
batch_entry* batch_queue;
// Head is the next free slot and tail the next to process. Equal means empty, so at most 255 of
// the 256 slots are in use.
unsigned batch_head, batch_tail;
task_queue_entry batch_tqueue;

event_timing_state keyboard_timing, mouse_timing, extract_timing;
event_timing_state* irq_timing[256];
event_timing_state* blkdev_timing[255];
unsigned last_scancode;

// The test for 0 is needed: input_rotate starts at 0, and a shift by 32 is undefined.
inline u32 rotl(u32 w, int n) { return n ? (w << n) | (w >> (32 - n)) : w; }

int int_ln_12bits(u32 word) {
    word &= 0xfff;
    // The result is the base-2 logarithm rounded down, at most 11. Zero must leave here because
    // __builtin_clz(0) is undefined.
    if (word <= 1) return 0;
    return 31 - __builtin_clz(word);
}

void event_timing_add(event_timing_state* state, unsigned num) {
    u32 time = u32(jiffies);
    int entropy = 0;
    if (!state->dont_count_entropy) {
        // Unsigned subtraction keeps the interval right when jiffies wraps.
        s32 delta = s32(time - state->last_time);
        state->last_time = time;
        s32 delta2 = delta - state->last_delta;
        state->last_delta = delta;
        s32 delta3 = delta2 - state->last_delta2;
        state->last_delta2 = delta2;
        u32 d1 = u32(delta < 0 ? -delta : delta), d2 = u32(delta2 < 0 ? -delta2 : delta2),
            d3 = u32(delta3 < 0 ? -delta3 : delta3);
        // The smallest of the three differences counts, so a steady rhythm earns nothing. After
        // delta 10 and delta2 3, an interval of 30 gives differences 30, 20 and 17; 17 halves to
        // 8, worth 3 bits.
        u32 m = d1 < d2 ? d1 : d2;
        if (d3 < m) m = d3;
        entropy = int_ln_12bits(m >> 1);
    }
    batch_entropy_store(num, time, entropy);
}

void batch_entropy_process(void* data) {
    entropy_pool* r = static_cast<entropy_pool*>(data);
    entropy_pool* p = r;
    int max_entropy = r->desc.poolwords * 32;
    while (batch_head != batch_tail) {
        // Once the current pool is full, samples go to the other one, so their credit is not lost
        // at the cap. If both are full, they alternate.
        if (r->entropy_count >= max_entropy && sec_random_state) {
            r = (r == sec_random_state) ? random_state : sec_random_state;
            max_entropy = r->desc.poolwords * 32;
        }
        batch_entry& e = batch_queue[batch_tail];
        u32 words[2] = {e.a, e.b};
        pool_mix_words(r, words, 2);
        credit_entropy_store(r, e.credit);
        // Moved only after the entry is used, so batch_entropy_store still counts the slot as
        // taken while it is read.
        batch_tail = (batch_tail + 1) & (BATCH_ENTRIES - 1);
    }
    // Tests p, the pool the task was given, since r may have moved on to the secondary.
    if (p->entropy_count >= random_read_wakeup_thresh) wake_up_interruptible(&random_read_wait);
}

}

extern "C" {
constinit entropy_pool* random_state = nullptr;
constinit entropy_pool* sec_random_state = nullptr;
// Both thresholds count bits: readers are woken at or above the first, writers below the second.
constinit int random_read_wakeup_thresh = 8;
constinit int random_write_wakeup_thresh = 128;
constinit int random_max_thresh = PRIMARY_POOL_BYTES * 8;
constinit wait_queue_head random_read_wait = WAIT_QUEUE_HEAD_INIT(random_read_wait);
constinit wait_queue_head random_write_wait = WAIT_QUEUE_HEAD_INIT(random_write_wait);
}

// The size is in words and must match a row exactly.
extern "C" const pool_description* find_pool_description(int words) {
    for (const pool_description& d : pool_table)
        if (d.poolwords == words) return &d;
    return nullptr;
}

extern "C" entropy_pool* create_entropy_pool(int words) {
    const pool_description* d = find_pool_description(words);
    if (!d) return nullptr;
    auto* r = static_cast<entropy_pool*>(kmalloc(sizeof(entropy_pool), gfp_kernel));
    if (!r) return nullptr;
    memset(r, 0, sizeof *r);
    r->desc = *d;
    r->pool = static_cast<u32*>(kmalloc(words * 4, gfp_kernel));
    if (!r->pool) {
        kfree(r);
        return nullptr;
    }
    memset(r->pool, 0, words * 4);
    return r;
}

extern "C" void free_entropy_pool(entropy_pool* r) {
    if (!r) return;
    kfree(r->pool);
    kfree(r);
}

extern "C" void clear_entropy_pool(entropy_pool* r) {
    r->add_ptr = 0;
    r->entropy_count = 0;
    r->input_rotate = 0;
    r->extract_count = 0;
    memset(r->pool, 0, r->desc.poolwords * 4);
}

extern "C" void pool_mix_words(entropy_pool* r, const u32* in, int nwords) {
    unsigned wordmask = unsigned(r->desc.poolwords - 1);
    const pool_description& d = r->desc;
    while (nwords--) {
        u32 w = rotl(*in++, r->input_rotate);
        // The index steps down and the mask wraps it, which works only because the table's sizes
        // are powers of two.
        unsigned i = r->add_ptr = (r->add_ptr - 1) & wordmask;
        // Turns by 7 per word and 14 at index 0, so one pass over 128 words adds 127 * 7 + 14 =
        // 903, or 7 modulo 32, and the next pass meets each word with another rotation.
        r->input_rotate = (r->input_rotate + (i ? 7 : 14)) & 31;
        w ^= r->pool[(i + d.tap1) & wordmask];
        w ^= r->pool[(i + d.tap2) & wordmask];
        w ^= r->pool[(i + d.tap3) & wordmask];
        w ^= r->pool[(i + d.tap4) & wordmask];
        w ^= r->pool[(i + d.tap5) & wordmask];
        w ^= r->pool[i];
        // The three bits shifted out come back through the table, so they still affect the stored
        // word.
        r->pool[i] = (w >> 3) ^ twist_table[w & 7];
    }
}

extern "C" void credit_entropy_store(entropy_pool* r, int nbits) {
    int max = r->desc.poolwords * 32;
    // Summed in 64 bits, so a large nbits cannot overflow before the clamp.
    long long c = (long long)r->entropy_count + nbits;
    if (c < 0) c = 0;
    if (c > max) c = max;
    r->entropy_count = int(c);
}

extern "C" void batch_entropy_store(u32 a, u32 b, int num) {
    if (!batch_queue) return;
    // Samples come from interrupt handlers too, so filling the slot and moving the head must not
    // be interrupted.
    irq_save_guard guard;
    batch_queue[batch_head] = {a, b, num};
    unsigned next = (batch_head + 1) & (BATCH_ENTRIES - 1);
    // When the ring is full the head stays put: the new sample sits in the spare slot and is lost,
    // and the queued ones survive.
    if (next != batch_tail) {
        queue_task(&batch_tqueue, &tq_timer);
        batch_head = next;
    }
}

extern "C" void add_keyboard_randomness(unsigned char scancode) {
    // A repeat of the last scancode is skipped, so a held key adds nothing.
    if (scancode != last_scancode) {
        last_scancode = scancode;
        event_timing_add(&keyboard_timing, scancode);
    }
}

extern "C" void add_mouse_randomness(u32 mouse_data) { event_timing_add(&mouse_timing, mouse_data); }

extern "C" void add_interrupt_randomness(int irq) {
    if (irq < 0 || irq >= 256 || !irq_timing[irq]) return;
    // The offsets keep sources apart in the mixed number: interrupts use 0x100 to 0x1ff, block
    // majors start at 0x200.
    event_timing_add(irq_timing[irq], 0x100 + unsigned(irq));
}

extern "C" void add_blkdev_randomness(int major) {
    if (major < 0 || major >= 255) return;
    if (!blkdev_timing[major]) {
        // Allocated on first use with gfp_atomic, which does not sleep; on failure the sample is
        // dropped and the next call tries again.
        auto* s = static_cast<event_timing_state*>(kmalloc(sizeof(event_timing_state), gfp_atomic));
        if (!s) return;
        memset(s, 0, sizeof *s);
        blkdev_timing[major] = s;
    }
    event_timing_add(blkdev_timing[major], 0x200 + unsigned(major));
}

// Opts an interrupt in, as add_interrupt_randomness ignores those without state. The gfp_kernel
// allocation may sleep, so this must not run in interrupt context.
extern "C" void entropy_irq_state_alloc(int irq) {
    if (irq < 0 || irq >= 256 || irq_timing[irq]) return;
    auto* s = static_cast<event_timing_state*>(kmalloc(sizeof(event_timing_state), gfp_kernel));
    if (!s) return;
    memset(s, 0, sizeof *s);
    irq_timing[irq] = s;
}

// The entropy count does not limit the output: bytes keep coming at count 0. Callers that need the
// limit, such as random_dev_read, apply it beforehand.
extern "C" ssize_t pool_extract(entropy_pool* r, void* buf, size_t nbytes, int flags) {
    event_timing_add(&extract_timing, unsigned(nbytes));
    if (nbytes > 0x7fffffff) nbytes = 0x7fffffff;

    // Only EXTRACT_SECONDARY calls refill, and the nested calls pass 0, so the recursion is one
    // level deep.
    if ((flags & EXTRACT_SECONDARY) && random_state) {
        int max = r->desc.poolwords * 32;
        if (r->entropy_count < int(nbytes * 8) && r->entropy_count < max) {
            // With 32 words and 100 bits credited, 32 - 3 = 29 words are fetched; their 928 bits
            // make 1028, which the credit clamps to 1024.
            int nwords = r->desc.poolwords - r->entropy_count / 32;
            if (nwords > TMP_BUF_WORDS) nwords = TMP_BUF_WORDS;
            if (nwords > 0) {
                u32 tmp[TMP_BUF_WORDS];
                pool_extract(random_state, tmp, size_t(nwords) * 4, 0);
                pool_mix_words(r, tmp, nwords);
                credit_entropy_store(r, nwords * 32);
                memset(tmp, 0, sizeof tmp);
            }
        }
        // After more than 1024 bytes of output, primary data is mixed in even if the count looks
        // sufficient, and this time without credit.
        if (r->extract_count > 1024) {
            u32 tmp[TMP_BUF_WORDS];
            pool_extract(random_state, tmp, sizeof tmp, 0);
            pool_mix_words(r, tmp, TMP_BUF_WORDS);
            r->extract_count = 0;
            memset(tmp, 0, sizeof tmp);
        }
    }

    if (r->entropy_count / 8 >= int(nbytes)) r->entropy_count -= int(nbytes) * 8;
    else r->entropy_count = 0;
    if (r->entropy_count < random_write_wakeup_thresh) wake_up_interruptible(&random_write_wait);
    r->extract_count += int(nbytes);

    ssize_t ret = 0;
    u8* out = static_cast<u8*>(buf);
    while (nbytes) {
        // Limited to user reads, because schedule() gives up the CPU and kernel callers may not
        // allow that. A signal returns the bytes copied so far, or -ERESTARTSYS if there are none.
        if ((flags & EXTRACT_USER) && current->resched_needed) {
            if (current->signal_pending) {
                if (!ret) ret = -ERESTARTSYS;
                break;
            }
            schedule();
        }
        u32 digest[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
        // Hashes the pool in 16-word blocks and mixes one digest word back after each, so the next
        // round meets a changed pool. A 32-word pool feeds back words 0 and 2.
        for (int i = 0, k = 0; i < r->desc.poolwords; i += 16, k++) {
            sha1_compress(digest, &r->pool[i]);
            pool_mix_words(r, &digest[(2 * k) % 5], 1);
        }
        digest[0] ^= digest[3];
        digest[1] ^= digest[4];
        // Only the first half of word 2 leaves: the two halves folded into it.
        u32 x = digest[2];
        digest[2] = (((x >> 16) ^ (x & 0xffff)) << 16) | (x & 0xffff);
        size_t n = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
        if (flags & EXTRACT_USER) {
            unsigned long left = user_write_block(out, digest, n);
            // A copy that fails entirely returns -EFAULT even after earlier rounds succeeded; a
            // partial one counts its bytes and the loop goes on.
            if (left == n) {
                ret = -EFAULT;
                break;
            }
            n -= left;
        } else {
            memcpy(out, digest, n);
        }
        nbytes -= n;
        out += n;
        ret += ssize_t(n);
        event_timing_add(&extract_timing, unsigned(nbytes));
        memset(digest, 0, sizeof digest);
    }
    return ret;
}

extern "C" void get_random_bytes(void* buf, int nbytes) {
    if (nbytes <= 0) return;
    // Without any pool, buf is left as it was and only a message is printed.
    if (sec_random_state) pool_extract(sec_random_state, buf, size_t(nbytes), EXTRACT_SECONDARY);
    else if (random_state) pool_extract(random_state, buf, size_t(nbytes), 0);
    else printk("<5>get_random_bytes called before random driver initialization\n");
}

// Stirs in the time and up to 96 words of system names, so that pools differ between machines and
// boots. The values can be guessed, so no entropy is credited.
extern "C" void init_std_data(entropy_pool* r) {
    timeval tv;
    do_gettimeofday(&tv);
    u32 words[2] = {u32(tv.tv_sec), u32(tv.tv_usec)};
    pool_mix_words(r, words, 2);
    const u32* p = reinterpret_cast<const u32*>(&system_utsname);
    int nwords = int(sizeof(utsname) / 4);
    if (nwords > 96) nwords = 96;
    pool_mix_words(r, p, nwords);
}

extern "C" int change_poolsize(int poolsize) {
    if (poolsize < 0) return -EINVAL;
    // Bytes become words, rounded up to a multiple of 16: 500 gives 125, then 128, which is in the
    // table; 600 gives 150, then 160, which is not and is refused.
    int words = int(((unsigned(poolsize) + 3) / 4 + 15) & ~15u);
    if (random_state && words == random_state->desc.poolwords) return 0;
    if (!find_pool_description(words)) return -EINVAL;
    // Allocated before interrupts go off, since gfp_kernel may sleep.
    entropy_pool* fresh = create_entropy_pool(words);
    if (!fresh) return -ENOMEM;
    entropy_pool* old = random_state;
    {
        irq_save_guard guard;
        if (old) {
            pool_mix_words(fresh, old->pool, old->desc.poolwords);
            // The old credit is clamped to the new size: 4096 bits moved into 64 words become
            // 2048.
            credit_entropy_store(fresh, old->entropy_count);
        }
        random_max_thresh = words * 32;
        // A threshold above the new maximum could never be reached, and readers would not be
        // woken.
        if (random_read_wakeup_thresh > random_max_thresh) random_read_wakeup_thresh = random_max_thresh;
        if (random_write_wakeup_thresh > random_max_thresh) random_write_wakeup_thresh = random_max_thresh;
        random_state = fresh;
        // The batch task takes its pool from this field; left alone, it would mix into the pool
        // freed below.
        batch_tqueue.data = fresh;
    }
    free_entropy_pool(old);
    return 0;
}

extern "C" int __init random_boot_init() {
    random_state = create_entropy_pool(PRIMARY_POOL_BYTES / 4);
    // Failures here also return 0; callers notice them through the null pointers.
    if (!random_state) return 0;
    batch_queue = static_cast<batch_entry*>(kmalloc(BATCH_ENTRIES * sizeof(batch_entry), gfp_kernel));
    if (!batch_queue) return 0;
    batch_head = batch_tail = 0;
    batch_tqueue.routine = batch_entropy_process;
    batch_tqueue.data = random_state;
    sec_random_state = create_entropy_pool(SECONDARY_POOL_BYTES / 4);
    if (!sec_random_state) return 0;
    clear_entropy_pool(random_state);
    clear_entropy_pool(sec_random_state);
    init_std_data(random_state);
    random_max_thresh = random_state->desc.poolwords * 32;
    memset(irq_timing, 0, sizeof irq_timing);
    memset(blkdev_timing, 0, sizeof blkdev_timing);
    memset(&keyboard_timing, 0, sizeof keyboard_timing);
    memset(&mouse_timing, 0, sizeof mouse_timing);
    memset(&extract_timing, 0, sizeof extract_timing);
    // Must follow the memset, which would clear it. A reader controls the timing of its own reads,
    // so they earn no credit.
    extract_timing.dont_count_entropy = 1;
    return 0;
}

EXPORT_SYMBOL(add_keyboard_randomness);
EXPORT_SYMBOL(add_mouse_randomness);
EXPORT_SYMBOL(add_interrupt_randomness);
EXPORT_SYMBOL(add_blkdev_randomness);
EXPORT_SYMBOL(batch_entropy_store);
EXPORT_SYMBOL(get_random_bytes);
EXPORT_SYMBOL(generate_random_uuid);
