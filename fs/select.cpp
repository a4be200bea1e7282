// select and poll: each file's poll operation reports its ready events and, on the first
// pass, puts the caller on its wait queues through a table of page-sized entry blocks.
#include <tavek/poll.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/sched.h>
#include <tavek/time.h>
#include <tavek/file_table.h>
#include <tavek/personality.h>
#include <asm/uaccess.h>

// Both calls scan their descriptors in a loop: they ask the files for ready events, leave if
// something is ready, the time is up, a signal is pending or the table failed, and otherwise sleep
// and scan again. sys_select works on six bitmaps carved from one allocation, sys_poll on
// page-sized pieces of the caller's array. Both keep a poll_wait_table on their stack, which
// __pollwait fills while the first scan runs. poll_freewait has to empty it before the stack frame
// goes away, since the wait queues point into its blocks.
constexpr unsigned long STICKY_TIMEOUTS = 0x4000000;
// Hang-up and error count as readable because a read would not block then; error also counts as
// writable, hang-up does not.
constexpr unsigned POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr unsigned POLLEX_SET = POLLPRI;

// Blocks are linked newest first, and a fresh one is added when entry has run past the last slot
// of the current one. If that allocation fails the file is not queued, and pt_error tells the
// scanning loop not to sleep, as no wake-up from this file could arrive.
extern "C" void __pollwait(file* f, wait_queue_head* queue, poll_wait_table* p) {
    poll_table_page* table = p->pt_pages;
    if (!table || table->entry >= table->entries + POLL_TABLE_ENTRIES_PER_PAGE) {
        auto* fresh = reinterpret_cast<poll_table_page*>(__get_free_page(gfp_kernel));
        if (!fresh) {
            p->pt_error = -ENOMEM;
            set_current_state(TASK_RUNNING);
            return;
        }
        fresh->entry = fresh->entries;
        fresh->next = table;
        p->pt_pages = fresh;
        table = fresh;
    }
    // The entry is complete before add_wait_queue, since a wake-up may use it at once. The file
    // reference lasts until poll_freewait, so closing the descriptor during the sleep does not
    // pull the queue away.
    poll_table_entry* entry = table->entry++;
    file_take_ref(f);
    entry->filp = f;
    entry->wait_address = queue;
    init_waitqueue_entry(&entry->wait, current);
    add_wait_queue(queue, &entry->wait);
}

extern "C" void poll_freewait(poll_wait_table* p) {
    poll_table_page* page = p->pt_pages;
    while (page) {
        // entry points one past the last used slot, so the walk runs backwards. The queue is left
        // before fput, which may drop the last reference to the file that owns it.
        for (poll_table_entry* entry = page->entry; entry > page->entries;) {
            entry--;
            remove_wait_queue(entry->wait_address, &entry->wait);
            fput(entry->filp);
        }
        poll_table_page* old = page;
        page = page->next;
        free_page(reinterpret_cast<unsigned long>(old));
    }
    p->pt_pages = nullptr;
}

