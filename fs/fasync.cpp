// Asynchronous I/O signals: the owner lists drivers keep, and the signal sent to a file's
// owner, a task or a whole process group, when the file becomes ready.
#include <tavek/fasync.h>
#include <tavek/file_table.h>
#include <tavek/slab.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/export.h>
#include <asm/system.h>

namespace {

// Turns one readiness event into signals. fasync_helper adds or drops a list entry with interrupts
// masked; __kill_fasync hands each entry that has an owner to send_sigio, which picks the tasks,
// and send_sigio_to_task then checks permission and chooses the signal. fasync_cache_init must run
// before the first entry is added, since entries come from this cache.
constinit kmem_cache* fasync_cache = nullptr;

// The poll bands reported for the reasons POLL_IN to POLL_HUP.
constexpr int reason_bands[6] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};

void send_sigio_to_task(task_struct* p, const file_owner* owner, int fd, int reason) {
    // Unless the owner's euid is 0, its euid or uid must equal the task's uid or suid; otherwise
    // the signal is silently dropped.
    if (owner->fo_euid != 0 && owner->fo_euid != p->uid && owner->fo_euid != p->suid &&
        owner->fo_uid != p->uid && owner->fo_uid != p->suid)
        return;
    if (!owner->fo_signum) {
        send_sig(SIGIO, p, 1);
        return;
    }
    if ((reason & 0xffff0000) != 0x20000) BUG();
    siginfo info{};
    info.signo = owner->fo_signum;
    info.error = 0;
    info.code = reason;
    // Reason 0x20001 gives index 0 and band 0x41. A low half of 0 wraps to a huge unsigned index,
    // so it gets -1 just as 0x20007 (index 6) does.
    unsigned index = unsigned(reason & 0xffff) - 1;
    info.pad[0] = index < 6 ? reason_bands[index] : -1;  // band
    info.pad[1] = fd;
    // If the chosen signal cannot be delivered with its details, a plain SIGIO still wakes the
    // owner.
    if (send_sig_info(owner->fo_signum, &info, p)) send_sig(SIGIO, p, 1);
}

}  // namespace

extern "C" {

// Returns 1 if the list changed, 0 if it did not (f already listed, or not there to remove), or
// -ENOMEM, which only adding can give.
int fasync_helper(int fd, file* f, int on, fasync_struct** list) {
    fasync_struct* fresh = nullptr;
    if (on) {
        // Allocated before interrupts are masked, because a gfp_kernel allocation may sleep. If f
        // is already listed, only its fd is updated and this spare is freed at the end.
        fresh = static_cast<fasync_struct*>(kmem_cache_alloc(fasync_cache, gfp_kernel));
        if (!fresh) return -ENOMEM;
    }
    int result = 0;
    {
        irq_save_guard masked;
        for (fasync_struct** link = list; *link; link = &(*link)->fa_next) {
            fasync_struct* entry = *link;
            if (entry->fa_file != f) continue;
            if (on) {
                entry->fa_fd = fd;
            } else {
                *link = entry->fa_next;
                fresh = entry;  // freed below, outside the masked section
                result = 1;
            }
            goto done;
        }
        if (on) {
            fresh->magic = FASYNC_MAGIC;
            fresh->fa_file = f;
            fresh->fa_fd = fd;
            fresh->fa_next = *list;
            *list = fresh;
            fresh = nullptr;
            result = 1;
        }
    done:;
    }
    if (fresh) kmem_cache_free(fasync_cache, fresh);
    return result;
}

void __kill_fasync(fasync_struct* entry, int sig, int band) {
    for (; entry; entry = entry->fa_next) {
        if (entry->magic != FASYNC_MAGIC) {
            printk("<3>kill_fasync: bad magic number in fasync_struct!\n");
            return;
        }
        file_owner* owner = &entry->fa_file->f_owner;
        // An owner that chose no signal would get SIGIO from send_sigio, so urgent data is not
        // reported to it here.
        if (owner->fo_pid && !(sig == SIGURG && owner->fo_signum == 0))
            send_sigio(owner, entry->fa_fd, band);
    }
}

void kill_fasync(fasync_struct** list, int sig, int band) {
    if (*list) __kill_fasync(*list, sig, band);
}

void send_sigio(file_owner* owner, int fd, int band) {
    int pid = owner->fo_pid;
    if (!pid) return;
    if (pid > 0) {
        if (task_struct* p = pid_task_lookup(pid)) {
            send_sigio_to_task(p, owner, fd, band);
            return;
        }
    }
    // Reached for a group, where -42 selects each task whose process_group is 42, and for a
    // positive pid that the lookup did not find.
    for_each_task(p) {
        if (pid > 0 ? p->pid == pid : p->process_group == -pid)
            send_sigio_to_task(p, owner, fd, band);
    }
}

int __init fasync_cache_init() {
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, 0, nullptr,
                                     nullptr);
    if (!fasync_cache) panic("cannot create fasync slab cache");
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(fasync_helper);
EXPORT_SYMBOL(kill_fasync);
EXPORT_SYMBOL(send_sigio);
