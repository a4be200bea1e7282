// select and poll on a terminal's descriptor: readiness, closed and negative descriptors,
// timeouts, and a wait that needs more than one page of registrations.
#include "tty_fixture.h"
#include <tavek/poll.h>
#include <tavek/file_table.h>
#include <tavek/fs_struct.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/time.h>
#include <tavek/timer.h>
#include <tavek/sched.h>

namespace {

// The terminal file in the caller's descriptor table for the length of a test.
struct installed {
    ktty_file kf;
    int fd;
    installed() : kf(mkdev(ktty_major, 0), O_RDWR | O_NOCTTY | O_NONBLOCK) {
        kf.open();
        fd = get_unused_fd();
        if (fd >= 0) fd_install(unsigned(fd), &kf.f);
    }
    ~installed() {
        if (fd >= 0) {
            current->files->fd[fd] = nullptr;
            put_reserved_fd(unsigned(fd));
        }
        kf.close();
    }
};

}

KTEST(poll_select, poll_reports_readiness_and_bad_descriptors) {
    ktty_setup();
    installed in;
    KT_EXPECT(in.fd >= 0);
    KT_EXPECT_EQ(in.kf.f.f_count, 1);
    pollfd p[3] = {{in.fd, s16(POLLIN), -1}, {-1, s16(POLLIN), -1}, {in.fd + 7, s16(POLLIN), -1}};
    // The descriptor seven above is closed: it counts, with POLLNVAL.
    KT_EXPECT_EQ(sys_poll(p, 3, 0), 1);
    KT_EXPECT_EQ(p[0].revents, 0);
    KT_EXPECT_EQ(p[1].revents, 0);
    KT_EXPECT_EQ(p[2].revents, s16(POLLNVAL));
    ktty_input(in.kf.t(), "x\n");
    KT_EXPECT_EQ(sys_poll(p, 2, 0), 1);
    KT_EXPECT_EQ(p[0].revents, s16(POLLIN));
    // Output room is reported only when asked for.
    p[0].events = s16(POLLOUT);
    KT_EXPECT_EQ(sys_poll(p, 1, 0), 1);
    KT_EXPECT_EQ(p[0].revents, s16(POLLOUT));
    KT_EXPECT_EQ(sys_poll(p, 1048577, 0), -EINVAL);
    // The registrations were all given back.
    KT_EXPECT_EQ(in.kf.f.f_count, 1);
}

// A count above the open-files limit would pin kernel pages for nothing.
KTEST(poll_select, poll_count_above_the_open_files_limit_is_refused) {
    unsigned long saved = current->limits[RLIMIT_NOFILE].rlim_cur;
    current->limits[RLIMIT_NOFILE].rlim_cur = 16;
    static pollfd p[17];
    for (pollfd& q : p) q = {-1, s16(POLLIN), 0};
    KT_EXPECT_EQ(sys_poll(p, 17, 0), -EINVAL);
    KT_EXPECT_EQ(sys_poll(p, 16, 0), 0);
    current->limits[RLIMIT_NOFILE].rlim_cur = saved;
}

KTEST(poll_select, a_short_wait_spans_pages_of_registrations) {
    ktty_setup();
    installed in;
    static pollfd many[513];
    for (pollfd& p : many) p = {in.fd, s16(POLLIN), -1};
    unsigned long start = jiffies;
    // 513 records of two queues each take more than six pages of entries; nothing is ready.
    KT_EXPECT_EQ(sys_poll(many, 513, 1), 0);
    KT_EXPECT(jiffies - start >= 2);
    KT_EXPECT_EQ(many[512].revents, 0);
    KT_EXPECT_EQ(in.kf.f.f_count, 1);
    KT_EXPECT(!waitqueue_active(&in.kf.t()->read_wait));
}

KTEST(poll_select, select_sets_and_closed_descriptors) {
    ktty_setup();
    installed in;
    KT_EXPECT(in.fd < 32);
    u32 rd = 1u << in.fd, wr = 1u << in.fd, ex = 0;
    timeval zero = {0, 0};
    // Writable at once, not readable.
    KT_EXPECT_EQ(sys_select(in.fd + 1, &rd, &wr, &ex, &zero), 1);
    KT_EXPECT_EQ(rd, 0u);
    KT_EXPECT_EQ(wr, 1u << in.fd);
    ktty_input(in.kf.t(), "y\n");
    rd = 1u << in.fd;
    wr = 0;
    KT_EXPECT_EQ(sys_select(in.fd + 1, &rd, &wr, &ex, &zero), 1);
    KT_EXPECT_EQ(rd, 1u << in.fd);
    // A closed descriptor in a set is an error.
    rd = 1u << (in.fd + 1);
    KT_EXPECT_EQ(sys_select(in.fd + 2, &rd, nullptr, nullptr, &zero), -EBADF);
    // A short timeout runs out and says how much was left.
    timeval short_wait = {0, 20000};
    rd = 1u << in.fd;
    in.kf.t()->read_cnt = 0;
    in.kf.t()->canon_data = 0;
    KT_EXPECT_EQ(sys_select(in.fd + 1, &rd, nullptr, nullptr, &short_wait), 0);
    KT_EXPECT_EQ(short_wait.tv_sec, 0);
    KT_EXPECT_EQ(short_wait.tv_usec, 0);
    timeval bad = {0, -1};
    KT_EXPECT_EQ(sys_select(1, nullptr, nullptr, nullptr, &bad), -EINVAL);
    KT_EXPECT_EQ(sys_select(-1, nullptr, nullptr, nullptr, &zero), -EINVAL);
}

// Timeouts above 21474835 ms used to wait for ever.
KTEST(poll_select, long_poll_timeouts_stay_finite) {
    static const struct {
        long msecs, ticks;
    } cases[] = {{0, 0},
                 {1, 2},
                 {10, 2},
                 {11, 3},
                 {21474835, 2147485},
                 {21474836, 2147485},
                 {30000000, 3000001},
                 {0x7fffffff, 214748366},
                 {-1, MAX_SCHEDULE_TIMEOUT}};
    for (const auto& c : cases) {
        long got = poll_timeout_ticks(c.msecs);
        if (got != c.ticks) ktest_fail(kt, __FILE__, __LINE__, "ticks", got, c.ticks);
    }
}