namespace {

// Descriptor 37 is bit 5 of word 1: 37 >> 5 is 1 and 37 & 31 is 5.
bool fd_bit(const u32* set, int fd) { return (set[fd >> 5] >> (fd & 31)) & 1; }
void fd_set_bit(u32* set, int fd) { set[fd >> 5] |= 1u << (fd & 31); }

struct fd_sets {
    u32 *in, *out, *ex, *res_in, *res_out, *res_ex;
};

// Returns the highest requested descriptor plus one, 0 when no bit is set, or -EBADF when a
// requested one is not open. The first nonempty word from the top gives the maximum; lower words
// are still visited for the open check.
int max_select_fd(int n, const fd_sets& fds) {
    files_struct* files = current->files;
    int words = (n + 31) / 32;
    int max = -1;
    for (int w = words - 1; w >= 0; --w) {
        u32 set = fds.in[w] | fds.out[w] | fds.ex[w];
        // Bits from n upwards are not part of the request: with n = 40 the second word keeps its
        // low 8 bits.
        if (w == words - 1 && (n & 31)) set &= (1u << (n & 31)) - 1;
        if (!set) continue;
        u32 open = files->open_fds[w];
        if (set & ~open) return -EBADF;
        if (max < 0) max = w * 32 + 31 - __builtin_clz(set);
    }
    return max + 1;
}

int do_select(int n, fd_sets& fds, long* timeout) {
    int retval = max_select_fd(n, fds);
    if (retval < 0) return retval;
    n = retval;

    poll_wait_table table;
    poll_initwait(&table);
    // A zero timeout scans once and never sleeps, so no queue is joined.
    poll_wait_table* wait = *timeout ? &table : nullptr;
    long remaining = *timeout;
    retval = 0;
    for (;;) {
        // Set before the files are asked: a wake-up between the scan and schedule_timeout then
        // makes the task runnable again, and the event is not slept through.
        set_current_state(TASK_INTERRUPTIBLE);
        for (int i = 0; i < n; ++i) {
            bool want_in = fd_bit(fds.in, i), want_out = fd_bit(fds.out, i),
                 want_ex = fd_bit(fds.ex, i);
            if (!want_in && !want_out && !want_ex) continue;
            // A descriptor closed since max_select_fd ran keeps POLLNVAL, which is in none of the
            // three sets, so it is passed over.
            unsigned mask = POLLNVAL;
            if (file_ref ref{unsigned(i)}; file* f = ref.f) {
                mask = DEFAULT_POLLMASK;
                if (f->f_ops && f->f_ops->poll) mask = f->f_ops->poll(f, wait);
            }
            if ((mask & POLLIN_SET) && want_in) {
                fd_set_bit(fds.res_in, i);
                // The result counts bits, not descriptors: one that is both readable and writable
                // adds 2. With something ready the call will not sleep, so the remaining files are
                // asked without queueing.
                retval++;
                wait = nullptr;
            }
            if ((mask & POLLOUT_SET) && want_out) {
                fd_set_bit(fds.res_out, i);
                retval++;
                wait = nullptr;
            }
            if ((mask & POLLEX_SET) && want_ex) {
                fd_set_bit(fds.res_ex, i);
                retval++;
                wait = nullptr;
            }
        }
        // The entries from the first pass stay queued across sleeps; passing the table again would
        // add duplicates.
        wait = nullptr;
        // When the sleep uses up the time, remaining becomes 0 and one more scan runs before this
        // test ends the loop.
        if (retval || !remaining || current->signal_pending) break;
        if (table.pt_error) {
            retval = table.pt_error;
            break;
        }
        remaining = schedule_timeout(remaining);
    }
    set_current_state(TASK_RUNNING);
    poll_freewait(&table);
    *timeout = remaining;
    return retval;
}

struct user_timeval {
    long tv_sec;
    long tv_usec;
};

}

extern "C" long sys_select(int n, u32* inp, u32* outp, u32* exp, void* tvp) {
    long timeout = MAX_SCHEDULE_TIMEOUT;
    auto* utv = static_cast<user_timeval*>(tvp);
    if (utv) {
        user_timeval tv;
        if (user_read_block(&tv, utv, sizeof tv)) return -EFAULT;
        if (tv.tv_sec < 0 || tv.tv_usec < 0) return -EINVAL;
        // A tick is 10000 microseconds and a part of one rounds up: 15000 gives 24999 / 10000 = 2.
        // Larger second counts keep the maximum set above.
        if (tv.tv_sec < 21474835) {
            // Microseconds beyond one second are counted as they stand, as a caller wrote them.
            unsigned long usec_ticks = ((unsigned long)tv.tv_usec + 9999) / 10000;
            unsigned long total = usec_ticks + (unsigned long)tv.tv_sec * HZ;
            timeout = total > (unsigned long)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT : long(total);
        }
    }
    if (n < 0) return -EINVAL;
    // A task without a descriptor table has no descriptors to wait on.
    int max_fdset = current->files ? current->files->max_fdset : 0;
    if (n > max_fdset) n = max_fdset;

    // Sets travel in whole 32-bit words: n = 33 moves 8 bytes for each set.
    size_t size = size_t((n + 31) / 32) * 4;
    long ret = -ENOMEM;
    u32* bits = static_cast<u32*>(kmalloc(6 * size ? 6 * size : 4, gfp_kernel));
    if (!bits) return ret;
    fd_sets fds;
    size_t words = size / 4;
    fds.in = bits;
    fds.out = bits + words;
    fds.ex = bits + 2 * words;
    fds.res_in = bits + 3 * words;
    fds.res_out = bits + 4 * words;
    fds.res_ex = bits + 5 * words;
    // Sets the caller left null must read as empty, and do_select just ORs bits into the result
    // sets.
    memset(bits, 0, 6 * size);
    ret = -EFAULT;
    if ((inp && user_read_block(fds.in, inp, size)) ||
        (outp && user_read_block(fds.out, outp, size)) ||
        (exp && user_read_block(fds.ex, exp, size)))
        goto out;

    ret = do_select(n, fds, &timeout);

    if (utv && !(current->personality & STICKY_TIMEOUTS)) {
        user_timeval tv = {timeout / HZ, (timeout % HZ) * (1000000 / HZ)};
        // The time left is a courtesy; the call's result stands either way.
        (void)user_write_block(utv, &tv, sizeof tv);
    }
    // After an error or an interrupted wait the caller's sets keep their input bits.
    if (ret < 0) goto out;
    if (!ret) {
        ret = -ERESTART_NO_HANDLER;
        if (current->signal_pending) goto out;
        ret = 0;
    }
    // The sets were read from these places: only a racing unmap makes the write-back fault.
    if (inp) (void)user_write_block(inp, fds.res_in, size);
    if (outp) (void)user_write_block(outp, fds.res_out, size);
    if (exp) (void)user_write_block(exp, fds.res_ex, size);
out:
    kfree(bits);
    return ret;
}

