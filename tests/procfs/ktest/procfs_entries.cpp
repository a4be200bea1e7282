// The proc tree's bookkeeping and the sequential-file output routines, which have no
// system-call surface of their own.
#include <tavek/ktest.h>
#include <tavek/proc_fs.h>
#include <tavek/seq_file.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/fs.h>
#include <tavek/file_table.h>
#include <tavek/namei.h>
#include <tavek/dcache.h>
#include <tavek/mount.h>
#include <tavek/errno.h>

namespace {

// The buffer pointer leads into the object itself, so a copy would still write to the original's
// 16 bytes.
struct small_seq {
    seq_file m = {};
    char buf[16] = {};
    small_seq() {
        m.buf = buf;
        m.size = sizeof buf;
    }
};

// Counts calls of kt_release; the test sets it to 0 just before the removal it watches.
constinit int kt_releases = 0;

// Clearing the pointer after the free lets the test see that the data is gone, and a second call
// would free only a null pointer.
int kt_release(inode*, file* f) {
    ++kt_releases;
    kfree(f->f_private);
    f->f_private = nullptr;
    return 0;
}

int kt_open(inode*, file* f) {
    f->f_private = kmalloc(64, gfp_kernel);
    return f->f_private ? 0 : -ENOMEM;
}

constinit file_operations kt_release_fops = {.open = kt_open, .release = kt_release};

}  // namespace

// After ten bytes, six more would make 16, the full size. The call fails and sets count to size,
// which is the overflow mark.
KTEST(procfs, seq_printf_that_fills_the_buffer_counts_as_overflow) {
    small_seq s;
    KT_EXPECT_EQ(seq_printf(&s.m, "%s", "0123456789"), 0);
    KT_EXPECT_EQ(s.m.count, 10);
    // Six more bytes would end exactly at the last byte: that is overflow.
    KT_EXPECT_EQ(seq_printf(&s.m, "%s", "abcdef"), -1);
    KT_EXPECT_EQ(s.m.count, s.m.size);
    small_seq t;
    KT_EXPECT_EQ(seq_printf(&t.m, "%s", "abcde"), 0);
    KT_EXPECT_EQ(t.m.count, 5);
}

KTEST(procfs, seq_escape_writes_octal) {
    seq_file m = {};
    char buf[64] = {};
    m.buf = buf;
    m.size = sizeof buf;
    KT_EXPECT_EQ(seq_escape(&m, "a b\tc\nd\\e", " \t\n\\"), 0);
    // count is the length of the output, so the terminator goes there before the string
    // comparison.
    buf[m.count] = 0;
    KT_EXPECT_STREQ(buf, "a\\040b\\011c\\012d\\134e");
    small_seq s;
    // The escape of the blank needs four bytes where two are left.
    KT_EXPECT_EQ(seq_escape(&s.m, "0123456789abcd ", " "), -1);
    KT_EXPECT_EQ(s.m.count, s.m.size);
    small_seq cut;
    // Plain characters are cut without an error: 20 go into 16 bytes and the result is 0. Only
    // count equal to size tells the caller that text was lost.
    KT_EXPECT_EQ(seq_escape(&cut.m, "0123456789abcdefghij", " "), 0);
    KT_EXPECT_EQ(cut.m.count, cut.m.size);
}

// seq_putc may use the last byte and still return 0, although count then equals size just as after
// an overflow. seq_puts differs: 16 bytes into 16 are refused.
KTEST(procfs, seq_putc_on_a_full_buffer_leaves_it_unmarked) {
    small_seq s;
    s.m.count = s.m.size - 1;
    KT_EXPECT_EQ(seq_putc(&s.m, 'x'), 0);
    KT_EXPECT_EQ(seq_putc(&s.m, 'y'), -1);
    KT_EXPECT_EQ(s.m.count, s.m.size);
    small_seq p;
    KT_EXPECT_EQ(seq_puts(&p.m, "0123456789abcdef"), -1);
    KT_EXPECT_EQ(p.m.count, p.m.size);
    small_seq q;
    KT_EXPECT_EQ(seq_puts(&q.m, "0123"), 0);
    KT_EXPECT_EQ(q.m.count, 4);
}

KTEST(procfs, paths_need_their_directories) {
    // The directory does not exist yet, so the path cannot be resolved and nothing is created.
    KT_EXPECT(create_proc_entry("kt_a/b", 0, nullptr) == nullptr);
    proc_entry* a = proc_mkdir("kt_a", nullptr);
    KT_EXPECT(a != nullptr);
    if (!a) return;
    proc_entry* b = create_proc_entry("kt_a/b", 0, nullptr);
    KT_EXPECT(b != nullptr);
    if (b) {
        // A mode of 0 turns into a regular file that everyone may read.
        KT_EXPECT_EQ(b->mode, S_IFREG | 0444);
        KT_EXPECT_EQ(b->nlink, 1);
        KT_EXPECT(b->parent == a);
        KT_EXPECT(b->low_ino >= PROC_DYNAMIC_BASE && b->low_ino < PROC_DYNAMIC_BASE + PROC_DYNAMIC_COUNT);
    }
    // A directory starts with two links. The file b adds none, while each subdirectory adds one,
    // so c brings the count to 3.
    KT_EXPECT_EQ(a->nlink, 2);
    proc_entry* c = proc_mkdir("kt_a/c", nullptr);
    KT_EXPECT(c != nullptr);
    KT_EXPECT_EQ(a->nlink, 3);
    // S_IFDIR without permission bits gets 0555.
    proc_entry* dir = create_proc_entry("kt_a/d", S_IFDIR, nullptr);
    KT_EXPECT(dir && dir->mode == (S_IFDIR | 0555) && dir->nlink == 2);
    KT_EXPECT(create_proc_entry("", 0, a) == nullptr);
    KT_EXPECT(create_proc_entry(nullptr, 0, a) == nullptr);
    remove_proc_entry("kt_a/d", nullptr);
    remove_proc_entry("kt_a/c", nullptr);
    KT_EXPECT_EQ(a->nlink, 2);
    remove_proc_entry("kt_a/b", nullptr);
    // Removing a name that is not there must change nothing.
    remove_proc_entry("kt_a/missing", nullptr);
    KT_EXPECT(a->subdir == nullptr);
    remove_proc_entry("kt_a", nullptr);
}

