// The random and urandom devices, their ioctls, UUIDs and the "random" sysctl directory.
#include "random_internal.h"
#include <tavek/memdev.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/capability.h>
#include <tavek/sysctl.h>
#include <tavek/poll.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <asm/uaccess.h>
#include <asm/system.h>

namespace {

// Serves reads, writes, polls and ioctls on the two devices from the shared pools, and exposes
// pool size, thresholds and UUIDs through sysctl. Both devices draw from the secondary pool, but
// random_dev_read first waits until the primary is credited with at least 8 bits, while
// urandom_dev_read does not wait for entropy. Writes stir data into the primary without credit;
// credit comes through the privileged ioctls. Where a pool that a call needs is null, reads,
// writes and ioctls answer -EIO.
enum : unsigned {
    RND_GET_COUNT = 0x40045200,
    RND_ADD_COUNT = 0x80045201,
    RND_GET_POOL = 0x40085202,
    RND_ADD_ENTROPY = 0x80085203,
    RND_ZAP_COUNT = 0x20005204,
    RND_CLEAR_POOL = 0x20005206,
};

inode* file_inode(file* f) { return f->f_dentry ? f->f_dentry->d_inode : nullptr; }

ssize_t random_dev_read(file* f, char* buf, size_t nbytes, loff_t*) {
    if (!nbytes) return 0;
    if (!random_state || !sec_random_state) return -EIO;
    ssize_t retval = 0;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&random_read_wait, &wait);
    for (;;) {
        // The state is set before the entropy test: a wake-up arriving between the test and
        // schedule() then makes the task runnable again instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        size_t n = nbytes;
        // 340 bytes is TMP_BUF_WORDS words, the most pool_extract moves from primary to secondary
        // in one refill. With 100 bits credited, n becomes 100 / 8 = 12 bytes, so a read can be
        // short.
        if (n > 340) n = 340;
        if (n > size_t(random_state->entropy_count / 8)) n = size_t(random_state->entropy_count / 8);
        if (n == 0) {
            if (f->f_flags & O_NONBLOCK) {
                retval = -EAGAIN;
                break;
            }
            if (current->signal_pending) {
                retval = -ERESTARTSYS;
                break;
            }
            schedule();
            continue;
        }
        retval = pool_extract(sec_random_state, buf, n, EXTRACT_USER | EXTRACT_SECONDARY);
        break;
    }
    // Every way out of the loop passes here, since the queue entry lives on this stack and must be
    // unlinked before return.
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&random_read_wait, &wait);
    if (retval > 0 && file_inode(f)) file_inode(f)->i_atime = xtime.tv_sec;
    return retval;
}

ssize_t urandom_dev_read(file*, char* buf, size_t nbytes, loff_t*) {
    if (!sec_random_state) return -EIO;
    return pool_extract(sec_random_state, buf, nbytes, EXTRACT_USER | EXTRACT_SECONDARY);
}

ssize_t random_dev_write(file* f, const char* buffer, size_t count, loff_t*) {
    if (!random_state) return -EIO;
    ssize_t ret = 0;
    const char* p = buffer;
    while (count > 0) {
        // Zeroed afresh in each round, so that a last partial word is padded with zeros: 5 bytes
        // are mixed as 2 words.
        u32 buf[16] = {};
        size_t bytes = count < sizeof buf ? count : sizeof buf;
        size_t done = bytes - user_read_block(buf, p, bytes);
        if (!done) {
            if (!ret) ret = -EFAULT;
            break;
        }
        count -= done;
        p += done;
        ret += ssize_t(done);
        pool_mix_words(random_state, buf, int((done + 3) / 4));
        // A partly failed copy still mixes what arrived and ends the loop; -EFAULT is returned
        // only if nothing was taken at all.
        if (done < bytes) break;
    }
    if (p != buffer && file_inode(f)) file_inode(f)->i_mtime = xtime.tv_sec;
    return ret;
}

unsigned random_dev_poll(file* f, poll_wait_table* wait) {
    poll_wait(f, &random_read_wait, wait);
    poll_wait(f, &random_write_wait, wait);
    unsigned mask = 0;
    if (!random_state) return mask;
    // The two tests are independent: with thresholds of 8 and 128, a count of 50 reports both
    // readable and writable.
    if (random_state->entropy_count >= random_read_wakeup_thresh) mask |= POLLIN | POLLRDNORM;
    if (random_state->entropy_count < random_write_wakeup_thresh) mask |= POLLOUT | POLLWRNORM;
    return mask;
}

