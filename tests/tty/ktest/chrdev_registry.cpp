// The character-device registry and the memory, misc and random devices, opened through
// their majors as a device file would be.
#include "tty_fixture.h"
#include "tests/vm/ktest/mmap_fixture.h"
#include "tests/tmpfs/ktest/tmpfs_fixture.h"
#include <tavek/chrdev.h>
#include <tavek/block_dev.h>
#include <tavek/module.h>
#include <tavek/memdev.h>
#include <tavek/miscdevice.h>
#include <tavek/random.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/capability.h>
#include <asm/page.h>
#include <asm/mmu.h>
#include <asm/uaccess.h>
#include <tavek/vmalloc.h>
#include <tavek/shmem.h>
#include <tavek/super.h>
#include "drivers/char/random/random_internal.h"

namespace {

// Drives the character-device layer with open files built by hand. A dev_file ties an inode, a
// dentry and a file together; its open goes through chrdev_open, which leaves the driver's
// operations in f_ops, so reads, writes and mappings must follow a successful open. The registry,
// the misc list and the random pool are shared by all cases, so a case gives back the majors and
// minors it takes and sets the pool state it depends on. The two empty operation tables here
// differ only by address, which is enough to tell whose registration was found.
constexpr file_operations ops_a = {};
constexpr file_operations ops_b = {};

// The device files' own file system, as far as a mapping looks at it.
super_block dev_files_sb;

// The records point at one another inside the same object, so a dev_file must not be copied or
// moved. It has no destructor: a use of a module taken by open stays until the case clears it.
struct dev_file {
    inode node;
    dentry entry;
    file f;
    explicit dev_file(u16 device, u32 flags = O_RDWR) {
        memset(&node, 0, sizeof node);
        memset(&entry, 0, sizeof entry);
        memset(&f, 0, sizeof f);
        node.i_rdev = device;
        node.i_mapping = &node.i_data;
        node.i_sb = &dev_files_sb;
        entry.d_inode = &node;
        f.f_dentry = &entry;
        f.f_flags = flags;
        // One reference stands for this object itself. Mappings add and drop their own, so the
        // count has to be back at 1 before the object goes out of scope.
        f.f_count = 1;
        list_init(&f.f_link);
    }
    int open() { return chrdev_open(&node, &f); }
    // Works only after open, since f_ops is null until then. The file's own position is passed, so
    // calls follow on from each other and a case can set f_pos to choose the offset.
    ssize_t read(void* b, size_t n) { return f.f_ops->read(&f, static_cast<char*>(b), n, &f.f_pos); }
    ssize_t write(const void* b, size_t n) {
        return f.f_ops->write(&f, static_cast<const char*>(b), n, &f.f_pos);
    }
};

// Runs a body without the capabilities and identity of the boot task.
struct unprivileged {
    // The member initialisers save the old values before the constructor body overwrites them, and
    // the destructor puts them back on any way out of the scope.
    unsigned long caps = current->caps_effective;
    uid_t euid = current->euid;
    unprivileged() {
        current->caps_effective = 0;
        current->euid = 1000;
    }
    ~unprivileged() {
        current->caps_effective = caps;
        current->euid = euid;
    }
};

}

KTEST(chrdev, dynamic_majors_come_from_the_top_and_names_must_match) {
    chrdev_boot_once();
    // Major 0 asks for a free one, searched downwards from 254. The second registration therefore
    // gets the next lower number, provided nothing else holds it.
    int first = register_chrdev(0, "kt-a", &ops_a);
    int second = register_chrdev(0, "kt-b", &ops_b);
    KT_EXPECT(first > 0 && first <= 254);
    KT_EXPECT_EQ(second, first - 1);
    // The same name and table on a taken major is accepted again; a different table is refused,
    // even under the same name.
    KT_EXPECT_EQ(register_chrdev(unsigned(first), "kt-a", &ops_a), 0);
    KT_EXPECT_EQ(register_chrdev(unsigned(first), "kt-a", &ops_b), -EBUSY);
    KT_EXPECT_EQ(register_chrdev(255, "kt-c", &ops_a), -EINVAL);
    // The name has to match the registered one. The check after this shows that a refused removal
    // leaves the entry in place.
    KT_EXPECT_EQ(unregister_chrdev(unsigned(first), "other"), -EINVAL);
    KT_EXPECT(chrdev_majors[first].fops == &ops_a);
    KT_EXPECT_EQ(unregister_chrdev(unsigned(first), "kt-a"), 0);
    KT_EXPECT_EQ(unregister_chrdev(unsigned(second), "kt-b"), 0);
    KT_EXPECT_EQ(unregister_chrdev(unsigned(second), "kt-b"), -EINVAL);
}

