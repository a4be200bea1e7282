// The three stat records, byte by byte as a program reads them, the sizes they cannot show,
// the block estimate for file systems that keep no block count, and readlink.
#include "tests/pagecache/ktest/pagecache_fixture.h"
#include "tests/mem/ktest/mem_log.h"
#include <tavek/stat.h>
#include <tavek/string.h>

namespace {

// Each case sets up an inode, points a stat call at this one shared buffer and reads the answer
// back by offset and width, so the layout is checked without the help of the record structs. The
// layout cases fill the buffer with 0xa5 first, which shows where the kernel stopped writing.
// Attributes are poked straight into the live inode, so sizes set by hand go back to 0 before the
// fixture closes and unlinks the file.
u8 record[128];

// A big-endian field of `width` bytes at `offset` of the record.
u64 field(int offset, int width) {
    u64 v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | record[offset + i];
    return v;
}

// The values differ from one another so that swapped fields show, and the inode number, uid and
// gid need more than 16 bits so that cutting shows. The size is left to the caller.
struct known_attributes {
    explicit known_attributes(inode* i) {
        i->i_ino = 0x12345;
        i->i_mode = u16(S_IFREG | 0640);
        i->i_nlink = 3;
        i->i_uid = 0x10007;
        i->i_gid = 0x20009;
        i->i_rdev = 0x0305;
        i->i_atime = 0x11111111;
        i->i_mtime = 0x22222222;
        i->i_ctime = 0x33333333;
        i->i_blksize = 4096;
        i->i_blocks = 24;
    }
};

// Holds only after the caller has filled the record with 0xa5; offset 0 asks whether the whole
// buffer was left alone.
bool untouched_from(int offset) {
    for (int i = offset; i < int(sizeof record); ++i)
        if (record[i] != 0xa5) return false;
    return true;
}

// The search resumes one byte after each match, so overlapping matches count too. The word must
// not be empty, since that would match at the terminator and carry the search past it.
int count_of(const char* text, const char* word) {
    int n = 0;
    for (const char* at = strstr(text, word); at; at = strstr(at + 1, word)) ++n;
    return n;
}

}  // namespace

// First in the suite, so that these are the first old-style calls of this boot.
KTEST(stat, only_the_first_five_old_calls_warn) {
    cache_file c("st-warn");
    REQUIRE_OPEN(c);
    static char log[2048];
    u32 mark = log_mark();
    for (int i = 0; i < 5; ++i) sys_fstat(unsigned(c.fd), reinterpret_cast<old_stat*>(record));
    log_text_since(mark, log, sizeof log);
    KT_EXPECT_EQ(count_of(log, "using old stat() call. Recompile your binary."), 5);
    KT_EXPECT_EQ(count_of(log, current->command_name), 5);
    // A new mark keeps the five earlier warnings out of the text searched for the sixth call,
    // which must still succeed.
    mark = log_mark();
    KT_EXPECT_EQ(sys_fstat(unsigned(c.fd), reinterpret_cast<old_stat*>(record)), 0);
    KT_EXPECT_EQ(count_of(log_text_since(mark, log, sizeof log), "old stat()"), 0);
}

KTEST(stat, the_old_record_cuts_numbers_to_16_bits) {
    cache_file c("st-old");
    REQUIRE_OPEN(c);
    c.write_at(0, "twelve bytes", 12);
    // Comes after the write, so that nothing the write does to the inode can replace these values.
    known_attributes k(c.node());
    memset(record, 0xa5, sizeof record);
    KT_EXPECT_EQ(sys_fstat(unsigned(c.fd), reinterpret_cast<old_stat*>(record)), 0);
    // Eight fields of 2 bytes and four of 4 follow each other without a gap and make 32 bytes.
    // Inode 0x12345 is cut to 0x2345 and uid 0x10007 to 7; the unused bytes at 14 must be written
    // as zero, not left as 0xa5.
    struct {
        int offset, width;
        u64 want;
    } fields[] = {
        {0, 2, c.node()->i_dev}, {2, 2, 0x2345}, {4, 2, S_IFREG | 0640}, {6, 2, 3},
        {8, 2, 0x0007},          {10, 2, 0x0009}, {12, 2, 0x0305},       {14, 2, 0},
        {16, 4, 12},             {20, 4, 0x11111111}, {24, 4, 0x22222222}, {28, 4, 0x33333333},
    };
    for (auto& f : fields) KT_EXPECT_EQ(field(f.offset, f.width), f.want);
    KT_EXPECT(untouched_from(32));
}

