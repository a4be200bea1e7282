/* The stat calls that take a slot rather than an identifier (MSG_STAT, SHM_STAT): the highest
   slot in use answers its object's identifier, the slot one past it and a negative one are
   refused, and an identifier given to IPC_STAT after its object went is refused too. */
#include <errno.h>
#include <sys/syscall.h>
#include <tavektest.h>
#include <unistd.h>

enum { MSGGET = 13, MSGCTL = 14, SHMGET = 23, SHMCTL = 24 };
enum { IPC_RMID = 0, IPC_STAT = 2, IPC_64 = 0x100, IPC_CREAT = 01000 };
enum { MSG_STAT = 11, MSG_INFO = 12, SHM_STAT = 13, SHM_INFO = 14 };
enum { SLOTS = 32768 };

static long ipc(int call, long a, long b, long c, void* ptr) {
    long r = syscall(SYS_ipc, call, a, b, c, ptr, 0);
    return r < 0 ? -errno : r;
}

static long record[64];

struct kind {
    const char* name;
    int ctl, stat, info;
};

static void check_slots(const struct kind* k, long id) {
    long last = ipc(k->ctl, 0, k->info, 0, record);
    CHECK(k->name, last >= id % SLOTS);
    long at_last = ipc(k->ctl, last, k->stat | IPC_64, 0, record);
    CHECK(k->name, at_last >= 0 && at_last % SLOTS == last);
    CHECK_INT(k->name, ipc(k->ctl, last + 1, k->stat | IPC_64, 0, record), -EINVAL);
    CHECK_INT(k->name, ipc(k->ctl, -1, k->stat | IPC_64, 0, record), -EINVAL);
    CHECK_INT(k->name, ipc(k->ctl, id % SLOTS, k->stat | IPC_64, 0, record), id);
    CHECK_INT(k->name, ipc(k->ctl, id, IPC_STAT | IPC_64, 0, record), 0);
}

int main(void) {
    static const struct kind queue = {"message queue", MSGCTL, MSG_STAT, MSG_INFO};
    static const struct kind segment = {"shared segment", SHMCTL, SHM_STAT, SHM_INFO};

    long q = ipc(MSGGET, 0, IPC_CREAT | 0600, 0, 0);
    CHECK("msgget", q >= 0);
    long s = ipc(SHMGET, 0, 4096, IPC_CREAT | 0600, 0);
    CHECK("shmget", s >= 0);
    if (q >= 0) check_slots(&queue, q);
    if (s >= 0) check_slots(&segment, s);

    if (q >= 0) {
        CHECK_INT("msgctl remove", ipc(MSGCTL, q, IPC_RMID, 0, 0), 0);
        CHECK_INT("removed queue", ipc(MSGCTL, q, IPC_STAT | IPC_64, 0, record), -EINVAL);
    }
    if (s >= 0) {
        CHECK_INT("shmctl remove", ipc(SHMCTL, s, IPC_RMID, 0, 0), 0);
        CHECK_INT("removed segment", ipc(SHMCTL, s, IPC_STAT | IPC_64, 0, record), -EINVAL);
    }
    return tt_done();
}