KTEST(chrdev, device_list_and_names) {
    chrdev_boot_once();
    static char page[4096];
    int len = get_device_list(page);
    KT_EXPECT(len > 0);
    // The 27 characters are the heading with its newline, 19, and the first line, 8. Majors are
    // right-aligned in three columns.
    KT_EXPECT(!strncmp(page, "Character devices:\n  1 mem\n", 27));
    KT_EXPECT(strstr(page, "\n  4 ttyS\n") != nullptr);
    KT_EXPECT(strstr(page, "\n 10 misc\n") != nullptr);
    KT_EXPECT_STREQ(cdevname(mkdev(1, 3)), "mem(1,3)");
    KT_EXPECT_STREQ(cdevname(mkdev(200, 7)), "unknown-char(200,7)");
}

// Long device names used to run the character and block lists past their page.
KTEST(chrdev, device_lists_with_long_names_stay_in_their_page) {
    chrdev_boot_once();
    // Names of 239 characters, 12 for each kind, make 5736 bytes before numbers and newlines, well
    // over one page.
    static char name[240];
    memset(name, 'c', sizeof name - 1);
    name[sizeof name - 1] = 0;
    static constexpr block_device_operations bops = {};
    int chars[12] = {}, blocks[12] = {};
    for (int n = 0; n < 12; ++n) {
        chars[n] = register_chrdev(0, name, &ops_a);
        blocks[n] = register_blkdev(0, name, &bops);
    }
    // Two pages: the list may fill the first, never touch the second.
    char* page = reinterpret_cast<char*>(__get_free_pages(gfp_kernel, 1));
    KT_EXPECT(page != nullptr);
    if (page) {
        // The fill marks bytes the list did not write, so a single changed byte in the second page
        // shows an overrun.
        memset(page, 0x5a, 2 * PAGE_SIZE);
        int len = get_device_list(page);
        KT_EXPECT(len > 0 && len < int(PAGE_SIZE));
        // Equal lengths mean the text is ended by a zero exactly where the returned count says.
        KT_EXPECT_EQ(int(strlen(page)), len);
        bool clean = true;
        for (u32 i = PAGE_SIZE; i < 2 * PAGE_SIZE; ++i) clean &= page[i] == 0x5a;
        KT_EXPECT(clean);
        KT_EXPECT(len > 0 && page[len - 1] == '\n');
        // A list of short names has room for the block list after the character one.
        for (int n = 0; n < 12; ++n) {
            if (chars[n] > 0) unregister_chrdev(unsigned(chars[n]), name);
            // Cleared so that the last loop does not unregister the major a second time. If the
            // pages could not be had, that loop still finds the majors and frees them.
            chars[n] = 0;
        }
        memset(page, 0x5a, 2 * PAGE_SIZE);
        // The limit includes the ending zero. Byte 300 is the first one outside it and must keep
        // its fill, while a limit of 10 has no room for a line and gives 0.
        len = blkdev_list_text(page, 300);
        KT_EXPECT(len > 0 && len < 300 && page[len] == 0 && page[len - 1] == '\n');
        KT_EXPECT_EQ(page[300], 0x5a);
        KT_EXPECT_EQ(blkdev_list_text(page, 10), 0);
        free_pages(reinterpret_cast<unsigned long>(page), 1);
    }
    // Runs whether or not the pages were allocated. The names must go in either case, because they
    // would fill the lists that later cases read.
    for (int n = 0; n < 12; ++n) {
        if (chars[n] > 0) unregister_chrdev(unsigned(chars[n]), name);
        if (blocks[n] > 0) unregister_blkdev(unsigned(blocks[n]), name);
    }
}

