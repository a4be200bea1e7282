// The IPC multiplexer of slot 117: one system call for the eleven operations of the three
// kinds, with the layout version in the high half of the call number.
#include <tavek/ipc.h>
#include <tavek/msg.h>
#include <tavek/sem.h>
#include <tavek/shm.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {
// User programs pass these numbers, so they cannot be renumbered. Each kind has its own range:
// semaphores from 1, messages from 11, shared memory from 21.
enum : int {
    SEMOP = 1,
    SEMGET = 2,
    SEMCTL = 3,
    MSGSND = 11,
    MSGRCV = 12,
    MSGGET = 13,
    MSGCTL = 14,
    SHMAT = 21,
    SHMDT = 22,
    SHMGET = 23,
    SHMCTL = 24,
};
// Mirrors the two words a version 0 MSGRCV caller lays out in its memory, with the message pointer
// as a 32-bit value; the size check below guards that layout.
struct msgrcv_record {
    u32 message;
    s32 type;
};
static_assert(sizeof(msgrcv_record) == 8);
}  // namespace

extern "C" long sys_ipc(long call, long first, long second, long third, long ptr, long fifth,
                        exception_frame*) {
    // A call of 0x1000c splits into version 1 and operation 12, MSGRCV.
    int version = int(u32(call) >> 16);
    call &= 0xffff;
    void* p = reinterpret_cast<void*>(ptr);
    switch (call) {
    case SEMOP: return sys_semop(first, p, second);
    case SEMGET: return sys_semget(first, second, third);
    case SEMCTL: {
        // Here ptr is the address of the semctl argument, not the argument itself, so it must be
        // readable for every semctl command.
        if (!p) return -EINVAL;
        u32 word;
        if (user_read_value(word, static_cast<const u32*>(p))) return -EFAULT;
        return sys_semctl(first, second, third, &word);
    }
    case MSGSND: return sys_msgsnd(first, p, second, third);
    case MSGRCV:
        // Version 0 has ptr lead to a record holding both buffer and type; other versions pass the
        // buffer in ptr and the type in fifth.
        if (version == 0) {
            if (!p) return -EINVAL;
            msgrcv_record r;
            if (user_read_block(&r, p, sizeof r)) return -EFAULT;
            return sys_msgrcv(first, reinterpret_cast<void*>(r.message), second, r.type, third);
        }
        return sys_msgrcv(first, p, second, fifth, third);
    case MSGGET: return sys_msgget(first, second);
    case MSGCTL: return sys_msgctl(first, second, p);
    case SHMAT: {
        // Version 1 hands third on as the result pointer without a user-range check, hence the
        // demand for a zero address_limit.
        if (version == 1) {
            if (current->thread.address_limit != 0) return -EINVAL;
            return sys_shmat(first, p, second, reinterpret_cast<unsigned long*>(third));
        }
        auto out = reinterpret_cast<u32*>(third);
        // Testing the result pointer before attaching refuses a bad one while there is still no
        // mapping.
        if (!user_range_ok(out, 4)) return -EFAULT;
        unsigned long address = 0;
        long r = sys_shmat(first, p, second, &address);
        if (r) return r;
        if (user_write_value(u32(address), out)) return -EFAULT;
        return 0;
    }
    case SHMDT: return sys_shmdt(p);
    case SHMGET: return sys_shmget(first, second, third);
    case SHMCTL: return sys_shmctl(first, second, p);
    default: return -EINVAL;
    }
}
