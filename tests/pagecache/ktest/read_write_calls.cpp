// The read, write and seek calls on ramfs files: positions of pread and pwrite, the seek
// bounds and the 64-bit result of _llseek, and the vectors of readv and writev.
#include "tests/pagecache/ktest/pagecache_fixture.h"
#include <tavek/read_write.h>
#include <tavek/string.h>
#include <tavek/super.h>
#include <tavek/uio.h>

namespace {

char text[64];

iovec io(const void* base, size_t len) { return iovec{const_cast<void*>(base), len}; }

}  // namespace

KTEST(read_write, pread_and_pwrite_leave_the_file_position_alone) {
    cache_file c("rw-positions");
    REQUIRE_OPEN(c);
    KT_EXPECT_EQ(sys_write(unsigned(c.fd), "0123456789", 10), 10);
    KT_EXPECT_EQ(c.f->f_pos, 10);
    KT_EXPECT_EQ(c.write_at(2, "ab", 2), 2);
    KT_EXPECT_EQ(c.read_at(1, text, 4), 4);
    KT_EXPECT(memcmp(text, "1ab4", 4) == 0);
    KT_EXPECT_EQ(c.f->f_pos, 10);
    // A negative position, given as the two words of the register pair.
    KT_EXPECT_EQ(sys_pread(unsigned(c.fd), text, 4, 0, 0xffffffff, 0xfffffff0), -EINVAL);
    KT_EXPECT_EQ(sys_pwrite(unsigned(c.fd), text, 4, 0, 0x80000000, 0), -EINVAL);
    KT_EXPECT_EQ(c.f->f_pos, 10);
    // A position above 4 GB reaches the file through the high word.
    c.set_maxbytes(1ull << 40);
    KT_EXPECT_EQ(sys_pwrite(unsigned(c.fd), "hi", 2, 0, 1, 8), 2);
    KT_EXPECT_EQ(c.node()->i_size, (1ll << 32) + 10);
    KT_EXPECT_EQ(c.read_at((1ll << 32) + 8, text, 8), 2);
    KT_EXPECT(memcmp(text, "hi", 2) == 0);
}

KTEST(read_write, the_access_mode_decides_what_a_descriptor_may_do) {
    cache_file w("rw-mode", O_WRONLY | O_CREAT);
    REQUIRE_OPEN(w);
    KT_EXPECT_EQ(sys_write(unsigned(w.fd), "x", 1), 1);
    KT_EXPECT_EQ(sys_read(unsigned(w.fd), text, 1), -EBADF);
    KT_EXPECT_EQ(w.read_at(0, text, 1), -EBADF);
    iovec v[] = {io(text, 1)};
    KT_EXPECT_EQ(sys_readv(unsigned(w.fd), v, 1), -EBADF);
    KT_EXPECT_EQ(sys_read(1000, text, 1), -EBADF);
    KT_EXPECT_EQ(sys_lseek(1000, 0, 0), -EBADF);
    KT_EXPECT_EQ(generic_read_dir(w.f, text, 1, &w.f->f_pos), -EISDIR);
    KT_EXPECT_EQ(no_llseek(w.f, 0, 0), -ESPIPE);
}

KTEST(read_write, lseek_keeps_to_its_bounds) {
    cache_file c("rw-seek");
    REQUIRE_OPEN(c);
    unsigned fd = unsigned(c.fd);
    KT_EXPECT_EQ(sys_write(fd, "0123456789", 10), 10);
    struct {
        long offset;
        unsigned origin;
        long result;
        loff_t pos_after;
    } cases[] = {
        {4, 0, 4, 4},
        {3, 1, 7, 7},
        {-2, 2, 8, 8},
        {0, 3, -EINVAL, 8},
        {-9, 1, -EINVAL, 8},
        {-11, 2, -EINVAL, 8},
        {100, 0, 100, 100},
    };
    for (auto& t : cases) {
        KT_EXPECT_EQ(sys_lseek(fd, t.offset, t.origin), t.result);
        KT_EXPECT_EQ(c.f->f_pos, t.pos_after);
    }
    // The same position again keeps the version; a move takes a new one.
    u32 version = c.f->f_version;
    sys_lseek(fd, 100, 0);
    KT_EXPECT_EQ(c.f->f_version, version);
    sys_lseek(fd, 0, 0);
    KT_EXPECT(c.f->f_version != version);

    // 2 GB fits the 64-bit call but not the 32-bit one, though both move the file.
    KT_EXPECT_EQ(sys_lseek(fd, 0x7fffffff, 0), 0x7fffffff);
    KT_EXPECT_EQ(sys_lseek(fd, 1, 1), -EOVERFLOW);
    KT_EXPECT_EQ(c.f->f_pos, 0x80000000ll);
    loff_t result = 0;
    KT_EXPECT_EQ(sys_llseek(fd, 1, 0x80000000ul, &result, 0), 0);
    KT_EXPECT_EQ(result, 0x180000000ll);
    KT_EXPECT_EQ(c.f->f_pos, 0x180000000ll);
    KT_EXPECT_EQ(sys_llseek(fd, 0xffffffff, 0xffffffff, &result, 1), 0);
    KT_EXPECT_EQ(result, 0x17fffffffll);
    KT_EXPECT_EQ(sys_llseek(fd, 0, 0, &result, 3), -EINVAL);
    KT_EXPECT_EQ(sys_llseek(fd, 0x80000000ul, 0, &result, 0), -EINVAL);
    // The result must land in user memory.
    c.user_limit();
    KT_EXPECT_EQ(sys_llseek(fd, 0, 5, &result, 0), -EFAULT);
    c.kernel_limit();
    KT_EXPECT_EQ(c.f->f_pos, 5);
}

