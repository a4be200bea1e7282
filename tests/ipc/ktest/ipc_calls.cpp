// The multiplexer of the IPC slot and the /proc/sysvipc texts.
#include "tests/ipc/ktest/ipc_fixture.h"
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <asm/syscall.h>

namespace {
long ipc(long call, long first, long second, long third, const void* ptr, long fifth = 0) {
    return sys_ipc(call, first, second, third, long(ptr), fifth, nullptr);
}
}  // namespace

KTEST(ipc, multiplexer_calls) {
    ipc_caller caller;
    KT_EXPECT(sys_call_table[NR_ipc] == sys_ipc);
    KT_EXPECT_EQ(ipc(4, 0, 0, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(ipc(25, 0, 0, 0, nullptr), -EINVAL);
    long id = ipc(13, IPC_PRIVATE, 0600, 0, nullptr);
    KT_EXPECT(id >= 0);
    msg_buffer<8> m{3, {'a', 'b'}};
    KT_EXPECT_EQ(ipc(11, id, 2, IPC_NOWAIT, &m), 0);
    m.type = 5;
    KT_EXPECT_EQ(ipc(11, id, 2, IPC_NOWAIT, &m), 0);
    // Version 0 reads {buffer, type} from ptr; version 1 takes the type from fifth.
    KT_EXPECT_EQ(ipc(12, id, 8, IPC_NOWAIT, nullptr), -EINVAL);
    msg_buffer<8> got{};
    struct {
        u32 buffer;
        s32 type;
    } record{u32(reinterpret_cast<unsigned long>(&got)), 5};
    KT_EXPECT_EQ(ipc(12, id, 8, IPC_NOWAIT, &record), 2);
    KT_EXPECT_EQ(got.type, 5);
    KT_EXPECT_EQ(ipc(12 | 1 << 16, id, 8, IPC_NOWAIT, &got, 3), 2);
    KT_EXPECT_EQ(got.type, 3);
    KT_EXPECT_EQ(ipc(14, id, IPC_RMID, 0, nullptr), 0);

    // semctl reads its argument word from ptr.
    long set = ipc(2, IPC_PRIVATE, 2, 0600, nullptr);
    KT_EXPECT(set >= 0);
    u32 word = 7;
    KT_EXPECT_EQ(ipc(3, set, 1, SETVAL, nullptr), -EINVAL);
    KT_EXPECT_EQ(ipc(3, set, 1, SETVAL, &word), 0);
    sembuf op{1, -7, IPC_NOWAIT};
    KT_EXPECT_EQ(ipc(1, set, 1, 0, &op), 0);
    KT_EXPECT_EQ(ipc(3, set, 1, GETVAL, &word), 0);

    // The kernel-only form of shmat is refused to user callers.
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(ipc(21 | 1 << 16, 0, 0, 0, nullptr), -EINVAL);
    current->thread.address_limit = 0;
    KT_EXPECT_EQ(ipc(23, IPC_PRIVATE, 0, 0600, nullptr), -EINVAL);
    KT_EXPECT_EQ(ipc(24, 0, 99, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(ipc(22, 0, 0, 0, nullptr), -EINVAL);
}

KTEST(ipc, proc_text_lines_and_window) {
    ipc_caller caller;
    long a = sys_msgget(0x123, IPC_CREAT | 0640);
    long b = sys_msgget(IPC_PRIVATE, 0600);
    msg_buffer<8> m{1, {'x', 'y', 'z'}};
    sys_msgsnd(b, &m, 3, IPC_NOWAIT);
    static char page[4096];
    char* start = nullptr;
    int eof = 0;
    int n = sysvipc_msg_read(page, &start, 0, 4096, &eof, nullptr);
    KT_EXPECT_EQ(eof, 1);
    KT_EXPECT(start == page);
    page[n] = 0;
    const char* header = "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n";
    int hl = int(strlen(header));
    KT_EXPECT(n > hl && memcmp(page, header, size_t(hl)) == 0);
    char want[200];
    snprintf(want, sizeof want, "%10d %10d  %4o  %10lu %10lu %5u %5u", 0x123, int(a), 0640u, 0ul, 0ul, 0u, 0u);
    KT_EXPECT(strstr(page, want) != nullptr);
    snprintf(want, sizeof want, "%10d %10d  %4o  %10lu %10lu %5u %5u", 0, int(b), 0600u, 3ul, 1ul,
             unsigned(current->pid), 0u);
    KT_EXPECT(strstr(page, want) != nullptr);
    int total = n;

    // A window past the header starts inside the text; one beyond it is empty and final.
    static char window[4096];
    eof = 0;
    int w = sysvipc_msg_read(window, &start, hl + 5, 10, &eof, nullptr);
    KT_EXPECT_EQ(w, 10);
    KT_EXPECT(memcmp(start, page + hl + 5, 10) == 0);
    eof = 0;
    KT_EXPECT_EQ(sysvipc_msg_read(window, &start, total + 100, 10, &eof, nullptr), 0);
    KT_EXPECT_EQ(eof, 1);

    long set = sys_semget(0x44, 3, IPC_CREAT | 0600);
    n = sysvipc_sem_read(page, &start, 0, 4096, &eof, nullptr);
    page[n] = 0;
    snprintf(want, sizeof want, "%10d %10d  %4o %10lu %5u %5u %5u %5u", 0x44, int(set), 0600u, 3ul, 0u, 0u, 0u, 0u);
    KT_EXPECT(strstr(page, want) != nullptr);
    KT_EXPECT(strstr(page, "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n") == page);
}

// More text than one page: read window by window, the pieces join into the whole text.
KTEST(ipc, proc_text_read_in_windows) {
    ipc_caller caller;
    int saved = msg_ctlmni;
    msg_ctlmni = 64;
    constexpr int queues = 40;
    for (int i = 0; i < queues; ++i) sys_msgget(IPC_PRIVATE, 0600);
    msg_ctlmni = saved;
    static char page[4096], text[16384];
    long offset = 0;
    int eof = 0, rounds = 0;
    while (!eof && rounds++ < 100) {
        char* start = nullptr;
        int n = sysvipc_msg_read(page, &start, offset, 1000, &eof, nullptr);
        if (n <= 0 && !eof) break;
        if (offset + n >= long(sizeof text)) break;
        memcpy(text + offset, start, size_t(n));
        offset += n;
    }
    KT_EXPECT_EQ(eof, 1);
    text[offset] = 0;
    int lines = 0;
    for (long i = 0; i < offset; ++i) lines += text[i] == '\n';
    KT_EXPECT_EQ(lines, queues + 1);
    // Every line has the same width here, so the last one ends the text.
    long header = long(strchr(text, '\n') - text) + 1;
    long width = long(strchr(text + header, '\n') - (text + header)) + 1;
    KT_EXPECT_EQ(offset, header + queues * width);
    char want[32];
    snprintf(want, sizeof want, " %10d ", ipc_build_id(queues - 1, msg_id_table.entries[queues - 1]->seq));
    KT_EXPECT(strstr(text + offset - width, want) != nullptr);
}

// User addresses outside user space are refused with EFAULT by every call that copies.
KTEST(ipc, addresses_outside_user_space_fault) {
    ipc_caller caller;
    long q = sys_msgget(IPC_PRIVATE, 0600);
    long set = sys_semget(IPC_PRIVATE, 2, 0600);
    msg_buffer<8> m{1, {'k'}};
    sys_msgsnd(q, &m, 1, IPC_NOWAIT);
    // Kernel addresses now count as outside.
    current->thread.address_limit = 1;
    void* bad = reinterpret_cast<void*>(0xc0000000);
    u32 bad_word = 0xc0000000;
    KT_EXPECT_EQ(sys_msgsnd(q, bad, 1, IPC_NOWAIT), -EFAULT);
    KT_EXPECT_EQ(sys_msgrcv(q, bad, 8, 0, IPC_NOWAIT), -EFAULT);
    KT_EXPECT_EQ(sys_msgctl(q, IPC_STAT | IPC_64, bad), -EFAULT);
    KT_EXPECT_EQ(sys_msgctl(q, IPC_SET | IPC_64, bad), -EFAULT);
    KT_EXPECT_EQ(sys_semop(set, bad, 1), -EFAULT);
    KT_EXPECT_EQ(sys_semctl(set, 0, GETALL, &bad_word), -EFAULT);
    KT_EXPECT_EQ(sys_semctl(set, 0, SETALL, &bad_word), -EFAULT);
    KT_EXPECT_EQ(sys_semctl(set, 0, IPC_STAT, &bad_word), -EFAULT);
    KT_EXPECT_EQ(sys_shmctl(0, IPC_INFO, bad), -EFAULT);
    KT_EXPECT_EQ(sys_ipc(3, set, 0, GETVAL, 0xc0000000, 0, nullptr), -EFAULT);
    KT_EXPECT_EQ(sys_ipc(12, q, 8, IPC_NOWAIT, 0xc0000000, 0, nullptr), -EFAULT);
    current->thread.address_limit = 0;
    // The faulting receives left the message where it was.
    msqid64_ds ds{};
    sys_msgctl(q, IPC_STAT | IPC_64, &ds);
    KT_EXPECT_EQ(ds.qnum, 1);
}