KTEST(procfs, a_second_name_hides_the_first_until_removed) {
    proc_entry* first = create_proc_entry("kt_twice", 0, nullptr);
    proc_entry* second = create_proc_entry("kt_twice", 0, nullptr);
    KT_EXPECT(first && second && first != second);
    // The newest entry stands first in the list that lookup walks.
    KT_EXPECT(proc_root.subdir == second);
    // Removal by name takes the first match, which is the newer entry, and the older one becomes
    // visible again.
    remove_proc_entry("kt_twice", nullptr);
    KT_EXPECT(proc_root.subdir == first);
    remove_proc_entry("kt_twice", nullptr);
}

KTEST(procfs, a_busy_entry_is_freed_by_its_last_user) {
    proc_entry* e = create_proc_entry("kt_busy", 0, nullptr);
    KT_EXPECT(e != nullptr);
    if (!e) return;
    u16 ino = e->low_ino;
    // The extra reference keeps the record alive through the removal, so its fields can still be
    // read. After de_put it must not be touched.
    de_get(e);
    remove_proc_entry("kt_busy", nullptr);
    KT_EXPECT_EQ(e->deleted, 1);
    KT_EXPECT_EQ(e->nlink, 0);
    // Its number stays taken while the record lives.
    proc_entry* other = create_proc_entry("kt_other", 0, nullptr);
    KT_EXPECT(other && other->low_ino != ino);
    de_put(e);
    remove_proc_entry("kt_other", nullptr);
}

KTEST(procfs, inode_numbers_run_out_cleanly) {
    static proc_entry* made[PROC_DYNAMIC_COUNT];
    int n = 0;
    while (n < int(PROC_DYNAMIC_COUNT)) {
        char name[16];
        snprintf(name, sizeof name, "kt_%d", n);
        proc_entry* e = create_proc_entry(name, 0, nullptr);
        if (!e) break;
        made[n++] = e;
    }
    // The loop has to stop on a failed create, because entries made outside this test already hold
    // some of the numbers.
    KT_EXPECT(n > 0 && n < int(PROC_DYNAMIC_COUNT));
    // The one that did not get a number is not in the tree.
    int listed = 0;
    for (proc_entry* e = proc_root.subdir; e; e = e->next)
        if (!strncmp(e->name, "kt_", 3)) listed++;
    KT_EXPECT_EQ(listed, n);
    // Going from newest to oldest, each entry is at the front of the list when it is removed.
    for (int i = n - 1; i >= 0; i--) {
        char name[16];
        snprintf(name, sizeof name, "kt_%d", i);
        remove_proc_entry(name, nullptr);
    }
    // Success here proves that the removals gave their numbers back.
    proc_entry* again = create_proc_entry("kt_again", 0, nullptr);
    KT_EXPECT(again != nullptr);
    remove_proc_entry("kt_again", nullptr);
}

// Removing an entry revokes its open files: each must be released then, not left for a last
// fput that finds no operations (the private data would never be freed).
KTEST(procfs, removing_an_entry_releases_its_open_files) {
    proc_entry* e = create_proc_entry("kt_open", 0, nullptr);
    KT_EXPECT(e != nullptr && proc_mnt != nullptr);
    if (!e || !proc_mnt) return;
    // Set before the file is opened, as the open must go through kt_open to obtain the private
    // data.
    e->proc_fops = &kt_release_fops;
    dentry* d = lookup_one_len("kt_open", proc_mnt->mnt_root, 7);
    KT_EXPECT(!IS_ERR(d) && d && d->d_inode);
    if (IS_ERR(d) || !d || !d->d_inode) {
        remove_proc_entry("kt_open", nullptr);
        return;
    }
    file* f = dentry_open(d, mount_get(proc_mnt), O_RDONLY);
    KT_EXPECT(!IS_ERR(f));
    if (IS_ERR(f)) {
        remove_proc_entry("kt_open", nullptr);
        return;
    }
    KT_EXPECT(f->f_private != nullptr);
    kt_releases = 0;
    remove_proc_entry("kt_open", nullptr);
    KT_EXPECT_EQ(kt_releases, 1);
    // Without operations the last fput has nothing to call, so the count stays at 1.
    KT_EXPECT(f->f_ops == nullptr);
    KT_EXPECT(f->f_private == nullptr);
    fput(f);
    KT_EXPECT_EQ(kt_releases, 1);
}