// A negative credit is allowed, because credit_entropy_store clamps the sum between 0 and the
// pool's size in bits.
void credit_and_wake(int bits) {
    credit_entropy_store(random_state, bits);
    if (random_state->entropy_count >= random_read_wakeup_thresh)
        wake_up_interruptible(&random_read_wait);
}

int random_dev_ioctl(inode*, file* f, unsigned cmd, unsigned long arg) {
    if (!random_state) return -EIO;
    int* p = reinterpret_cast<int*>(arg);
    int ent_count, size;
    switch (cmd) {
    case RND_GET_COUNT:
        return user_write_value(random_state->entropy_count, p) ? -EFAULT : 0;
    case RND_ADD_COUNT:
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        if (user_read_value(ent_count, p)) return -EFAULT;
        credit_and_wake(ent_count);
        return 0;
    // The argument is an int array: entropy count out, then room in words in and pool size out,
    // then the data. For a 128-word pool, a size of 32 copies 128 bytes but still reports 128
    // words.
    case RND_GET_POOL: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        if (user_write_value(random_state->entropy_count, p)) return -EFAULT;
        if (user_read_value(size, p + 1)) return -EFAULT;
        if (size < 0) return -EINVAL;
        int words = random_state->desc.poolwords;
        if (user_write_value(words, p + 1)) return -EFAULT;
        if (size > words) size = words;
        if (user_write_block(p + 2, random_state->pool, size_t(size) * 4)) return -EFAULT;
        return 0;
    }
    case RND_ADD_ENTROPY: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        if (user_read_value(ent_count, p)) return -EFAULT;
        if (ent_count < 0) return -EINVAL;
        if (user_read_value(size, p + 1)) return -EFAULT;
        if (size < 0) return -EINVAL;
        // The argument holds the bit count, the byte count and then the data. Mixing comes before
        // the credit, so woken readers find the data already in the pool.
        ssize_t r = random_dev_write(f, reinterpret_cast<const char*>(p + 2), size_t(size), &f->f_pos);
        if (r < 0) return int(r);
        credit_and_wake(ent_count);
        return 0;
    }
    case RND_ZAP_COUNT:
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        random_state->entropy_count = 0;
        return 0;
    case RND_CLEAR_POOL:
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        // Clearing leaves the pool all zeros, so init_std_data stirs the time and system names in
        // again; the credit stays 0.
        clear_entropy_pool(random_state);
        init_std_data(random_state);
        return 0;
    default: return -EINVAL;
    }
}

// Sysctl: the pool size, the thresholds and the two UUIDs.
int sysctl_poolsize;
// 8 bits is one byte, the least random_dev_read can return; with a lower threshold, poll could
// report data while a read still waits.
int min_read_thresh = 8, min_write_thresh = 0;
// These are variables because the sysctl table points at them and a pool resize moves the limits.
int max_read_thresh = PRIMARY_POOL_BYTES * 8, max_write_thresh = PRIMARY_POOL_BYTES * 8;
int entropy_avail_shadow;
u8 boot_id[16];

int proc_do_poolsize(sysctl_entry* table, int write, file* filp, void* buffer, size_t* lenp) {
    // Loaded from the live pool on each call, so a read shows the current size in bytes, 512 for
    // 128 words, and a write of that same size does nothing.
    sysctl_poolsize = random_state ? random_state->desc.poolwords * 4 : 0;
    int ret = proc_dointvec(table, write, filp, buffer, lenp);
    if (ret || !write) return ret;
    if (random_state && sysctl_poolsize == random_state->desc.poolwords * 4) return 0;
    ret = change_poolsize(sysctl_poolsize);
    // The limits follow only a successful resize. After a refused one the shadow keeps the
    // rejected number until the next call reloads it.
    if (!ret) max_read_thresh = max_write_thresh = random_max_thresh;
    return ret;
}

int proc_do_entropy(sysctl_entry* table, int write, file* filp, void* buffer, size_t* lenp) {
    // The table needs a fixed address, and the pool that holds the real count can be replaced by
    // change_poolsize.
    entropy_avail_shadow = random_state ? random_state->entropy_count : 0;
    return proc_dointvec(table, write, filp, buffer, lenp);
}

void uuid_text(const u8* u, char* buf) {
    sprintf(buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
            u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
            u[14], u[15]);
}