KTEST(read_write, generic_file_llseek_stops_at_the_largest_file) {
    cache_file c("rw-maxbytes");
    REQUIRE_OPEN(c);
    c.set_maxbytes(0x7fffffff);
    KT_EXPECT_EQ(generic_file_llseek(c.f, 0x7fffffff, 0), 0x7fffffff);
    KT_EXPECT_EQ(generic_file_llseek(c.f, 1, 1), -EINVAL);
    KT_EXPECT_EQ(generic_file_llseek(c.f, 0x7fffffffffffffffll, 1), -EINVAL);
    KT_EXPECT_EQ(c.f->f_pos, 0x7fffffff);
    KT_EXPECT_EQ(c.f->f_ra_next, 0u);
}

KTEST(read_write, readv_and_writev_refuse_bad_vectors) {
    cache_file c("rw-vectors");
    REQUIRE_OPEN(c);
    unsigned fd = unsigned(c.fd);
    static iovec many[1025];
    for (auto& v : many) v = io(text, 1);
    KT_EXPECT_EQ(sys_writev(fd, many, 1025), -EINVAL);
    KT_EXPECT_EQ(sys_readv(fd, many, 0), 0);
    iovec huge[] = {io(text, 0x80000000u)};
    KT_EXPECT_EQ(sys_writev(fd, huge, 1), -EINVAL);
    iovec sum[] = {io(text, 0x40000000), io(text, 0x40000000)};
    KT_EXPECT_EQ(sys_readv(fd, sum, 2), -EINVAL);
    c.user_limit();
    KT_EXPECT_EQ(sys_readv(fd, many, 2), -EFAULT);
    c.kernel_limit();
    KT_EXPECT_EQ(sys_writev(fd, nullptr, 2), -EFAULT);
    KT_EXPECT_EQ(c.node()->i_size, 0);
}

KTEST(read_write, writev_and_readv_carry_every_piece_in_order) {
    cache_file c("rw-pieces");
    REQUIRE_OPEN(c);
    unsigned fd = unsigned(c.fd);
    // Ten pieces: more than fit on the stack.
    const char* words[] = {"a", "bb", "ccc", "dddd", "", "e", "ff", "ggg", "hhhh", "i"};
    iovec out[10];
    for (int i = 0; i < 10; ++i) out[i] = io(words[i], strlen(words[i]));
    KT_EXPECT_EQ(sys_writev(fd, out, 10), 21);
    KT_EXPECT_EQ(c.f->f_pos, 21);
    char a[5], b[16];
    iovec in[] = {io(a, 5), io(b, 16)};
    sys_lseek(fd, 0, 0);
    KT_EXPECT_EQ(sys_readv(fd, in, 2), 21);
    KT_EXPECT(memcmp(a, "abbcc", 5) == 0);
    KT_EXPECT(memcmp(b, "cddddeffggghhhhi", 16) == 0);
}

KTEST(read_write, writev_stops_after_a_short_piece) {
    cache_file c("rw-short");
    REQUIRE_OPEN(c);
    unsigned fd = unsigned(c.fd);
    rlimit saved = current->limits[RLIMIT_FSIZE];
    current->limits[RLIMIT_FSIZE].rlim_cur = 6;
    iovec v[] = {io("abcd", 4), io("efgh", 4), io("ijkl", 4)};
    KT_EXPECT_EQ(sys_writev(fd, v, 3), 6);
    // The third piece was never tried, so the limit was never crossed.
    KT_EXPECT(!signal_is_pending(SIGXFSZ));
    current->limits[RLIMIT_FSIZE] = saved;
    // An error after some pieces keeps the count of what was written; the faulting piece
    // neither counts nor grows the file.
    sys_lseek(fd, 0, 2);
    iovec bad[] = {io("mn", 2), io(nullptr, 2)};
    KT_EXPECT_EQ(sys_writev(fd, bad, 2), 2);
    KT_EXPECT_EQ(c.node()->i_size, 8);
}
