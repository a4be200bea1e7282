/* Names on an NFS mount of the host's export, the host checking its own view after each step:
   stat and statfs of the root, create, rename within and across directories, link, mkdir,
   rmdir and remove, their errors, a file the host makes, /proc/mounts and the call counts of
   /proc/net/rpc/nfs. The mount options come from /test/nfs.opts (UDP or TCP). */
#include "nfs_guest.h"
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#define M "/mnt/nfs"

/* Turns the -1 of a failed call into -errno, so one CHECK_INT compares result and cause together:
   a second exclusive open gives -EEXIST. Success passes through unchanged, which for open is the
   descriptor. */
static int err(int r) { return r < 0 ? -errno : r; }

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir(M, 0755);
    const char* opts = nfs_options();
    long before[18];
    /* Taken before the mount, so that the calls the mount itself makes count in the differences
       below. */
    for (int p = 0; p < 18; p++) before[p] = nfs_calls(p);
    CHECK("/proc/net/rpc/nfs lists 18 procedures", before[17] >= 0);
    if (!CHECK_INT("mount", nfs_mount_tool("/export", M, opts), 0)) return tt_done();

    struct stat st;
    CHECK_INT("stat of the root", err(stat(M, &st)), 0);
    CHECK("the root is a directory", S_ISDIR(st.st_mode));
    step("stat-root %o %lu %u %u", (unsigned)st.st_mode, (unsigned long)st.st_ino, (unsigned)st.st_uid,
         (unsigned)st.st_gid);
    struct statfs sf;
    CHECK_INT("statfs", err(statfs(M, &sf)), 0);
    /* 0x6969 is NFS_SUPER_MAGIC: the answer comes from the mount and not from the directory under
       it. */
    CHECK_INT("statfs type", sf.f_type, 0x6969);
    step("statfs %lu %lu %lu", (unsigned long)sf.f_bsize, (unsigned long)sf.f_blocks, (unsigned long)sf.f_bavail);
    tt_say("nfs-ops: mounts: %s\n", mounts_line(M));

    /* O_EXCL makes this fail if the export already holds an "a". The modes 640, 750 and 755 used
       here pass a umask of 022 unchanged. */
    int f = open(M "/a", O_CREAT | O_EXCL | O_WRONLY, 0640);
    CHECK("create a", f >= 0);
    if (f >= 0) close(f);
    step("file a 640 0");
    CHECK_INT("create a again, exclusive", err(open(M "/a", O_CREAT | O_EXCL | O_WRONLY, 0640)), -EEXIST);
    CHECK_INT("mkdir d1", err(mkdir(M "/d1", 0750)), 0);
    CHECK_INT("mkdir d2", err(mkdir(M "/d2", 0755)), 0);
    step("dir d1 750");
    step("dir d2 755");
    CHECK_INT("mkdir d1 again", err(mkdir(M "/d1", 0755)), -EEXIST);
    /* The same file goes on from name to name, a, a2, d1/a3 and at last d3/a3, so each step needs
       the one before it. */
    CHECK_INT("rename within the root", err(rename(M "/a", M "/a2")), 0);
    step("moved a a2");
    CHECK_INT("rename across directories", err(rename(M "/a2", M "/d1/a3")), 0);
    step("moved a2 d1/a3");
    CHECK_INT("stat after the renames", err(stat(M "/d1/a3", &st)), 0);
    CHECK_INT("the old name is gone", err(stat(M "/a2", &st)), -ENOENT);
    CHECK_INT("link", err(link(M "/d1/a3", M "/d2/l")), 0);
    step("linked d1/a3 d2/l");
    CHECK_INT("stat of the link", err(stat(M "/d2/l", &st)), 0);
    /* st holds what the stat just above fetched; the count must have risen with the link and fall
       back to 1 after the unlink. */
    CHECK_INT("two links", st.st_nlink, 2);
    CHECK_INT("remove the link", err(unlink(M "/d2/l")), 0);
    step("gone d2/l");
    CHECK_INT("stat after remove", err(stat(M "/d1/a3", &st)), 0);
    CHECK_INT("one link", st.st_nlink, 1);
    CHECK_INT("remove of a missing name", err(unlink(M "/d2/l")), -ENOENT);
    CHECK_INT("rmdir of a file", err(rmdir(M "/d1/a3")), -ENOTDIR);
    /* d1 still holds a3, while d2 is empty again since its link was removed, so only d2 can go. */
    CHECK_INT("rmdir of a full directory", err(rmdir(M "/d1")), -ENOTEMPTY);
    CHECK_INT("rmdir d2", err(rmdir(M "/d2")), 0);
    step("gone d2");
    CHECK_INT("rename a directory", err(rename(M "/d1", M "/d3")), 0);
    step("moved d1 d3");
    CHECK_INT("its file moved with it", err(stat(M "/d3/a3", &st)), 0);

    step("make h1 made-on-the-host");
    char buf[64] = {0};
    f = open(M "/h1", O_RDONLY);
    CHECK("open the host's file", f >= 0);
    if (f >= 0) {
        /* 16 characters and the newline make 17; the byte left out of the read keeps buf
           terminated for the string comparison. */
        CHECK_INT("read the host's file", read(f, buf, sizeof buf - 1), 17);
        CHECK_STR("its bytes", buf, "made-on-the-host\n");
        close(f);
    }
    step("remove-host h1");
    CHECK_INT("a file the host removed is gone after the lookup's revalidation",
              err(open(M "/h1", O_RDONLY)), -ENOENT);
    CHECK_INT("remove d3/a3", err(unlink(M "/d3/a3")), 0);
    CHECK_INT("rmdir d3", err(rmdir(M "/d3")), 0);
    step("empty");

    long after[18];
    for (int p = 0; p < 18; p++) after[p] = nfs_calls(p);
    tt_say("nfs-ops: calls");
    for (int p = 0; p < 18; p++) tt_say(" %ld", after[p] - before[p]);
    tt_say("\n");
    /* The indices are version 2's procedure numbers; version 3 numbers most of them differently. */
    CHECK("GETATTR counted", after[1] > before[1]);
    CHECK("LOOKUP counted", after[4] > before[4]);
    CHECK("CREATE counted", after[9] - before[9] >= 1);
    /* Lower bounds, from the calls that succeed: d2/l and d3/a3 here, three renames, two mkdirs
       and two rmdirs below. The attempts that fail may add to them. */
    CHECK("REMOVE counted", after[10] - before[10] >= 2);
    CHECK("RENAME counted", after[11] - before[11] >= 3);
    CHECK("LINK counted", after[12] - before[12] >= 1);
    CHECK("MKDIR counted", after[14] - before[14] >= 2);
    CHECK("RMDIR counted", after[15] - before[15] >= 2);
    /* The test calls statfs once, so the second has to come from the mount. */
    CHECK("STATFS counted", after[17] - before[17] >= 2);
    CHECK_INT("unmount", err(umount2(M, 0)), 0);
    tt_report();
    return tt_done();
}