KTEST(stat, the_new_record_lays_out_72_bytes) {
    cache_file c("st-new");
    REQUIRE_OPEN(c);
    c.write_at(0, "twelve bytes", 12);
    known_attributes k(c.node());
    memset(record, 0xa5, sizeof record);
    KT_EXPECT_EQ(sys_newfstat(unsigned(c.fd), reinterpret_cast<new_stat*>(record)), 0);
    // Here the inode number, uid and gid keep their full values, while the link count still has 2
    // bytes. The zero entries are padding the kernel must clear.
    struct {
        int offset, width;
        u64 want;
    } fields[] = {
        {0, 4, c.node()->i_dev}, {4, 4, 0x12345}, {8, 4, S_IFREG | 0640}, {12, 2, 3},
        {14, 2, 0},              {16, 4, 0x10007}, {20, 4, 0x20009},      {24, 4, 0x0305},
        {28, 4, 12},             {32, 4, 4096},    {36, 4, 24},           {40, 4, 0x11111111},
        {44, 4, 0},              {48, 4, 0x22222222}, {52, 4, 0},         {56, 4, 0x33333333},
        {60, 4, 0},              {64, 4, 0},       {68, 4, 0},
    };
    for (auto& f : fields) KT_EXPECT_EQ(field(f.offset, f.width), f.want);
    KT_EXPECT(untouched_from(72));
}

KTEST(stat, the_64_bit_record_lays_out_104_bytes) {
    cache_file c("st-64");
    REQUIRE_OPEN(c);
    known_attributes k(c.node());
    // A size no 32-bit record can show.
    c.node()->i_size = 3ll << 30;
    memset(record, 0xa5, sizeof record);
    KT_EXPECT_EQ(sys_fstat64(unsigned(c.fd), reinterpret_cast<stat64_record*>(record)), 0);
    struct {
        int offset, width;
        u64 want;
    } fields[] = {
        {0, 8, c.node()->i_dev}, {8, 8, 0x12345},  {16, 4, S_IFREG | 0640}, {20, 4, 3},
        {24, 4, 0x10007},        {28, 4, 0x20009}, {32, 8, 0x0305},         {40, 8, 0},
        {48, 8, 3ull << 30},     {56, 4, 4096},    {60, 4, 0},              {64, 8, 24},
        {72, 4, 0x11111111},     {76, 4, 0},       {80, 4, 0x22222222},     {84, 4, 0},
        {88, 4, 0x33333333},     {92, 4, 0},       {96, 4, 0},              {100, 4, 0},
    };
    for (auto& f : fields) KT_EXPECT_EQ(field(f.offset, f.width), f.want);
    KT_EXPECT(untouched_from(104));
    // The 32-bit records refuse it and leave the buffer alone.
    memset(record, 0xa5, sizeof record);
    KT_EXPECT_EQ(sys_newfstat(unsigned(c.fd), reinterpret_cast<new_stat*>(record)), -EOVERFLOW);
    KT_EXPECT_EQ(sys_fstat(unsigned(c.fd), reinterpret_cast<old_stat*>(record)), -EOVERFLOW);
    // One fill serves both refused calls, so a byte written by either would show here.
    KT_EXPECT(untouched_from(0));
    c.node()->i_size = 0;
}

KTEST(stat, blocks_are_estimated_when_the_file_system_keeps_none) {
    cache_file c("st-blocks");
    REQUIRE_OPEN(c);
    // Counts are in 512-byte units over 1 KB blocks: 7 direct ones, then 512 for each indirect
    // block. 10240 bytes take 10 blocks and 1 indirect, 11 in all, hence 22.
    struct {
        loff_t size;
        u64 blocks;
    } cases[] = {
        {0, 0},
        {1, 2},
        {7 * 1024, 14},
        {10240, 22},                             // ten blocks and an indirect one
        {(7 + 512) * 1024ll, 2 * (519 + 1)},     // the first indirect block full
        {(7 + 513) * 1024ll, 2 * (520 + 2 + 1)}, // a second indirect and a double indirect
    };
    for (auto& t : cases) {
        // The zero block size is what selects the estimate; the record then reports 1024 in its
        // place.
        c.node()->i_blksize = 0;
        c.node()->i_size = t.size;
        KT_EXPECT_EQ(sys_fstat64(unsigned(c.fd), reinterpret_cast<stat64_record*>(record)), 0);
        KT_EXPECT_EQ(field(56, 4), 1024u);
        KT_EXPECT_EQ(field(64, 8), t.blocks);
    }
    c.node()->i_size = 0;
}

