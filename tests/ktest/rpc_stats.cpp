// The debug masks' text handler and the statistics text of a client program.
#include <tavek/ktest.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_stats.h>
#include <tavek/rpc_debug.h>
#include <tavek/sysctl.h>
#include <tavek/file_table.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Kernel buffers pass for user ones while it lives.
struct kernel_buffers {
    // This initializer runs before the constructor body, so it captures the limit still in force
    // before the body sets it to 0.
    unsigned long saved = current->thread.address_limit;
    kernel_buffers() { current->thread.address_limit = 0; }
    ~kernel_buffers() { current->thread.address_limit = saved; }
};

u32 mask_word;
sysctl_entry mask_entry = {.number = 2, .name = "nfs_debug", .data = &mask_word, .max_length = 4, .mode = 0644};

int write_text(const char* text, size_t* length) {
    static file f;
    // A zeroed file puts the position back at 0, so each row is written as a first write.
    memset(&f, 0, sizeof f);
    static char buf[64];
    // The terminator is not copied and the buffer keeps bytes of earlier rows, so the handler has
    // to go by the length. The 19-digit row still has the 20-digit row's last 0 behind it, and
    // reading on would turn its result into -EINVAL.
    memcpy(buf, text, strlen(text));
    *length = strlen(text);
    return rpc_debug_handler(&mask_entry, 1, &f, buf, length);
}

}  // namespace

KTEST(rpc, debug_mask_texts) {
    kernel_buffers kb;
    struct row {
        const char* text;
        int result;
        u32 value;     // the mask afterwards (set to 77 before)
        // Bytes taken, reported back through the length. "  5\n" takes all 4 including the
        // newline; "7 8" takes the digit and one blank, leaving the 8 unread.
        size_t used;
    } rows[] = {
        {"  5\n", 0, 5, 4},
        {"0x10", -EINVAL, 77, 0},
        {"12345678901234567890", -EINVAL, 77, 0},
        {"1234567890123456789", 0, u32(1234567890123456789ull), 19},
        {"   ", 0, 77, 3},
        {"7 8", 0, 7, 2},
        {"-1", -EINVAL, 77, 0},
    };
    for (auto& r : rows) {
        mask_word = 77;
        size_t length = 0;
        int got = write_text(r.text, &length);
        KT_EXPECT_EQ(got, r.result);
        KT_EXPECT_EQ(mask_word, r.value);
        // The length is compared only after success; a refused row's 0 is not checked.
        if (got == 0) KT_EXPECT_EQ(length, r.used);
    }
    // Reads: one byte gives the first digit only; a later read at a non-zero position nothing.
    mask_word = 42;
    static file f;
    memset(&f, 0, sizeof f);
    static char out[16];
    memset(out, 0, sizeof out);
    size_t length = 1;
    KT_EXPECT_EQ(rpc_debug_handler(&mask_entry, 0, &f, out, &length), 0);
    KT_EXPECT_EQ(length, 1);
    KT_EXPECT_EQ(out[0], '4');
    KT_EXPECT_EQ(out[1], 0);
    length = 10;
    KT_EXPECT_EQ(rpc_debug_handler(&mask_entry, 0, &f, out, &length), 0);
    KT_EXPECT_EQ(length, 0);
    // The one-byte read moved the position, so it must be rewound before the whole text can be
    // read again.
    f.f_pos = 0;
    length = 10;
    KT_EXPECT_EQ(rpc_debug_handler(&mask_entry, 0, &f, out, &length), 0);
    KT_EXPECT_EQ(length, 3);
    KT_EXPECT(!memcmp(out, "42\n", 3));
}

KTEST(rpc, debug_mask_refuses_buffers_outside_user_space) {
    static file f;
    memset(&f, 0, sizeof f);
    size_t length = 4;
    // The test runs with the user limit in force: a kernel address is refused.
    unsigned long saved = current->thread.address_limit;
    current->thread.address_limit = 1;
    static char kbuf[8] = "5";
    int r = rpc_debug_handler(&mask_entry, 1, &f, kbuf, &length);
    // Restored before the check, so that the task's own limit is back whatever the handler
    // returned.
    current->thread.address_limit = saved;
    KT_EXPECT_EQ(r, -EFAULT);
}

KTEST(rpc, client_statistics_text) {
    static rpc_procedure v2[3] = {{"a", nullptr, nullptr, 0, 4, 0}, {"b", nullptr, nullptr, 0, 0, 0},
                                  {"c", nullptr, nullptr, 0, 9, 0}};
    static rpc_procedure v3[1] = {{"d", nullptr, nullptr, 0, 1, 0}};
    static rpc_version ver2 = {2, 3, v2}, ver3 = {3, 1, v3};
    // The index is the version number. Slots 0 and 1 are empty and yield no line, so the text goes
    // straight to proc2.
    static rpc_version* versions[4] = {nullptr, nullptr, &ver2, &ver3};
    static rpc_stats st;
    static rpc_program prog = {"testprog", 300999, 4, versions, &st};
    st = {};
    st.program = &prog;
    // The 5 in netreconn must not show up: the wanted net line is all zeros.
    st.rpccnt = 14, st.rpcretrans = 2, st.rpcauthrefresh = 1, st.netreconn = 5;
    static char page[PAGE_SIZE];
    char* start = nullptr;
    int eof = 0;
    int n = rpc_proc_read(page, &start, 0, 3072, &eof, &st);
    const char want[] = "net 0 0 0 0\nrpc 14 2 1\nproc2 3 4 0 9\nproc3 1 1\n";
    KT_EXPECT_EQ(n, int(sizeof want - 1));
    KT_EXPECT(eof);
    page[n] = 0;
    KT_EXPECT_STREQ(start, want);
    // A read from the middle, and one past the end.
    eof = 0;
    // "net 0 0 0 0\n" is 12 bytes, so offset 12 is the start of the rpc line and five bytes end
    // inside the 14.
    n = rpc_proc_read(page, &start, 12, 5, &eof, &st);
    KT_EXPECT_EQ(n, 5);
    KT_EXPECT(!eof);
    KT_EXPECT(!memcmp(start, "rpc 1", 5));
    n = rpc_proc_read(page, &start, 400, 5, &eof, &st);
    KT_EXPECT_EQ(n, 0);
    KT_EXPECT(eof);
}

KTEST(rpc, server_statistics_text) {
    static svc_procedure procs[2] = {};
    procs[0].count = 3;
    procs[1].count = 6;
    static svc_version v1 = {1, 2, procs, nullptr};
    // A version without procedures: no proc2 line is wanted for it.
    static svc_version bare = {2, 0, nullptr, nullptr};
    static svc_version* versions[3] = {nullptr, &v1, &bare};
    static svc_stats st;
    static svc_program prog = {100021, 1, 2, 3, versions, "served", &st};
    st = {&prog, 1, 2, 3, 4, 5, 6, 7, 0};
    static char page[PAGE_SIZE];
    char* start;
    int eof;
    int n = svc_proc_read(page, &start, 0, 3072, &eof, &st);
    // A zero or negative result terminates the page at its first byte instead of indexing before
    // it.
    page[n > 0 ? n : 0] = 0;
    // The 13 is no stored counter but the sum of the three after it, 6 + 7 + 0.
    KT_EXPECT_STREQ(start, "net 1 2 3 4\nrpc 5 13 6 7 0\nproc1 2 3 6\n");
}