// The open file's operations belong to their module while it is open: opening used to take
// no use of it, though the last fput gives one back.
KTEST(chrdev, opening_a_module_device_takes_a_use_of_the_module) {
    chrdev_boot_once();
    static loaded_module owner = {};
    static file_operations owned = {};
    owned.owner = &owner;
    int major = register_chrdev(0, "kt-owned", &owned);
    KT_EXPECT(major > 0);
    if (major <= 0) return;
    dev_file f(mkdev(unsigned(major), 0));
    KT_EXPECT_EQ(f.open(), 0);
    KT_EXPECT(f.f.f_ops == &owned);
    // The use stays at 1 from here on, because nothing closes f. The refused open below must leave
    // it there.
    KT_EXPECT_EQ(owner.use_count, 1);
    // A module on its way out gives no operations.
    owner.flags |= MODULE_DELETED;
    dev_file g(mkdev(unsigned(major), 0));
    KT_EXPECT_EQ(g.open(), -ENODEV);
    KT_EXPECT_EQ(owner.use_count, 1);
    // Clears both the deleted flag and the use that f still holds before the major is given back.
    owner = {};
    KT_EXPECT_EQ(unregister_chrdev(unsigned(major), "kt-owned"), 0);
}

KTEST(chrdev, opening_free_majors_and_unowned_terminal_minors) {
    chrdev_boot_once();
    dev_file nothing(mkdev(200, 0));
    KT_EXPECT_EQ(nothing.open(), -ENODEV);
    // Major 4 is registered, but no terminal driver owns minor 200.
    dev_file no_line(mkdev(4, 200));
    KT_EXPECT_EQ(no_line.open(), -ENODEV);
    // The major has a driver but minor 6 has no device behind it, which gives -ENXIO and not the
    // -ENODEV of a free major.
    dev_file bad_minor(mkdev(1, 6));
    KT_EXPECT_EQ(bad_minor.open(), -ENXIO);
}

KTEST(chrdev, null_zero_and_full) {
    chrdev_boot_once();
    // 20000 bytes are four whole pages and 3616 bytes more, so the long read below has to cover
    // several pages and a partial one.
    static char buf[20000];
    dev_file null(mkdev(1, 3));
    KT_EXPECT_EQ(null.open(), 0);
    KT_EXPECT_EQ(null.read(buf, 100), 0);
    KT_EXPECT_EQ(null.write(buf, 12345), 12345);
    // A count too large for the signed result is reported as the largest it can hold, not
    // as an error number.
    KT_EXPECT_EQ(null.write(buf, 0xffffffffu), 0x7fffffff);
    // A seek reports position 0 whatever offset it was given.
    KT_EXPECT_EQ(null.f.f_ops->llseek(&null.f, 99, 0), 0);

    dev_file zero(mkdev(1, 5));
    KT_EXPECT_EQ(zero.open(), 0);
    memset(buf, 0x5a, sizeof buf);
    KT_EXPECT_EQ(zero.read(buf, 10), 10);
    KT_EXPECT_EQ(buf[9], 0);
    // The byte just after the count keeps its fill, so the read cleared no more than it was asked
    // to.
    KT_EXPECT_EQ(buf[10], 0x5a);
    KT_EXPECT_EQ(zero.read(buf, sizeof buf), (ssize_t)sizeof buf);
    bool all_zero = true;
    for (char c : buf) all_zero &= c == 0;
    KT_EXPECT(all_zero);
    KT_EXPECT_EQ(zero.write(buf, 7), 7);

    dev_file full(mkdev(1, 7));
    KT_EXPECT_EQ(full.open(), 0);
    KT_EXPECT_EQ(full.write(buf, 1), -ENOSPC);
    // Set to 1 first, so the zero found afterwards must have come from the read.
    buf[0] = 1;
    KT_EXPECT_EQ(full.read(buf, 1), 1);
    KT_EXPECT_EQ(buf[0], 0);
}

KTEST(chrdev, zero_read_into_a_bad_user_buffer) {
    chrdev_boot_once();
    map_fixture m;
    MAP_FIXTURE_READY(m);
    // The other cases read into kernel buffers. With the limit at 1 for this scope, the buffer is
    // checked as a user address instead.
    scoped_value<decltype(current->thread.address_limit)> user(current->thread.address_limit, 1);
    dev_file zero(mkdev(1, 5));
    KT_EXPECT_EQ(zero.open(), 0);
    // Neither address is backed by user memory, one high and one just above the null page. The
    // error must come back instead of a count of 16.
    KT_EXPECT_EQ(zero.read(reinterpret_cast<void*>(0x90000000), 16), -EFAULT);
    KT_EXPECT_EQ(zero.read(reinterpret_cast<void*>(0x1000), 16), -EFAULT);
}

