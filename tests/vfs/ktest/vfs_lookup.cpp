// Path walks on rootfs: roots, ".", "..", trailing slashes, mount points, link limits and the
// copy of path names.
#include "vfs_fixture.h"
#include <tavek/slab.h>

// Builds small trees on rootfs with the real system calls, then walks them and compares dentry
// pointers or error codes. The walks go through vfs_walk, which has already dropped its reference,
// so the pointers serve only as identities of entries that still stand in the tree. Tests that
// need the type of the last component call path_init_walk themselves and must pair each success
// with path_release. Nothing created here is removed again, so each test that creates entries
// keeps to a top directory of its own.
KTEST(vfs, slashes_alone_give_the_root) {
    const char* paths[] = {"/", "///"};
    for (const char* p : paths) {
        path_walk_state w;
        KT_EXPECT_EQ(path_init_walk(p, WALK_PARENT, &w), 0);
        KT_EXPECT(w.pw_dentry == current->fs->root);
        KT_EXPECT_EQ(w.pw_last_type, COMPONENT_ROOT);
        path_release(&w);
    }
}

KTEST(vfs, dot_and_dotdot_move_within_the_tree) {
    KT_EXPECT_EQ(vfs_mkdir("/lk"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/lk/a"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/lk/a/b"), 0);
    dentry* a = vfs_walk("/lk/a");
    dentry* b = vfs_walk("/lk/a/b");
    KT_EXPECT(!IS_ERR(a) && !IS_ERR(b));
    KT_EXPECT(vfs_walk("/lk/a/b/..") == a);
    KT_EXPECT(vfs_walk("/lk/a/./b/.") == b);
    // From b the two ".." lead to a and then to /lk, and "a/b" goes down again to the same dentry.
    KT_EXPECT(vfs_walk("/lk/a/b/../../a/b") == b);
    // ".." never leaves the task's root.
    KT_EXPECT(vfs_walk("/..") == current->fs->root);
    // Both ".." stay at the root, so the rest of the path starts from there.
    KT_EXPECT(vfs_walk("/../../lk/a") == a);
    path_walk_state w;
    // WALK_PARENT leaves the last component unwalked and reports its type, so the ".." comes back
    // as COMPONENT_DOTDOT.
    KT_EXPECT_EQ(path_init_walk("/lk/a/..", WALK_PARENT, &w), 0);
    KT_EXPECT_EQ(w.pw_last_type, COMPONENT_DOTDOT);
    path_release(&w);
}

KTEST(vfs, missing_names_and_files_in_the_middle) {
    KT_EXPECT_EQ(vfs_mkdir("/lk2"), 0);
    KT_EXPECT_EQ(vfs_file("/lk2/f", "x"), 0);
    KT_EXPECT_EQ(vfs_walk_error("/lk2/none"), -ENOENT);
    KT_EXPECT_EQ(vfs_walk_error("/lk2/none", 0), 0);  // a negative result is allowed
    KT_EXPECT_EQ(vfs_walk_error("/lk2/f/x"), -ENOTDIR);
    // The slash demands a directory although no name follows it; WALK_DIRECTORY below makes the
    // same demand by flag.
    KT_EXPECT_EQ(vfs_walk_error("/lk2/f/"), -ENOTDIR);
    KT_EXPECT_EQ(vfs_walk_error("/lk2/f", WALK_DIRECTORY), -ENOTDIR);
    KT_EXPECT_EQ(vfs_walk_error("/lk2//f"), 0);
}

