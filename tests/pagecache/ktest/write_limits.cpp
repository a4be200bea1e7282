// The limits a write keeps to: O_APPEND, the task's file-size limit, the 2 GB edge of files
// not opened for large files, and the file system's largest file.
#include "pagecache_fixture.h"
#include <tavek/string.h>

// Drives writes through a cache_file opened for each test and checks the returned count, the
// pending SIGXFSZ and the inode. Data that starts below a limit is cut to what fits and gives the
// shorter count; data that starts at the limit gives -EFBIG.
KTEST(write_limits, append_writes_start_at_the_size) {
    cache_file c("wl-append", O_RDWR | O_CREAT | O_APPEND);
    REQUIRE_OPEN(c);
    unsigned fd = unsigned(c.fd);
    KT_EXPECT_EQ(sys_write(fd, "abc", 3), 3);
    // Moves f_pos to 1, yet the next write must land at 3, the size, and leave f_pos at 3 + 2 = 5.
    sys_lseek(fd, 1, 0);
    KT_EXPECT_EQ(sys_write(fd, "de", 2), 2);
    KT_EXPECT_EQ(c.f->f_pos, 5);
    // The explicit offset 0 is overridden too: "f" becomes byte 5 and the size 6.
    KT_EXPECT_EQ(c.write_at(0, "f", 1), 1);
    char text[8] = {};
    KT_EXPECT_EQ(c.read_at(0, text, 8), 6);
    KT_EXPECT(memcmp(text, "abcdef", 6) == 0);
}

KTEST(write_limits, the_largest_file_takes_a_zero_write_at_its_end_only) {
    cache_file c("wl-maxbytes");
    REQUIRE_OPEN(c);
    constexpr loff_t most = 3 * PAGE_SIZE;
    c.set_maxbytes(most);
    KT_EXPECT_EQ(c.write_at(most, "x", 0), 0);
    KT_EXPECT(!signal_is_pending(SIGXFSZ));
    KT_EXPECT_EQ(c.write_at(most, "x", 1), -EFBIG);
    KT_EXPECT(signal_is_pending(SIGXFSZ));
    // Drops the signal so that it doesn't stay pending into later steps.
    flush_signals(current);
    // One byte past the end, even an empty write is refused.
    KT_EXPECT_EQ(c.write_at(most + 1, "x", 0), -EFBIG);
    flush_signals(current);
    // A write across the end is cut there.
    KT_EXPECT_EQ(c.write_at(most - 2, "wxyz", 4), 2);
    KT_EXPECT_EQ(c.node()->i_size, most);
}

KTEST(write_limits, files_without_large_file_support_end_before_2_gb) {
    cache_file c("wl-2gb", O_RDWR | O_CREAT);
    REQUIRE_OPEN(c);
    // Raised far above 2 GB so that the limit met here is the one for files without O_LARGEFILE.
    c.set_maxbytes(1ull << 40);
    KT_EXPECT_EQ(c.write_at(0x7ffffffe, "abcd", 4), 1);
    KT_EXPECT_EQ(c.node()->i_size, 0x7fffffff);
    KT_EXPECT_EQ(c.write_at(0x7fffffff, "abcd", 4), -EFBIG);
    KT_EXPECT(signal_is_pending(SIGXFSZ));
}

KTEST(write_limits, the_file_size_limit_cuts_and_then_refuses) {
    cache_file c("wl-rlimit");
    REQUIRE_OPEN(c);
    rlimit saved = current->limits[RLIMIT_FSIZE];
    current->limits[RLIMIT_FSIZE].rlim_cur = 100;
    char data[20] = {};
    // Only 100 - 90 = 10 bytes fit, and a shortened write raises no signal.
    KT_EXPECT_EQ(c.write_at(90, data, 20), 10);
    KT_EXPECT(!signal_is_pending(SIGXFSZ));
    KT_EXPECT_EQ(c.write_at(100, data, 1), -EFBIG);
    KT_EXPECT(signal_is_pending(SIGXFSZ));
    current->limits[RLIMIT_FSIZE] = saved;
    KT_EXPECT_EQ(c.node()->i_size, 100);
}

KTEST(write_limits, a_write_clears_set_user_id_without_the_capability) {
    cache_file c("wl-suid");
    REQUIRE_OPEN(c);
    struct {
        u16 mode;
        bool capable;
        u16 after;
    } cases[] = {
        {04755, false, 0755},
        {06755, false, 0755},
        {06745, false, 02745},  // set-group-id without group execute marks mandatory locking
        {06755, true, 06755},
    };
    for (auto& t : cases) {
        // Set anew each round, as the previous write may have stripped bits.
        c.node()->i_mode = u16(S_IFREG | t.mode);
        current->caps_effective = t.capable ? ~0ul : 0;
        KT_EXPECT_EQ(c.write_at(0, "x", 1), 1);
        KT_EXPECT_EQ(c.node()->i_mode & 07777, t.after);
    }
}