KTEST(chrdev, mem_kmem_and_port_refuse_unprivileged_openers) {
    chrdev_boot_once();
    // Taken after the boot step, so only the opens run without rights. The refusal comes at open,
    // before there is a file that could be read.
    unprivileged as_user;
    const unsigned minors[] = {1, 2, 4};
    for (unsigned minor : minors) {
        dev_file f(mkdev(1, minor));
        KT_EXPECT_EQ(f.open(), -EPERM);
    }
}

KTEST(chrdev, mem_and_kmem_never_fault_on_any_offset) {
    chrdev_boot_once();
    static char buf[64];
    // The first physical address after memory. A read starting there gives 0, and one starting 4
    // bytes earlier is cut from 16 to 4.
    unsigned long end = __pa(high_memory);
    dev_file mem(mkdev(1, 1));
    KT_EXPECT_EQ(mem.open(), 0);
    mem.f.f_pos = end;
    KT_EXPECT_EQ(mem.read(buf, 16), 0);
    mem.f.f_pos = end - 4;
    KT_EXPECT_EQ(mem.read(buf, 16), 4);
    KT_EXPECT_EQ(mem.f.f_pos, (loff_t)end);
    // Three positions that could go wrong in 32-bit arithmetic: 0xfffffff0 plus 16 wraps to zero,
    // the second does not fit in 32 bits, and the third is negative. All must read as the end of
    // the file.
    const loff_t positions[] = {loff_t(0xfffffff0), loff_t(0x7fffffffffffll), loff_t(-16)};
    for (loff_t pos : positions) {
        mem.f.f_pos = pos;
        KT_EXPECT_EQ(mem.read(buf, 16), 0);
    }
    dev_file kmem(mkdev(1, 2));
    KT_EXPECT_EQ(kmem.open(), 0);
    static const char marker[] = "kmem marker";
    // The position in this device is a kernel virtual address, so it can point straight at the
    // static text. The size includes the ending zero, which the string comparison needs.
    kmem.f.f_pos = (unsigned long)marker;
    KT_EXPECT_EQ(kmem.read(buf, sizeof marker), (ssize_t)sizeof marker);
    KT_EXPECT_STREQ(buf, marker);
    // Addresses with nothing to read behind them, from null to the top of the address space. They
    // give 0 bytes and no fault.
    const unsigned long addresses[] = {0, 0x1000, 0x80dff000, 0xfffffff0};
    for (unsigned long pos : addresses) {
        kmem.f.f_pos = pos;
        KT_EXPECT_EQ(kmem.read(buf, 16), 0);
    }
    dev_file port(mkdev(1, 4));
    KT_EXPECT_EQ(port.open(), 0);
    // There are 65536 ports, so 6 are left from 65530 and the read stops there.
    port.f.f_pos = 65530;
    KT_EXPECT_EQ(port.read(buf, 16), 6);
    KT_EXPECT_EQ(port.f.f_pos, 65536);
}

KTEST(chrdev, misc_minors) {
    chrdev_boot_once();
    misc_device a = {MISC_DYNAMIC_MINOR, "kt-a", &ops_a, nullptr, nullptr, nullptr};
    misc_device b = {MISC_DYNAMIC_MINOR, "kt-b", &ops_b, nullptr, nullptr, nullptr};
    misc_device c = {63, "kt-c", &ops_a, nullptr, nullptr, nullptr};
    // Registering writes the chosen minor into the record, counting down from 63. The repeated
    // call for a below therefore asks for minor 63, which is taken.
    KT_EXPECT_EQ(misc_register(&a), 0);
    KT_EXPECT_EQ(misc_register(&b), 0);
    KT_EXPECT_EQ(a.minor, 63);
    KT_EXPECT_EQ(b.minor, 62);
    KT_EXPECT_EQ(misc_register(&c), -EBUSY);
    KT_EXPECT_EQ(misc_register(&a), -EBUSY);
    static char page[4096];
    char* start = nullptr;
    int eof = 0;
    int len = misc_proc_read(page, &start, 0, 4096, &eof, nullptr);
    // The text is ended here by its length, so the comparison does not depend on the callee adding
    // a zero.
    page[len] = 0;
    // The latest registration is listed first.
    KT_EXPECT_STREQ(page, " 62 kt-b\n 63 kt-a\n");
    dev_file opened(mkdev(MISC_MAJOR, 62));
    KT_EXPECT_EQ(opened.open(), 0);
    // Opening through the misc major ends with the operations of the minor's own device, not those
    // of the misc driver.
    KT_EXPECT(opened.f.f_ops == &ops_b);
    dev_file missing(mkdev(MISC_MAJOR, 7));
    KT_EXPECT_EQ(missing.open(), -ENODEV);
    // The records are on this stack, so they must leave the list before the case returns. A second
    // removal finds nothing and gives -EINVAL.
    KT_EXPECT_EQ(misc_deregister(&a), 0);
    KT_EXPECT_EQ(misc_deregister(&a), -EINVAL);
    KT_EXPECT_EQ(misc_deregister(&b), 0);
}

