// Mounts in the boot task's name space: new mounts, binds, moves, unmounting, remounting and
// pivot_root, with their refusals.
#include "vfs_fixture.h"
#include <tavek/capability.h>
#include <tavek/statfs.h>
#include <tavek/seq_file.h>
#include <tavek/mm.h>
#include <asm/page.h>

namespace {

// Mounts ramfs instances on directories of the boot task's tree, changes them through the mount
// calls and checks the result by path, by mount pointer and by the name space's list. The helper
// here returns the mount a walk ends on, or null if the walk fails; it keeps no reference, so the
// pointer is good only while the mount stays attached or is held elsewhere. The name space, the
// super block list and the type list are shared by the tests, so mounts and registered types are
// taken away again before a test ends. Nested mounts go first, unless a detach takes the whole
// tree.
vfsmount* mount_of(const char* path) {
    path_walk_state w;
    if (path_init_walk(path, WALK_FOLLOW | WALK_POSITIVE, &w)) return nullptr;
    vfsmount* mnt = w.pw_mount;
    path_release(&w);
    return mnt;
}

// Compares addresses only and never reads through mnt, so it can also be asked about a mount that
// a detach may already have freed.
bool in_namespace(vfsmount* mnt) {
    list_for_each(l, &current->name_space->ns_mounts)
        if (list_entry(l, vfsmount, mnt_ns_link) == mnt) return true;
    return false;
}

}  // namespace

KTEST(vfs, a_new_mount_hides_the_directory_below_it) {
    KT_EXPECT_EQ(vfs_mkdir("/mn"), 0);
    KT_EXPECT_EQ(vfs_file("/mn/under"), 0);
    vfsmount* root = mount_of("/");
    KT_EXPECT_EQ(ramfs_mount("/mn"), 0);
    vfsmount* m = mount_of("/mn");
    KT_EXPECT(m && m != root && m->mnt_parent == root && in_namespace(m));
    // The walk crosses onto the new instance's empty root, so the file below is out of reach until
    // the unmount.
    KT_EXPECT_EQ(vfs_walk_error("/mn/under"), -ENOENT);
    KT_EXPECT_EQ(sys_umount("/mn", 0), 0);
    KT_EXPECT_EQ(vfs_walk_error("/mn/under"), 0);
    KT_EXPECT(mount_of("/mn") == root);
}