namespace {

constexpr unsigned POLLFD_PER_PAGE = 4096 / sizeof(pollfd);

// Stores revents and returns 1 if it is nonzero. A negative descriptor gives 0 and is not counted;
// one that is not open gives POLLNVAL whatever was asked. POLLERR and POLLHUP pass the filter
// unrequested.
int do_pollfd(pollfd* fdp, poll_wait_table** wait) {
    int fd = fdp->fd;
    unsigned mask = 0;
    if (fd >= 0) {
        mask = POLLNVAL;
        if (file_ref ref{unsigned(fd)}; file* f = ref.f) {
            mask = DEFAULT_POLLMASK;
            if (f->f_ops && f->f_ops->poll) mask = f->f_ops->poll(f, *wait);
            mask &= unsigned(u16(fdp->events)) | POLLERR | POLLHUP;
        }
        if (mask) *wait = nullptr;
    }
    fdp->revents = s16(mask);
    return mask ? 1 : 0;
}

}

// Rounds up to 10 ms ticks and adds one, because the current tick has already partly passed: 15
// gives 24 / 10 + 1 = 3. Zero means no wait, a negative value the maximum.
extern "C" long poll_timeout_ticks(long timeout_msecs) {
    if (timeout_msecs == 0) return 0;
    // Every positive wait stays finite: the longest one still fits the tick count.
    if (timeout_msecs > 0) return long((u64(timeout_msecs) + 9) / 10 + 1);
    return MAX_SCHEDULE_TIMEOUT;
}

extern "C" long sys_poll(pollfd* ufds, unsigned nfds, long timeout_msecs) {
    if (nfds > 1048576 || nfds > current->limits[RLIMIT_NOFILE].rlim_cur) return -EINVAL;
    long timeout = poll_timeout_ticks(timeout_msecs);

    unsigned npages = (nfds + POLLFD_PER_PAGE - 1) / POLLFD_PER_PAGE;
    pollfd** pages = nullptr;
    long err = -ENOMEM;
    unsigned got = 0;
    if (npages) {
        pages = static_cast<pollfd**>(kmalloc(npages * sizeof(pollfd*), gfp_kernel));
        if (!pages) return -ENOMEM;
        for (; got < npages; ++got) {
            pages[got] = reinterpret_cast<pollfd*>(__get_free_page(gfp_kernel));
            if (!pages[got]) goto out_pages;
        }
    }

    err = -EFAULT;
    for (unsigned i = 0; i < npages; ++i) {
        // The last page may be partly used: with 512 entries to a page, 1000 entries take two
        // pages and the second holds 488.
        unsigned n = i + 1 < npages ? POLLFD_PER_PAGE : nfds - i * POLLFD_PER_PAGE;
        if (user_read_block(pages[i], ufds + i * POLLFD_PER_PAGE, n * sizeof(pollfd)))
            goto out_pages;
    }

    {
        poll_wait_table table;
        poll_initwait(&table);
        poll_wait_table* wait = timeout ? &table : nullptr;
        int count = 0;
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            for (unsigned i = 0; i < nfds; ++i)
                count += do_pollfd(&pages[i / POLLFD_PER_PAGE][i % POLLFD_PER_PAGE], &wait);
            wait = nullptr;
            if (count || !timeout || current->signal_pending) break;
            if (table.pt_error) {
                // A negative count skips the write-back below, so the caller's revents stay
                // untouched.
                count = table.pt_error;
                break;
            }
            timeout = schedule_timeout(timeout);
        }
        set_current_state(TASK_RUNNING);
        err = count;
        if (err >= 0) {
            for (unsigned i = 0; i < nfds; ++i)
                // Read from here before: only a racing unmap makes this fault.
                (void)user_write_value(pages[i / POLLFD_PER_PAGE][i % POLLFD_PER_PAGE].revents,
                                       &ufds[i].revents);
            // Ready events win over a signal; -EINTR is returned just when nothing was found.
            if (!err && current->signal_pending) err = -EINTR;
        }
        poll_freewait(&table);
    }

out_pages:
    // got counts the pages really obtained, so a failure halfway through the allocation frees no
    // unset slot.
    for (unsigned i = 0; i < got; ++i) free_page(reinterpret_cast<unsigned long>(pages[i]));
    kfree(pages);
    return err;
}