KTEST(stat, by_path_with_and_without_the_final_link) {
    cache_file c("st-target");
    REQUIRE_OPEN(c);
    c.write_at(0, "0123456789", 10);
    KT_EXPECT_EQ(sys_symlink("/st-target", "/st-link"), 0);
    KT_EXPECT_EQ(sys_stat64("/st-link", reinterpret_cast<stat64_record*>(record)), 0);
    KT_EXPECT_EQ(field(48, 8), 10u);
    KT_EXPECT_EQ(sys_lstat64("/st-link", reinterpret_cast<stat64_record*>(record)), 0);
    // The target's size and the link text's length are both 10, so the mode is what tells the link
    // from its target.
    KT_EXPECT_EQ(field(16, 4) & S_IFMT, S_IFLNK);
    KT_EXPECT_EQ(field(48, 8), 10u);  // the text's length
    KT_EXPECT_EQ(sys_newstat("/st-missing", reinterpret_cast<new_stat*>(record)), -ENOENT);

    char text[32];
    // readlink adds no terminator, so the zero fill ends the string for the comparison below.
    memset(text, 0, sizeof text);
    KT_EXPECT_EQ(sys_readlink("/st-link", text, sizeof text), 10);
    KT_EXPECT_STREQ(text, "/st-target");
    // Cut to the buffer, without a terminating zero.
    memset(text, 'z', sizeof text);
    KT_EXPECT_EQ(sys_readlink("/st-link", text, 4), 4);
    // The fifth byte is still the fill, so neither a fifth character nor a zero was stored.
    KT_EXPECT(memcmp(text, "/st-z", 5) == 0);
    KT_EXPECT_EQ(sys_readlink("/st-link", text, 0), -EINVAL);
    KT_EXPECT_EQ(sys_readlink("/st-target", text, sizeof text), -EINVAL);
    // The fixture unlinks only its own path, so the link has to be removed here.
    sys_unlink("/st-link");
}

KTEST(stat, link_text_that_runs_off_its_page_is_refused) {
    credentials_guard kernel_buffers;
    static char text[PAGE_SIZE + 2];
    memset(text, 'l', sizeof text);
    text[0] = '/';
    text[PAGE_SIZE - 1] = 0;  // the longest text a page holds with its end
    KT_EXPECT_EQ(sys_symlink(text, "/st-long"), 0);
    char out[16];
    KT_EXPECT_EQ(sys_readlink("/st-long", out, sizeof out), long(sizeof out));
    path_walk_state walk;
    // The walk holds the dentry, and through it the inode used below, until path_release.
    KT_EXPECT_EQ(user_path_walk_link("/st-long", &walk), 0);
    inode* link = walk.pw_dentry->d_inode;
    // No room for the terminating zero: refused before the page is touched.
    text[PAGE_SIZE - 1] = 'l';
    text[PAGE_SIZE] = 0;
    // The length counts the terminating zero: PAGE_SIZE characters and the zero are one byte more
    // than a page.
    KT_EXPECT_EQ(block_symlink(link, text, PAGE_SIZE + 1), -ENAMETOOLONG);
    // A page whose text has lost its end reads as damage.
    page* p = find_get_page(link->i_mapping, 0);
    KT_EXPECT(p != nullptr);
    if (p) {
        // Overwrites the only zero in the page. The read below asks for just 16 bytes and must
        // still fail, so the check covers the whole text and not only the part copied.
        static_cast<char*>(page_address(p))[PAGE_SIZE - 1] = 'x';
        KT_EXPECT_EQ(sys_readlink("/st-long", out, sizeof out), -EIO);
        // Mends the text before the reference from find_get_page is dropped and the link is
        // unlinked.
        static_cast<char*>(page_address(p))[PAGE_SIZE - 1] = 0;
        __free_page(p);
    }
    path_release(&walk);
    sys_unlink("/st-long");
}