KTEST(vfs, trailing_slash_follows_a_link_to_a_directory) {
    KT_EXPECT_EQ(vfs_mkdir("/lk3"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/lk3/dir"), 0);
    KT_EXPECT_EQ(sys_symlink("dir", "/lk3/ln"), 0);
    dentry* dir = vfs_walk("/lk3/dir");
    // Without WALK_FOLLOW a link in the last place is returned itself, unless a slash follows it.
    dentry* link = vfs_walk("/lk3/ln", 0);
    KT_EXPECT(!IS_ERR(link) && link != dir && S_ISLNK(link->d_inode->i_mode));
    KT_EXPECT(vfs_walk("/lk3/ln/", 0) == dir);
    KT_EXPECT(vfs_walk("/lk3/ln") == dir);
}

KTEST(vfs, nested_links_stop_after_five) {
    KT_EXPECT_EQ(vfs_mkdir("/nest"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/nest/end"), 0);
    // l1 -> l2 -> ... -> l6 -> end: following l(7-n) nests n links.
    const char* names[] = {"/nest/l1", "/nest/l2", "/nest/l3", "/nest/l4", "/nest/l5", "/nest/l6"};
    const char* texts[] = {"l2", "l3", "l4", "l5", "l6", "end"};
    // A link's text is not looked up when the link is made, so l1 can name l2 before l2 exists.
    for (int n = 0; n < 6; ++n) KT_EXPECT_EQ(sys_symlink(texts[n], names[n]), 0);
    dentry* end = vfs_walk("/nest/end");
    // The links followed are l2, l3, l4, l5 and l6; starting at l1 adds the sixth.
    KT_EXPECT(vfs_walk("/nest/l2/") == end);  // five nested
    KT_EXPECT(vfs_walk("/nest/l2") == end);
    KT_EXPECT_EQ(vfs_walk_error("/nest/l1"), -ELOOP);  // six nested
    KT_EXPECT_EQ(vfs_walk_error("/nest/l1/"), -ELOOP);
    // The depth is kept in the task, so it must be back at zero after failed walks too, or later
    // walks would reach the limit early.
    KT_EXPECT_EQ(current->symlink_depth, 0);
}

KTEST(vfs, forty_links_in_one_walk) {
    KT_EXPECT_EQ(vfs_mkdir("/many"), 0);
    KT_EXPECT_EQ(sys_symlink(".", "/many/s"), 0);
    auto* path = static_cast<char*>(kmem_cache_alloc(names_cache, gfp_kernel));
    KT_EXPECT(path != nullptr);
    if (!path) return;
    strcpy(path, "/many");
    // Each "s" leads back to /many and is finished before the next begins, so the links add up
    // without nesting: 40 pass here and the 41st fails.
    for (int n = 0; n < 40; ++n) strcat(path, "/s");
    dentry* many = vfs_walk("/many");
    KT_EXPECT(vfs_walk(path) == many);
    strcat(path, "/s");
    KT_EXPECT_EQ(vfs_walk_error(path), -ELOOP);
    kmem_cache_free(names_cache, path);
}

KTEST(vfs, dotdot_at_a_mount_root_reaches_the_mount_point_parent) {
    KT_EXPECT_EQ(vfs_mkdir("/mdot"), 0);
    KT_EXPECT_EQ(vfs_mkdir("/mdot/m"), 0);
    dentry* parent = vfs_walk("/mdot");
    // Taken before the mount, because afterwards the same path leads to the root of the mounted
    // instance.
    dentry* point = vfs_walk("/mdot/m", WALK_POSITIVE);
    KT_EXPECT_EQ(ramfs_mount("/mdot/m"), 0);
    dentry* inside = vfs_walk("/mdot/m");
    KT_EXPECT(!IS_ERR(inside) && inside != point && IS_ROOT(inside));
    KT_EXPECT(vfs_walk("/mdot/m/..") == parent);
    KT_EXPECT_EQ(vfs_mkdir("/mdot/m/sub"), 0);
    // The first ".." reaches the mount's root, the second crosses to the mount point and on to its
    // parent.
    KT_EXPECT(vfs_walk("/mdot/m/sub/../..") == parent);
    KT_EXPECT_EQ(sys_umount("/mdot/m", 0), 0);
    KT_EXPECT(vfs_walk("/mdot/m") == point);
    KT_EXPECT_EQ(vfs_walk_error("/mdot/m/sub"), -ENOENT);
}

KTEST(vfs, path_names_are_copied_up_to_4095_bytes) {
    auto* path = static_cast<char*>(kmem_cache_alloc(names_cache, gfp_kernel));
    KT_EXPECT(path != nullptr);
    if (!path) return;
    // "/" followed by directory names of 254 bytes: long, but each name is a normal one.
    memset(path, 'a', PATH_MAX);
    // Slashes stand at 0, 255, 510 and so on up to 4080.
    for (int n = 0; n < PATH_MAX; n += 255) path[n] = '/';
    path[PATH_MAX - 1] = 0;
    char* copy = getname(path);
    KT_EXPECT(!IS_ERR(copy));
    if (!IS_ERR(copy)) putname(copy);
    // The length is accepted, so the walk starts and fails on the first directory, which does not
    // exist.
    KT_EXPECT_EQ(sys_mkdir(path, 0755), -ENOENT);
    // Now no terminator lies within the PATH_MAX bytes.
    path[PATH_MAX - 1] = 'a';
    KT_EXPECT_EQ(PTR_ERR(getname(path)), -ENAMETOOLONG);
    KT_EXPECT_EQ(sys_mkdir(path, 0755), -ENAMETOOLONG);
    kmem_cache_free(names_cache, path);
    KT_EXPECT_EQ(PTR_ERR(getname("")), -ENOENT);
    KT_EXPECT_EQ(sys_open("", O_RDONLY, 0), -ENOENT);
}

KTEST(vfs, bad_path_pointers_give_efault) {
    user_addresses_scope user;
    const char* bad[] = {reinterpret_cast<const char*>(0x80000000),
                         reinterpret_cast<const char*>(0xc0000000),
                         reinterpret_cast<const char*>(0xffffffff)};
    for (const char* p : bad) {
        KT_EXPECT_EQ(sys_open(p, O_RDONLY, 0), -EFAULT);
        KT_EXPECT_EQ(sys_mkdir(p, 0755), -EFAULT);
        KT_EXPECT_EQ(sys_unlink(p), -EFAULT);
        KT_EXPECT_EQ(sys_rename(p, p), -EFAULT);
        // With the other pointers null, the error can only come from the target path.
        KT_EXPECT_EQ(sys_mount(nullptr, p, nullptr, 0, nullptr), -EFAULT);
        KT_EXPECT_EQ(sys_umount(p, 0), -EFAULT);
    }
}
