// Directory reading on ramfs: the records of getdents64 and getdents byte by byte, short
// buffers, positions and the old readdir call.
#include "vfs_fixture.h"

namespace {

// Record fields are big-endian; putting them together from bytes works at any alignment.
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }

// The walk's result is used unchecked, so the path must exist.
u32 ino_of(const char* path) { return vfs_walk(path, WALK_POSITIVE)->d_inode->i_ino; }

}  // namespace

// A record holds 8 bytes of inode number, 8 of d_off, 2 of length, 1 of type, then the name with
// its NUL, rounded up to 8. So "." takes 19 + 2 = 21, rounded to 24, and "bcdef" takes 19 + 6 =
// 25, rounded to 32.
KTEST(vfs, getdents64_records_byte_by_byte) {
    KT_EXPECT_EQ(vfs_mkdir("/gd"), 0);
    KT_EXPECT_EQ(vfs_file("/gd/a"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/gd/bcdef"), 0);
    long fd = sys_open("/gd", O_RDONLY, 0);
    KT_EXPECT(fd >= 0);
    if (fd < 0) return;
    u8 buf[256];
    // The filler makes any byte the call did not write recognisable.
    memset(buf, 0xee, sizeof buf);
    long n = sys_getdents64(unsigned(fd), buf, sizeof buf);
    // ".", "..", then the children newest first: "bcdef", "a".
    KT_EXPECT_EQ(n, 24 + 24 + 32 + 24);
    const u8 dot[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 24, 4, '.', 0, 0xee, 0xee, 0xee};
    u8 want[24];
    memcpy(want, dot, 24);
    u32 ino = ino_of("/gd");
    // The inode number fills the low half of its 8-byte field, high byte first; bytes 0 to 3 stay
    // zero.
    want[4] = u8(ino >> 24), want[5] = u8(ino >> 16), want[6] = u8(ino >> 8), want[7] = u8(ino);
    // Only 21 bytes are compared, 19 of header and 2 of name; the three padding bytes are left
    // open.
    for (int k = 0; k < 21; ++k) KT_EXPECT_EQ(buf[k], want[k]);
    const u8* r = buf + 24;
    // The parent of /gd is the root, so ".." carries the root's inode number.
    KT_EXPECT_EQ(be32(r + 4), ino_of("/"));
    KT_EXPECT_EQ(be32(r + 12), 2u);  // d_off: the position after ".."
    KT_EXPECT_EQ(be16(r + 16), 24);
    KT_EXPECT_EQ(r[18], 4);
    KT_EXPECT(r[19] == '.' && r[20] == '.' && r[21] == 0);
    r = buf + 48;
    KT_EXPECT_EQ(be32(r + 4), ino_of("/gd/bcdef"));
    KT_EXPECT_EQ(be32(r + 0), 0u);
    KT_EXPECT_EQ(be32(r + 8), 0u);
    KT_EXPECT_EQ(be32(r + 12), 3u);
    KT_EXPECT_EQ(be16(r + 16), 32);
    // The type byte is 4 for the two dot entries but 0 for children, even for a directory such as
    // this one.
    KT_EXPECT_EQ(r[18], 0);
    // Six bytes take in the terminating NUL.
    KT_EXPECT(!memcmp(r + 19, "bcdef", 6));
    r = buf + 80;
    KT_EXPECT_EQ(be32(r + 4), ino_of("/gd/a"));
    KT_EXPECT_EQ(be32(r + 12), 4u);  // the last record's d_off is the directory position
    KT_EXPECT_EQ(be16(r + 16), 24);
    KT_EXPECT(r[19] == 'a' && r[20] == 0);
    KT_EXPECT_EQ(buf[104], 0xee);  // nothing written past the last record
    // The position counts entries, not bytes: two dot entries and two children make 4.
    KT_EXPECT_EQ(current->files->fd[fd]->f_pos, 4);
    KT_EXPECT_EQ(sys_getdents64(unsigned(fd), buf, sizeof buf), 0);
    sys_close(unsigned(fd));
}

// These records are smaller: 4 bytes of inode number, 4 of offset, 2 of length, then the name from
// byte 10, rounded up to 4. "." takes 12, ".." takes 13 rounded to 16, "hello" exactly 16.
KTEST(vfs, getdents_records_and_short_buffers) {
    KT_EXPECT_EQ(vfs_mkdir("/gs"), 0);
    KT_EXPECT_EQ(vfs_file("/gs/x"), 0);
    KT_EXPECT_EQ(vfs_file("/gs/hello"), 0);
    long fd = sys_open("/gs", O_RDONLY, 0);
    KT_EXPECT(fd >= 0);
    if (fd < 0) return;
    u8 buf[64];
    KT_EXPECT_EQ(sys_getdents(unsigned(fd), buf, 11), -EINVAL);  // "." needs 12 bytes
    // The refused call did not move the position, so "." is still the first entry.
    KT_EXPECT_EQ(sys_getdents(unsigned(fd), buf, 12), 12);
    KT_EXPECT_EQ(be32(buf + 4), 1u);
    KT_EXPECT_EQ(be16(buf + 8), 12);
    KT_EXPECT(buf[10] == '.' && buf[11] == 0);
    // Once one record is stored, a lack of room ends the call with the bytes so far instead of
    // -EINVAL.
    KT_EXPECT_EQ(sys_getdents(unsigned(fd), buf, 16 + 15), 16);  // ".." fits, "hello" not
    KT_EXPECT_EQ(be16(buf + 8), 16);
    KT_EXPECT(buf[10] == '.' && buf[11] == '.' && buf[12] == 0);
    // The entry that did not fit comes first now, so short buffers lose nothing.
    KT_EXPECT_EQ(sys_getdents(unsigned(fd), buf, sizeof buf), 16 + 12);
    KT_EXPECT_EQ(be16(buf + 8), 16);
    KT_EXPECT(!memcmp(buf + 10, "hello", 6));
    KT_EXPECT_EQ(be32(buf + 4), 3u);
    KT_EXPECT_EQ(be16(buf + 16 + 8), 12);
    KT_EXPECT_EQ(be32(buf + 16 + 4), 4u);
    // Seeking to 3 skips ".", ".." and the newest child.
    KT_EXPECT_EQ(sys_lseek(unsigned(fd), 3, 0), 3);
    KT_EXPECT_EQ(sys_getdents(unsigned(fd), buf, sizeof buf), 12);
    KT_EXPECT(buf[10] == 'x' && buf[11] == 0);
    KT_EXPECT_EQ(sys_lseek(unsigned(fd), -1, 0), -EINVAL);
    // A relative seek whose sum passes the largest position is refused, the position kept.
    loff_t at = 0;
    KT_EXPECT_EQ(sys_llseek(unsigned(fd), 0x7fffffff, 0xfffffff0, &at, 0), 0);
    // The position is 15 below the largest loff_t, 0x7fffffffffffffff, so adding 32 would
    // overflow.
    KT_EXPECT_EQ(sys_llseek(unsigned(fd), 0, 0x20, &at, 1), -EINVAL);
    // A relative seek by 0 reads the position back through at.
    KT_EXPECT_EQ(sys_llseek(unsigned(fd), 0, 0, &at, 1), 0);
    KT_EXPECT_EQ(at, loff_t(0x7ffffffffffffff0ll));
    sys_close(unsigned(fd));
}

// The result counts entries, 1 or 0 at the end, and the count argument has no effect: 100, 0 and 1
// all give one entry.
KTEST(vfs, old_readdir_gives_one_entry_per_call) {
    KT_EXPECT_EQ(vfs_mkdir("/ord"), 0);
    KT_EXPECT_EQ(vfs_file("/ord/only"), 0);
    long fd = sys_open("/ord", O_RDONLY, 0);
    KT_EXPECT(fd >= 0);
    if (fd < 0) return;
    u8 rec[32] = {};
    KT_EXPECT_EQ(sys_old_readdir(unsigned(fd), rec, 100), 1);
    // Here the offset field is the entry's own position, 0 for ".", where getdents gives the next
    // one, 1.
    KT_EXPECT_EQ(be32(rec + 4), 0u);
    // This field holds the name's length, not the record's.
    KT_EXPECT_EQ(be16(rec + 8), 1);
    KT_EXPECT_EQ(sys_old_readdir(unsigned(fd), rec, 0), 1);
    KT_EXPECT_EQ(be32(rec + 4), 1u);
    KT_EXPECT_EQ(sys_old_readdir(unsigned(fd), rec, 1), 1);
    KT_EXPECT(!memcmp(rec + 10, "only", 5));
    KT_EXPECT_EQ(sys_old_readdir(unsigned(fd), rec, 1), 0);
    sys_close(unsigned(fd));
}

KTEST(vfs, reading_what_is_not_a_live_directory) {
    KT_EXPECT_EQ(vfs_mkdir("/nd"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/nd/gone"), 0);
    KT_EXPECT_EQ(vfs_file("/nd/f"), 0);
    u8 buf[64];
    long fd = sys_open("/nd/f", O_RDONLY, 0);
    KT_EXPECT_EQ(sys_getdents64(unsigned(fd), buf, sizeof buf), -ENOTDIR);
    sys_close(unsigned(fd));
    fd = sys_open("/nd/gone", O_RDONLY, 0);
    // The descriptor outlives the name; a removed directory then lists nothing, not even its dot
    // entries, and answers -ENOENT.
    KT_EXPECT_EQ(sys_rmdir("/nd/gone"), 0);
    KT_EXPECT_EQ(sys_getdents64(unsigned(fd), buf, sizeof buf), -ENOENT);
    sys_close(unsigned(fd));
    KT_EXPECT_EQ(sys_getdents64(999, buf, sizeof buf), -EBADF);
    // The largest unsigned value, which is -1 passed as a descriptor, must fail the lookup like
    // any number not open.
    KT_EXPECT_EQ(sys_getdents(0xffffffff, buf, sizeof buf), -EBADF);
    KT_EXPECT_EQ(sys_old_readdir(999, buf, 1), -EBADF);
}

KTEST(vfs, getdents_into_an_unwritable_buffer_reports_efault) {
    KT_EXPECT_EQ(vfs_mkdir("/gf"), 0);
    long fd = sys_open("/gf", O_RDONLY, 0);
    KT_EXPECT(fd >= 0);
    if (fd < 0) return;
    void* bad = reinterpret_cast<void*>(0xc0000000);
    {
        // The scope must end before the last read, which fills a local buffer of the test.
        user_addresses_scope user;
        KT_EXPECT_EQ(sys_getdents64(unsigned(fd), bad, 256), -EFAULT);
        KT_EXPECT_EQ(sys_getdents(unsigned(fd), bad, 256), -EFAULT);
        KT_EXPECT_EQ(sys_old_readdir(unsigned(fd), bad, 1), -EFAULT);
    }
    // Nothing was taken as read: the listing starts at "." still.
    u8 buf[64];
    KT_EXPECT_EQ(sys_getdents64(unsigned(fd), buf, 24), 24);
    // The NUL at byte 20 tells "." from "..", whose record would also fit in 24 bytes.
    KT_EXPECT(buf[19] == '.' && buf[20] == 0);
    sys_close(unsigned(fd));
}