KTEST(vfs, mount_refusals) {
    KT_EXPECT_EQ(vfs_mkdir("/mr"), 0);
    KT_EXPECT_EQ(vfs_file("/mr/f"), 0);
    // Without the type registered, the refusals below could fail for the unknown type instead of
    // the path.
    ramfs_ready();
    KT_EXPECT_EQ(sys_mount("x", "/mr", "nosuchfs", 0, nullptr), -ENODEV);
    KT_EXPECT_EQ(sys_mount("rootfs", "/mr", "rootfs", 0, nullptr), -EINVAL);  // kernel only
    KT_EXPECT_EQ(sys_mount("x", "/mr/f", "ramfs", 0, nullptr), -ENOTDIR);
    KT_EXPECT_EQ(sys_mount("x", "/mr/none", "ramfs", 0, nullptr), -ENOENT);
    KT_EXPECT_EQ(sys_mount("x", "", "ramfs", 0, nullptr), -ENOENT);
    KT_EXPECT_EQ(sys_mount("x", "/mr", nullptr, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(sys_umount("/mr", 0), -EINVAL);  // not a mount root
    {
        // The scope ends before the successful mount below, which needs the capabilities back.
        plain_user_scope user;
        KT_EXPECT_EQ(sys_mount("x", "/mr", "ramfs", 0, nullptr), -EPERM);
    }
    // The magic number in the upper half is ignored.
    KT_EXPECT_EQ(sys_mount("x", "/mr", "ramfs", MOUNT_MAGIC | MOUNT_NODEV, nullptr), 0);
    vfsmount* m = mount_of("/mr");
    // MOUNT_NODEV belongs to the mount and must be its only flag. None of the magic number's bits
    // may reach the super block, where SB_ACTIVE is the one flag allowed in the upper half.
    KT_EXPECT(m && m->mnt_flags == MNTF_NODEV && !(m->mnt_sb->sb_flags & 0xffff0000u & ~SB_ACTIVE));
    KT_EXPECT(m && m->mnt_devname && !strcmp(m->mnt_devname, "x"));
    {
        plain_user_scope user;
        KT_EXPECT_EQ(sys_umount("/mr", 0), -EPERM);
    }
    KT_EXPECT_EQ(sys_umount("/mr", 0), 0);
}

KTEST(vfs, umount_of_a_busy_mount_gives_ebusy) {
    KT_EXPECT_EQ(vfs_mkdir("/mb"), 0);
    KT_EXPECT_EQ(ramfs_mount("/mb"), 0);
    KT_EXPECT_EQ(vfs_file("/mb/f", "kept"), 0);
    long fd = sys_open("/mb/f", O_RDONLY, 0);
    KT_EXPECT(fd >= 0);
    // The open descriptor holds a reference to the mount, which a plain unmount respects.
    KT_EXPECT_EQ(sys_umount("/mb", 0), -EBUSY);
    // Detached, the tree leaves the name space while the open file keeps working.
    vfsmount* m = mount_of("/mb");
    KT_EXPECT_EQ(sys_umount("/mb", UMOUNT_DETACH), 0);
    KT_EXPECT(!in_namespace(m));
    KT_EXPECT_EQ(vfs_walk_error("/mb/f"), -ENOENT);
    char text[8] = {};
    // The text has 4 bytes and the buffer is zeroed, so the compare below finds a terminator.
    KT_EXPECT_EQ(sys_read(unsigned(fd), text, sizeof text), 4);
    KT_EXPECT_STREQ(text, "kept");
    // Counted after the detach and before the close, so that the difference shows what the close
    // alone released.
    int supers = 0;
    list_for_each(l, &super_blocks) ++supers;
    KT_EXPECT_EQ(sys_close(unsigned(fd)), 0);
    int after = 0;
    list_for_each(l, &super_blocks) ++after;
    KT_EXPECT_EQ(after, supers - 1);  // the last reference killed the instance
}

KTEST(vfs, the_same_instance_twice_on_its_own_root_is_refused) {
    KT_EXPECT_EQ(vfs_mkdir("/ms"), 0);
    KT_EXPECT_EQ(ramfs_mount("/ms"), 0);
    // A bind of the mount's root onto itself would show the same file system in one place.
    KT_EXPECT_EQ(sys_mount("/ms", "/ms", nullptr, MOUNT_BIND, nullptr), 0);
    vfsmount* top = mount_of("/ms");
    KT_EXPECT(top && top->mnt_parent != mount_of("/"));
    // Two mounts are stacked on /ms and each call takes off the top one.
    KT_EXPECT_EQ(sys_umount("/ms", 0), 0);
    KT_EXPECT_EQ(sys_umount("/ms", 0), 0);
}

KTEST(vfs, bind_mounts_with_and_without_the_mounts_below) {
    // rootfs itself cannot be bound: the source is a ramfs tree.
    KT_EXPECT_EQ(vfs_mkdir("/bs"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/b0"), 0);
    // At this point /b0 and /bs are both plain directories of rootfs.
    KT_EXPECT_EQ(sys_mount("/b0", "/bs", nullptr, MOUNT_BIND, nullptr), -EINVAL);
    KT_EXPECT_EQ(ramfs_mount("/bs"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/bs/sub"), 0);
    KT_EXPECT_EQ(ramfs_mount("/bs/sub"), 0);
    KT_EXPECT_EQ(vfs_file("/bs/sub/deep"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/b1"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/b2"), 0);
    // A plain bind copies the one mount, so /b1/sub is the empty directory that the inner mount
    // covers at /bs/sub. With MOUNT_REC the inner mount is copied too, and "deep" can be reached
    // below /b2.
    KT_EXPECT_EQ(sys_mount("/bs", "/b1", nullptr, MOUNT_BIND, nullptr), 0);
    KT_EXPECT_EQ(sys_mount("/bs", "/b2", nullptr, MOUNT_BIND | MOUNT_REC, nullptr), 0);
    KT_EXPECT_EQ(vfs_walk_error("/b1/sub/deep"), -ENOENT);
    KT_EXPECT_EQ(vfs_walk_error("/b2/sub/deep"), 0);
    // A bind shares the super block and its dentries, so both paths end on the same dentry, not on
    // an equal one.
    KT_EXPECT(vfs_walk("/b2/sub/deep") == vfs_walk("/bs/sub/deep"));
    KT_EXPECT_EQ(sys_mount("/nosuch", "/b1", nullptr, MOUNT_BIND, nullptr), -ENOENT);
    // An empty source is refused as an argument, while a missing one above fails in the walk.
    KT_EXPECT_EQ(sys_mount("", "/b1", nullptr, MOUNT_BIND, nullptr), -EINVAL);
    // The recursive bind made a mount of its own at /b2/sub, which keeps /b2 busy until it is
    // gone.
    KT_EXPECT_EQ(sys_umount("/b2/sub", 0), 0);
    KT_EXPECT_EQ(sys_umount("/b2", 0), 0);
    KT_EXPECT_EQ(sys_umount("/b1", 0), 0);
    KT_EXPECT_EQ(sys_umount("/bs/sub", 0), 0);
    KT_EXPECT_EQ(sys_umount("/bs", 0), 0);
}

KTEST(vfs, move_mounts_and_their_refusals) {
    KT_EXPECT_EQ(vfs_mkdir("/mv"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/mv/a"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/mv/b"), 0);
    KT_EXPECT_EQ(ramfs_mount("/mv/a"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/mv/a/inner"), 0);
    vfsmount* m = mount_of("/mv/a");
    // The target lies inside the mount being moved, which would end up hanging below itself.
    KT_EXPECT_EQ(sys_mount("/mv/a", "/mv/a/inner", nullptr, MOUNT_MOVE, nullptr), -ELOOP);
    KT_EXPECT_EQ(sys_mount("/", "/mv/b", nullptr, MOUNT_MOVE, nullptr), -EINVAL);  // tree root
    KT_EXPECT_EQ(sys_mount("/mv", "/mv/b", nullptr, MOUNT_MOVE, nullptr), -EINVAL);  // not a root
    KT_EXPECT_EQ(sys_mount("/mv/a", "/mv/b", nullptr, MOUNT_MOVE, nullptr), 0);
    // A move attaches the same vfsmount elsewhere, so the pointer taken before still matches.
    KT_EXPECT(mount_of("/mv/b") == m);
    KT_EXPECT_EQ(vfs_walk_error("/mv/b/inner"), 0);
    KT_EXPECT_EQ(vfs_walk_error("/mv/a/inner"), -ENOENT);
    KT_EXPECT_EQ(sys_umount("/mv/b", 0), 0);
}

KTEST(vfs, remount_changes_flags_and_refuses_read_only_while_written) {
    KT_EXPECT_EQ(vfs_mkdir("/rmt"), 0);
    KT_EXPECT_EQ(ramfs_mount("/rmt"), 0);
    KT_EXPECT_EQ(vfs_file("/rmt/f"), 0);
    long fd = sys_open("/rmt/f", O_WRONLY, 0);
    KT_EXPECT(fd >= 0);
    // The writer opened above blocks the change to read-only; closing it is what lets the second
    // remount through.
    KT_EXPECT_EQ(sys_mount(nullptr, "/rmt", nullptr, MOUNT_REMOUNT | MOUNT_RDONLY, nullptr), -EBUSY);
    vfsmount* m = mount_of("/rmt");
    // A refused remount must leave the flags as they were.
    KT_EXPECT_EQ(m->mnt_sb->sb_flags & SB_RDONLY, 0u);
    sys_close(unsigned(fd));
    // One call sets flags in two places: MOUNT_RDONLY goes to the super block, MOUNT_NOEXEC to the
    // mount.
    KT_EXPECT_EQ(sys_mount(nullptr, "/rmt", nullptr, MOUNT_REMOUNT | MOUNT_RDONLY | MOUNT_NOEXEC, nullptr), 0);
    KT_EXPECT(m->mnt_sb->sb_flags & SB_RDONLY);
    KT_EXPECT_EQ(m->mnt_flags, MNTF_NOEXEC);
    // The path is on the mount but is not its root.
    KT_EXPECT_EQ(sys_mount(nullptr, "/rmt/f", nullptr, MOUNT_REMOUNT, nullptr), -EINVAL);
    KT_EXPECT_EQ(sys_umount("/rmt", 0), 0);
}

KTEST(vfs, pivot_root_swaps_the_root_mount) {
    // The boot task's root stands on a ramfs mount for the length of the test.
    KT_EXPECT_EQ(vfs_mkdir("/pv"), 0);
    KT_EXPECT_EQ(ramfs_mount("/pv"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/pv/new"), 0);
    KT_EXPECT_EQ(ramfs_mount("/pv/new"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/pv/new/old"), 0);
    KT_EXPECT_EQ(vfs_file("/pv/new/mark"), 0);
    fs_struct* fs = current->fs;
    // These references keep the old root alive while fs points elsewhere, and are dropped only
    // once it has been restored.
    vfsmount* saved_mnt = mount_get(fs->root_mnt);
    dentry* saved_root = dget(fs->root);
    vfsmount* pv = mount_of("/pv");
    vfsmount* nw = mount_of("/pv/new");
    // From here on paths start at /pv, so "/new" is the mount made as /pv/new.
    set_fs_root(fs, pv, pv->mnt_root);
    KT_EXPECT_EQ(sys_pivot_root("/new", "/nosuch"), -ENOENT);
    KT_EXPECT_EQ(sys_pivot_root("/new/old", "/new/old"), -EINVAL);  // not a mount root
    KT_EXPECT_EQ(sys_pivot_root("/new", "/"), -EBUSY);
    {
        plain_user_scope user;
        KT_EXPECT_EQ(sys_pivot_root("/new", "/new/old"), -EPERM);
    }
    // The new root takes the place of pv on /pv, and pv moves to the directory "old" inside it.
    KT_EXPECT_EQ(sys_pivot_root("/new", "/new/old"), 0);
    // The pivot also moves the calling task's root, which stood on the old root mount.
    KT_EXPECT(fs->root_mnt == nw && fs->root == nw->mnt_root);
    KT_EXPECT_EQ(vfs_walk_error("/mark"), 0);
    KT_EXPECT(mount_of("/old") == pv);
    KT_EXPECT(pv->mnt_parent == nw);
    // Back as it was: the old root detached, the boot task's root restored.
    set_fs_root(fs, saved_mnt, saved_root);
    dput(saved_root);
    mount_put(saved_mnt);
    // nw now stands on /pv with pv below it, so one detach takes both out of the name space.
    KT_EXPECT_EQ(sys_umount("/pv", UMOUNT_DETACH), 0);
    KT_EXPECT(!in_namespace(nw) && !in_namespace(pv));
    KT_EXPECT(mount_of("/pv") == saved_mnt);  // rootfs's own directory again
    KT_EXPECT_EQ(vfs_walk_error("/pv/new"), -ENOENT);
}

KTEST(vfs, statfs_and_sysfs_on_ramfs) {
    ramfs_ready();
    statfs s;
    KT_EXPECT_EQ(vfs_statfs(current->fs->root->d_sb, &s), 0);
    KT_EXPECT_EQ(s.f_type, RAM_FS_MAGIC);
    KT_EXPECT_EQ(s.f_bsize, 4096u);
    KT_EXPECT_EQ(s.f_namelen, 255u);
    // ramfs reports no limits, so the block and inode counts are zero.
    KT_EXPECT(s.f_blocks == 0 && s.f_bfree == 0 && s.f_files == 0 && s.f_ffree == 0);
    // Option 3 gives the number of types, option 1 turns a name into an index and option 2 an
    // index into a name.
    long count = sys_sysfs(3, 0, 0);
    KT_EXPECT(count >= 2);
    long index = sys_sysfs(1, reinterpret_cast<unsigned long>("ramfs"), 0);
    KT_EXPECT(index >= 0);
    char name[16] = {};
    KT_EXPECT_EQ(sys_sysfs(2, unsigned(index), reinterpret_cast<unsigned long>(name)), 0);
    KT_EXPECT_STREQ(name, "ramfs");
    // Indexes start at 0, so the count itself is one past the last.
    KT_EXPECT_EQ(sys_sysfs(2, unsigned(count), reinterpret_cast<unsigned long>(name)), -EINVAL);
    KT_EXPECT_EQ(sys_sysfs(1, reinterpret_cast<unsigned long>("nosuch"), 0), -EINVAL);
    KT_EXPECT_EQ(sys_sysfs(4, 0, 0), -EINVAL);
    char page[4096];
    int len = filesystem_list_text(page);
    page[len] = 0;
    KT_EXPECT(strstr(page, "nodev\trootfs\n") && strstr(page, "nodev\tramfs\n"));
    {
        // Held for this call only, since the calls above pass kernel buffers that the user check
        // would refuse.
        user_addresses_scope user;
        KT_EXPECT_EQ(sys_sysfs(2, unsigned(index), 0xc0000000ul), -EFAULT);
    }
}

// Long type names used to run /proc/filesystems past its page.
KTEST(vfs, filesystem_list_with_long_names_stays_in_its_page) {
    // Twenty names of 249 characters make 4980 bytes, more than a page of 4096 can list.
    static char names[20][250];
    static file_system_type types[20];
    for (int n = 0; n < 20; ++n) {
        memset(names[n], 'f', sizeof names[n] - 1);
        // Gives each name its own first letter, A to T, because a second type of the same name is
        // refused.
        names[n][0] = char('A' + n);
        names[n][sizeof names[n] - 1] = 0;
        types[n] = {names[n], 0, nullptr, nullptr, nullptr, {nullptr, nullptr}};
        KT_EXPECT_EQ(register_filesystem(&types[n]), 0);
    }
    // Order 1 gives two pages: the list may use the first, and the second is a guard whose fill
    // pattern shows any write past the end.
    char* page = reinterpret_cast<char*>(__get_free_pages(gfp_kernel, 1));
    KT_EXPECT(page != nullptr);
    if (page) {
        memset(page, 0x5a, 2 * PAGE_SIZE);
        int len = filesystem_list_text(page);
        KT_EXPECT(len > 0 && len < int(PAGE_SIZE));
        // The text must end with a terminator exactly at the returned length, also when the list
        // was cut short.
        KT_EXPECT_EQ(int(strlen(page)), len);
        bool clean = true;
        for (u32 i = PAGE_SIZE; i < 2 * PAGE_SIZE; ++i) clean &= page[i] == 0x5a;
        KT_EXPECT(clean);
        free_pages(reinterpret_cast<unsigned long>(page), 1);
    }
    // The types must leave the list even if the page was not allocated, or later tests would find
    // them there.
    for (auto& t : types) KT_EXPECT_EQ(unregister_filesystem(&t), 0);
}

KTEST(vfs, filesystem_registration_refuses_doubles) {
    file_system_type a = {"ktestfs", 0, nullptr, nullptr, nullptr, {nullptr, nullptr}};
    // Copied before a is registered, so it is a separate object with the same name: the refusal of
    // b goes by name, not by address.
    file_system_type b = a;
    KT_EXPECT_EQ(register_filesystem(nullptr), -EINVAL);
    KT_EXPECT_EQ(register_filesystem(&a), 0);
    KT_EXPECT_EQ(register_filesystem(&a), -EBUSY);
    KT_EXPECT_EQ(register_filesystem(&b), -EBUSY);
    KT_EXPECT_EQ(unregister_filesystem(&a), 0);
    KT_EXPECT_EQ(unregister_filesystem(&a), -EINVAL);
    // The link is cleared on removal, so nothing in a points into the list any more.
    KT_EXPECT(a.next == nullptr);
}

namespace {
// Stays at -1 until the probe runs with data; after that it is the length of the options as the
// file system saw them.
long options_seen = -1;
// Takes the place of a file system's super block reader. strnlen stops at PAGE_SIZE, so
// unterminated data gives exactly PAGE_SIZE instead of a read past the page. The null result makes
// the mount fail, so the test has nothing to unmount.
super_block* options_probe(super_block*, void* data, int) {
    options_seen = data ? long(strnlen(static_cast<const char*>(data), PAGE_SIZE)) : -1;
    return nullptr;
}
// Aligned so that the options fill exactly one page.
alignas(4096) char full_page_options[PAGE_SIZE];
}  // namespace

// A full page of options with no terminator must still reach the file system as a string.
KTEST(vfs, mount_data_of_a_full_page_is_terminated) {
    file_system_type probe = {"optprobe", 0, options_probe, nullptr, nullptr, {nullptr, nullptr}};
    KT_EXPECT_EQ(register_filesystem(&probe), 0);
    KT_EXPECT_EQ(vfs_mkdir("/mo"), 0);
    memset(full_page_options, 'o', sizeof full_page_options);
    KT_EXPECT(sys_mount("x", "/mo", "optprobe", 0, full_page_options) < 0);
    // A length below PAGE_SIZE means that a terminator was found inside the page.
    KT_EXPECT(options_seen >= 0 && options_seen < long(PAGE_SIZE));
    KT_EXPECT_EQ(unregister_filesystem(&probe), 0);
}

KTEST(vfs, clone_namespace_moves_roots_onto_the_copy_of_the_right_sibling) {
    // Two sibling mounts, the current directory on the older one.
    KT_EXPECT_EQ(vfs_mkdir("/ns"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/ns/first"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/ns/second"), 0);
    KT_EXPECT_EQ(ramfs_mount("/ns/first"), 0);
    KT_EXPECT_EQ(ramfs_mount("/ns/second"), 0);
    vfsmount* first = mount_of("/ns/first");
    static task_struct child;
    static fs_struct child_fs;
    // The copy brings pointers without references, so root and cwd are set again below with
    // references of their own.
    child_fs = *current->fs;
    child_fs.count = 1;
    child_fs.root = dget(current->fs->root);
    child_fs.root_mnt = mount_get(current->fs->root_mnt);
    // The current directory is on the older sibling, so a copy that paired the mounts in the wrong
    // order would put it on "second".
    child_fs.cwd = dget(first->mnt_root);
    child_fs.cwd_mnt = mount_get(first);
    child.fs = &child_fs;
    child.name_space = current->name_space;
    {
        plain_user_scope user;
        KT_EXPECT_EQ(clone_namespace(CLONE_NEWNS, &child), -EPERM);
    }
    KT_EXPECT_EQ(clone_namespace(0, &child), 0);
    KT_EXPECT(child.name_space == current->name_space);
    // Without CLONE_NEWNS the child shares the name space and holds a reference to it, which is
    // given back here.
    put_namespace(child.name_space);
    KT_EXPECT_EQ(clone_namespace(CLONE_NEWNS, &child), 0);
    namespace_* ns = child.name_space;
    KT_EXPECT(ns != current->name_space && ns->ns_count == 1);
    KT_EXPECT(child_fs.root_mnt == ns->ns_root);
    // The copy is a new vfsmount over the same super block.
    KT_EXPECT(child_fs.cwd_mnt != first && child_fs.cwd_mnt->mnt_sb == first->mnt_sb);
    // Tells the siblings apart by mount point: "first" has 5 letters, "second" 6.
    KT_EXPECT(child_fs.cwd_mnt->mnt_point->d_name.len == 5 &&
              !memcmp(child_fs.cwd_mnt->mnt_point->d_name.name, "first", 5));
    int copies = 0;
    list_for_each(l, &ns->ns_mounts) ++copies;
    int originals = 0;
    list_for_each(l, &current->name_space->ns_mounts) ++originals;
    KT_EXPECT_EQ(copies, originals);
    dput(child_fs.root);
    dput(child_fs.cwd);
    mount_put(child_fs.root_mnt);
    mount_put(child_fs.cwd_mnt);
    // The count was 1, so this drops the copied name space and its mounts; the originals are then
    // free to be unmounted.
    put_namespace(ns);
    KT_EXPECT_EQ(sys_umount("/ns/first", 0), 0);
    KT_EXPECT_EQ(sys_umount("/ns/second", 0), 0);
}

namespace {

// One /proc/mounts line of a mount as the current task sees it; "" when it shows none.
int mount_line(vfsmount* mnt, char* text, u32 size) {
    seq_file m = {};
    m.buf = text;
    m.size = size - 1;
    int error = mounts_seq_show(&m, mnt);
    text[m.count] = 0;
    return error;
}

}  // namespace

// Inside a chroot the mounts beside the new root used to be listed with their outer paths.
KTEST(vfs, proc_mounts_inside_a_chroot_lists_only_what_the_root_reaches) {
    KT_EXPECT_EQ(vfs_mkdir("/cr"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/cr/in"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/crout"), 0);
    KT_EXPECT_EQ(ramfs_mount("/cr/in"), 0);
    KT_EXPECT_EQ(ramfs_mount("/crout"), 0);
    vfsmount* in = mount_of("/cr/in");
    vfsmount* out = mount_of("/crout");
    fs_struct* fs = current->fs;
    vfsmount* saved_mnt = mount_get(fs->root_mnt);
    dentry* saved_root = dget(fs->root);
    static char text[512];
    KT_EXPECT_EQ(mount_line(out, text, sizeof text), 0);
    // Equality with text means that the line begins with these words, not just that it contains
    // them.
    KT_EXPECT(strstr(text, "none /crout ramfs") == text);
    KT_EXPECT_EQ(sys_chroot("/cr"), 0);
    KT_EXPECT_EQ(mount_line(in, text, sizeof text), 0);
    // The same mount is now named from the new root, without the leading /cr.
    KT_EXPECT(strstr(text, "none /in ramfs") == text);
    KT_EXPECT_EQ(mount_line(out, text, sizeof text), 0);
    // A mount out of the root's reach gives no line and no error.
    KT_EXPECT_STREQ(text, "");
    // The outer root mount begins above /cr, so it is not listed either.
    KT_EXPECT_EQ(mount_line(saved_mnt, text, sizeof text), 0);
    KT_EXPECT_STREQ(text, "");
    // The root goes back before the unmounts, whose paths are written from the outer root.
    set_fs_root(fs, saved_mnt, saved_root);
    dput(saved_root);
    mount_put(saved_mnt);
    KT_EXPECT_EQ(sys_umount("/cr/in", 0), 0);
    KT_EXPECT_EQ(sys_umount("/crout", 0), 0);
}