KTEST(chrdev, random_devices) {
    chrdev_boot_once();
    static u8 buf[1000];
    dev_file urandom(mkdev(1, 9));
    KT_EXPECT_EQ(urandom.open(), 0);
    memset(buf, 0, sizeof buf);
    KT_EXPECT_EQ(urandom.read(buf, 64), 64);
    int nonzero = 0;
    for (int i = 0; i < 64; i++) nonzero += buf[i] != 0;
    // A random byte is zero once in 256 times, so about 64 of 64 should be nonzero. Half is a
    // loose bound that chance will not break, yet it catches a buffer left unfilled.
    KT_EXPECT(nonzero > 32);

    // Nonblocking, so that a read from an empty pool returns -EAGAIN and the case does not wait
    // for entropy.
    dev_file random(mkdev(1, 8), O_RDWR | O_NONBLOCK);
    KT_EXPECT_EQ(random.open(), 0);
    // Starts at -1, so the zero seen below must have been written by the second call.
    int count = -1;
    int zero = 0;
    KT_EXPECT_EQ(random.f.f_ops->ioctl(&random.node, &random.f, 0x20005204, 0), 0);
    KT_EXPECT_EQ(random.f.f_ops->ioctl(&random.node, &random.f, 0x40045200, (unsigned long)&count), 0);
    KT_EXPECT_EQ(count, zero);
    KT_EXPECT_EQ(random.read(buf, 10), -EAGAIN);
    int credit = 400;
    KT_EXPECT_EQ(random.f.f_ops->ioctl(&random.node, &random.f, 0x80045201, (unsigned long)&credit), 0);
    // 400 bits give 50 bytes, whatever was asked for.
    KT_EXPECT_EQ(random.read(buf, 1000), 50);
    // Writes mix data in and credit nothing.
    KT_EXPECT_EQ(random.f.f_ops->ioctl(&random.node, &random.f, 0x20005204, 0), 0);
    KT_EXPECT_EQ(random.write("abcde", 5), 5);
    KT_EXPECT_EQ(random.f.f_ops->ioctl(&random.node, &random.f, 0x40045200, (unsigned long)&count), 0);
    KT_EXPECT_EQ(count, 0);
    {
        // The credit call that worked above is refused without privileges, since it would let a
        // user claim entropy that is not there.
        unprivileged as_user;
        KT_EXPECT_EQ(random.f.f_ops->ioctl(&random.node, &random.f, 0x80045201, (unsigned long)&credit), -EPERM);
        KT_EXPECT_EQ(random.f.f_ops->ioctl(&random.node, &random.f, 0x20005206, 0), -EPERM);
    }
    u8 uuid[16];
    generate_random_uuid(uuid);
    // The marks of a random UUID: version 4 in the high half of byte 6, and the bits 10 at the top
    // of byte 8.
    KT_EXPECT_EQ(uuid[6] >> 4, 4);
    KT_EXPECT_EQ(uuid[8] >> 6, 2);
}