u8* uuid_for(sysctl_entry* table, u8* fresh) {
    if (table->data == boot_id) {
        // Byte 8 of a generated UUID has its top bit set, so zero there means boot_id has not been
        // made yet. Later calls return the same bytes.
        if (!boot_id[8]) generate_random_uuid(boot_id);
        return boot_id;
    }
    generate_random_uuid(fresh);
    return fresh;
}

int proc_do_uuid(sysctl_entry* table, int write, file* filp, void* buffer, size_t* lenp) {
    u8 fresh[16];
    char text[64];
    uuid_text(uuid_for(table, fresh), text);
    // A private copy of the entry points proc_dostring at the text and leaves the shared table
    // untouched. The text takes 36 characters and a NUL.
    sysctl_entry fake = *table;
    fake.data = text;
    fake.max_length = sizeof text;
    return proc_dostring(&fake, write, filp, buffer, lenp);
}

int uuid_strategy(sysctl_entry* table, int*, int, void* oldval, size_t* oldlenp, void*, size_t,
                  void**) {
    if (!oldval || !oldlenp) return 1;
    u8 fresh[16];
    u8* uuid = uuid_for(table, fresh);
    size_t len;
    if (user_read_value(len, oldlenp)) return -EFAULT;
    if (len) {
        // This path hands out the raw bytes, not the text, cut to 16, and writes back the length
        // copied.
        if (len > 16) len = 16;
        if (user_write_block(oldval, uuid, len) || user_write_value(len, oldlenp)) return -EFAULT;
    }
    return 1;
}

int poolsize_strategy(sysctl_entry* table, int*, int, void*, size_t*, void* newval, size_t newlen,
                      void**) {
    if (!newval || !newlen) return 0;
    // The value must be exactly one int, a size in bytes as in the text interface; change_poolsize
    // rounds it and may still refuse it.
    if (newlen != sizeof(int)) return -EINVAL;
    int len;
    if (user_read_value(len, static_cast<int*>(newval))) return -EFAULT;
    (void)table;
    int ret = change_poolsize(len);
    if (!ret) max_read_thresh = max_write_thresh = random_max_thresh;
    return ret ? ret : 1;
}

}

extern "C" void generate_random_uuid(unsigned char uuid_out[16]) {
    get_random_bytes(uuid_out, 16);
    // Sets version 4 in the high nibble of byte 6 and the variant bits 10 at the top of byte 8:
    // 0xff becomes 0x4f and 0xbf. uuid_for relies on the second being nonzero.
    uuid_out[6] = (uuid_out[6] & 0x0f) | 0x40;
    uuid_out[8] = (uuid_out[8] & 0x3f) | 0x80;
}

extern "C" constinit const file_operations random_fops = {
    .read = random_dev_read,
    .write = random_dev_write,
    .poll = random_dev_poll,
    .ioctl = random_dev_ioctl,
};

// Differs from random_fops only in its read and in having no poll; writes and ioctls reach the
// same primary pool.
extern "C" constinit const file_operations urandom_fops = {
    .read = urandom_dev_read,
    .write = random_dev_write,
    .ioctl = random_dev_ioctl,
};

// The empty last row ends the table. Row 6 has null data, which makes uuid_for create a new UUID
// on each access, while row 5 passes boot_id and gets the kept one.
extern "C" constinit sysctl_entry random_sysctl_table[] = {
    {1, "poolsize", &sysctl_poolsize, sizeof(int), 0644, nullptr, proc_do_poolsize,
     poolsize_strategy, nullptr, nullptr, nullptr},
    {2, "entropy_avail", &entropy_avail_shadow, sizeof(int), 0444, nullptr, proc_do_entropy,
     nullptr, nullptr, nullptr, nullptr},
    {3, "read_wakeup_threshold", &random_read_wakeup_thresh, sizeof(int), 0644, nullptr,
     proc_dointvec_minmax, sysctl_intvec, nullptr, &min_read_thresh, &max_read_thresh},
    {4, "write_wakeup_threshold", &random_write_wakeup_thresh, sizeof(int), 0644, nullptr,
     proc_dointvec_minmax, sysctl_intvec, nullptr, &min_write_thresh, &max_write_thresh},
    {5, "boot_id", boot_id, 16, 0444, nullptr, proc_do_uuid, uuid_strategy, nullptr, nullptr,
     nullptr},
    {6, "uuid", nullptr, 16, 0444, nullptr, proc_do_uuid, uuid_strategy, nullptr, nullptr,
     nullptr},
    {},
};