KTEST(chrdev, half_md4_and_syn_cookies) {
    chrdev_boot_once();
    const u32 chain[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const u32 in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    u32 h = half_md4_transform(chain, in);
    // Only the last word differs, so the hash has to depend on the end of the input. The same
    // input must give the same value again.
    const u32 in2[8] = {1, 2, 3, 4, 5, 6, 7, 9};
    KT_EXPECT(h != half_md4_transform(chain, in2));
    KT_EXPECT_EQ(h, half_md4_transform(chain, in));
    u32 cookie = syn_cookie_make(0x0a000001, 0x0a000002, 1234, 80, 777, 10, 0x5);
    // The cookie is made at count 10 and checked at 11 with a limit of 4, so an age of 1 gives the
    // data back. At 20 the age is 10 and the answer is all ones, as it is for a changed address.
    KT_EXPECT_EQ(syn_cookie_check(cookie, 0x0a000001, 0x0a000002, 1234, 80, 777, 11, 4), 0x5u);
    KT_EXPECT_EQ(syn_cookie_check(cookie, 0x0a000001, 0x0a000002, 1234, 80, 777, 20, 4), 0xffffffffu);
    KT_EXPECT_EQ(syn_cookie_check(cookie, 0x0a000001, 0x0a000003, 1234, 80, 777, 11, 4), 0xffffffffu);
}

// A cookie changed anywhere, its low bits above all, is refused rather than decoded as
// another MSS index; each index still comes back from its own cookie.
KTEST(chrdev, altered_syn_cookies_are_refused) {
    chrdev_boot_once();
    for (u32 index = 0; index < 8; index++) {
        u32 cookie = syn_cookie_make(0xc0000201, 0xc0000202, 40000, 5000, 0x12345678, 7, index);
        KT_EXPECT_EQ(syn_cookie_check(cookie, 0xc0000201, 0xc0000202, 40000, 5000, 0x12345678, 8, 4), index);
        // Small steps could turn one index into another valid one: index 2 plus 1 would read as 3.
        // The last two values are -1 and -7 in 32 bits and step downwards.
        const u32 deltas[] = {1, 2, 3, 4, 7, 8, 0x10, 0x100, 0x10000, 0x800000, 0x1000000, 0xffffffff, 0xfffffff9};
        for (u32 d : deltas)
            KT_EXPECT_EQ(syn_cookie_check(cookie + d, 0xc0000201, 0xc0000202, 40000, 5000, 0x12345678, 8, 4),
                         0xffffffffu);
        // Flips the 32 bits one at a time, so no position may go unchecked.
        for (int bit = 0; bit < 32; bit++)
            KT_EXPECT_EQ(syn_cookie_check(cookie ^ (1u << bit), 0xc0000201, 0xc0000202, 40000, 5000, 0x12345678, 8,
                                          4), 0xffffffffu);
    }
}

KTEST(chrdev, special_inodes_share_one_record_per_device) {
    chrdev_boot_once();
    static inode a, b, c;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    memset(&c, 0, sizeof c);
    init_special_inode(&a, S_IFCHR | 0600, mkdev(1, 3));
    init_special_inode(&b, S_IFCHR | 0600, mkdev(1, 3));
    KT_EXPECT(a.i_fops == &def_chr_fops);
    KT_EXPECT_EQ(a.i_rdev, mkdev(1, 3));
    KT_EXPECT(a.i_cdev != nullptr);
    KT_EXPECT(a.i_cdev == b.i_cdev);
    // Both inodes hold a reference on the record for device 1,3. After the second cdput the record
    // may be gone, so a.i_cdev is not used again.
    KT_EXPECT_EQ(a.i_cdev->cd_count, 2);
    cdput(b.i_cdev);
    KT_EXPECT_EQ(a.i_cdev->cd_count, 1);
    cdput(a.i_cdev);
    // A socket inode is given operations whose open refuses with -ENXIO, because a socket is not
    // reached by opening its name.
    init_special_inode(&c, S_IFSOCK | 0600, 0);
    KT_EXPECT(c.i_fops == &bad_sock_fops);
    dev_file sock(0);
    sock.node.i_fops = c.i_fops;
    KT_EXPECT_EQ(c.i_fops->open(&sock.node, &sock.f), -ENXIO);
    // A mode of no special type keeps the operations the inode had.
    c.i_fops = &ops_a;
    init_special_inode(&c, S_IFREG | 0644, 0);
    KT_EXPECT(c.i_fops == &ops_a);
    // Opening through the default character operations reaches the driver of the major.
    dev_file zero(mkdev(1, 5));
    zero.f.f_ops = &def_chr_fops;
    // This open finds the driver by major and replaces f_ops, so the read that follows goes to the
    // zero device.
    KT_EXPECT_EQ(zero.f.f_ops->open(&zero.node, &zero.f), 0);
    static char buf[4] = {1, 1, 1, 1};
    KT_EXPECT_EQ(zero.read(buf, 4), 4);
    KT_EXPECT_EQ(buf[3], 0);
}

KTEST(chrdev, pool_sizes_come_from_the_table) {
    chrdev_boot_once();
    KT_EXPECT_EQ(change_poolsize(1000), 0);
    // The 1000 bytes are rounded up to 1024, which is 256 words of 4 bytes.
    KT_EXPECT_EQ(random_state->desc.poolwords, 256);
    KT_EXPECT_EQ(change_poolsize(50), -EINVAL);
    // A refused size leaves the pool as it was. Negative and huge sizes are refused too, and the
    // 512 bytes accepted last make 128 words.
    KT_EXPECT_EQ(random_state->desc.poolwords, 256);
    KT_EXPECT_EQ(change_poolsize(0x7fffffff), -EINVAL);
    KT_EXPECT_EQ(change_poolsize(-4), -EINVAL);
    KT_EXPECT_EQ(change_poolsize(512), 0);
    KT_EXPECT_EQ(random_state->desc.poolwords, 128);
}

KTEST(chrdev, kmem_reaches_the_vmalloc_range) {
    chrdev_boot_once();
    char* area = static_cast<char*>(vmalloc(2 * PAGE_SIZE));
    KT_EXPECT(area != nullptr);
    if (!area) return;
    memset(area, 'v', 2 * PAGE_SIZE);
    dev_file kmem(mkdev(1, 2));
    KT_EXPECT_EQ(kmem.open(), 0);
    static char buf[PAGE_SIZE + 64];
    // Across a page of the area, in more than one pass.
    kmem.f.f_pos = (unsigned long)area + 100;
    // Starts 100 bytes into the area and runs for 4146, so it crosses into the second page and
    // ends at offset 4246, inside the 8192.
    KT_EXPECT_EQ(kmem.read(buf, PAGE_SIZE + 50), ssize_t(PAGE_SIZE + 50));
    KT_EXPECT_EQ(buf[0], 'v');
    KT_EXPECT_EQ(buf[PAGE_SIZE + 49], 'v');
    KT_EXPECT_EQ(kmem.f.f_pos, loff_t((unsigned long)area + 100 + PAGE_SIZE + 50));
    kmem.f.f_pos = (unsigned long)area + PAGE_SIZE;
    KT_EXPECT_EQ(kmem.write("kmem", 4), 4);
    KT_EXPECT_EQ(memcmp(area + PAGE_SIZE, "kmem", 4), 0);
    // The write moved the position to 4 bytes past the page start, which is still readable. The
    // error can therefore only come from the bad destination.
    KT_EXPECT_EQ(kmem.read(reinterpret_cast<void*>(0x10), 16), -EFAULT);
    vfree(area);
    // Past every area there is nothing to read or write, and nothing faults.
    kmem.f.f_pos = 0xfffff000;
    KT_EXPECT_EQ(kmem.read(buf, 64), 0);
    KT_EXPECT_EQ(kmem.write(buf, 64), 0);
}

KTEST(chrdev, zero_mappings_private_and_shared) {
    chrdev_boot_once();
    // A shared mapping of this device is backed by a tmpfs file, so the internal mount has to
    // exist first.
    tmpfs_ready();
    map_fixture m;
    MAP_FIXTURE_READY(m);
    dev_file zero(mkdev(1, 5));
    KT_EXPECT_EQ(zero.open(), 0);
    // The open leaves f_mode as the constructor zeroed it, so the read and write rights a mapping
    // asks for are set by hand.
    zero.f.f_mode = FMODE_READ | FMODE_WRITE;
    constexpr unsigned long base = 0x40000000, shared = 0x40100000;
    long r;
    {
        // The map is changed with its semaphore held for writing. The guard ends with the block,
        // before the user accesses below fault pages into the same map.
        write_guard held(&m.map->map_sem);
        r = long(do_mmap_pgoff(&zero.f, base, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_FIXED, 0));
    }
    KT_EXPECT_EQ(r, long(base));
    // Starts nonzero, so the zero must come from the mapped page.
    u8 v = 0xee;
    KT_EXPECT_EQ(user_read_value(v, reinterpret_cast<const u8*>(base + PAGE_SIZE)), 0);
    KT_EXPECT_EQ(v, 0);
    u8 mark = 0x5a;
    KT_EXPECT_EQ(user_write_value(mark, reinterpret_cast<u8*>(base + PAGE_SIZE + 7)), 0);
    KT_EXPECT_EQ(user_read_value(v, reinterpret_cast<const u8*>(base + PAGE_SIZE + 7)), 0);
    KT_EXPECT_EQ(v, 0x5a);
    // The write took a copy: the other pages and the zero page itself stay zero.
    KT_EXPECT_EQ(user_read_value(v, reinterpret_cast<const u8*>(base + 7)), 0);
    KT_EXPECT_EQ(v, 0);
    KT_EXPECT_EQ(zero_page[7], 0);
    {
        write_guard held(&m.map->map_sem);
        r = long(do_mmap_pgoff(&zero.f, shared, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_FIXED, 0));
    }
    KT_EXPECT_EQ(r, long(shared));
    vm_area_struct* a = find_vma(m.map, shared);
    // The area carries a tmpfs file of its own in place of the device file, and that file holds
    // the shared pages.
    KT_EXPECT(a && a->file && a->file != &zero.f && a->ops == &shmem_area_ops);
    KT_EXPECT_EQ(user_write_value(mark, reinterpret_cast<u8*>(shared + PAGE_SIZE)), 0);
    KT_EXPECT_EQ(user_read_value(v, reinterpret_cast<const u8*>(shared + PAGE_SIZE)), 0);
    KT_EXPECT_EQ(v, 0x5a);
    KT_EXPECT_EQ(m.munmap(shared, 2 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(m.munmap(base, 3 * PAGE_SIZE), 0);
    // Both mappings are gone, so no area may still point at this file on the stack.
    KT_EXPECT_EQ(zero.f.f_count, 1);
}

KTEST(chrdev, mem_mappings_check_the_offset) {
    chrdev_boot_once();
    map_fixture m;
    MAP_FIXTURE_READY(m);
    constexpr unsigned long base = 0x40000000;
    unsigned long end_page = __pa(high_memory) >> PAGE_SHIFT;
    // Maps at the same fixed address on each call, so a case unmaps one result before asking for
    // the next. The semaphore is released on return, before the area is looked at.
    auto map_mem = [&](dev_file& f, unsigned long pages, unsigned long pgoff) {
        write_guard held(&m.map->map_sem);
        return long(do_mmap_pgoff(&f.f, base, pages * PAGE_SIZE, PROT_READ | PROT_WRITE,
                                  MAP_SHARED | MAP_FIXED, pgoff));
    };
    dev_file mem(mkdev(1, 1));
    KT_EXPECT_EQ(mem.open(), 0);
    mem.f.f_mode = FMODE_READ | FMODE_WRITE;
    // A range that runs past the physical address space is refused and leaves no area.
    KT_EXPECT_EQ(map_mem(mem, 2, 0xfffff), long(-EINVAL));
    KT_EXPECT(find_vma(m.map, base) == nullptr);
    // Past the end of memory lies device space: uncached, guarded and never dumped.
    KT_EXPECT_EQ(map_mem(mem, 1, end_page), long(base));
    vm_area_struct* a = find_vma(m.map, base);
    KT_EXPECT(a && (a->flags & (AREA_IO | AREA_RESERVED)) == (AREA_IO | AREA_RESERVED));
    KT_EXPECT(a && (a->prot & (pte_no_cache | pte_guarded)) == (pte_no_cache | pte_guarded));
    KT_EXPECT_EQ(m.munmap(base, PAGE_SIZE), 0);
    // A private writable view of device space: a write must not take a copy of a page that
    // is not memory, nor oops.
    {
        write_guard held(&m.map->map_sem);
        KT_EXPECT_EQ(long(do_mmap_pgoff(&mem.f, base, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_FIXED, end_page)),
                     long(base));
    }
    u8 mark = 1;
    // The mapping itself succeeds; the failure comes at the write, where a private area would need
    // a copy of the page.
    KT_EXPECT_EQ(user_write_value(mark, reinterpret_cast<u8*>(base + 8)), -EFAULT);
    KT_EXPECT_EQ(m.munmap(base, PAGE_SIZE), 0);
    // Memory is cached, unless the file was opened synchronous.
    KT_EXPECT_EQ(map_mem(mem, 1, 0x10), long(base));
    a = find_vma(m.map, base);
    KT_EXPECT(a && !(a->flags & AREA_IO) && (a->flags & AREA_RESERVED));
    KT_EXPECT_EQ(m.munmap(base, PAGE_SIZE), 0);
    // Maps the same page as above through minor 2, with O_SYNC in the file's flags, and that alone
    // makes the area AREA_IO.
    dev_file sync_mem(mkdev(1, 2), O_RDWR | O_SYNC);
    KT_EXPECT_EQ(sync_mem.open(), 0);
    sync_mem.f.f_mode = FMODE_READ | FMODE_WRITE;
    KT_EXPECT_EQ(map_mem(sync_mem, 1, 0x10), long(base));
    a = find_vma(m.map, base);
    KT_EXPECT(a && (a->flags & AREA_IO));
    KT_EXPECT_EQ(m.munmap(base, PAGE_SIZE), 0);
}
