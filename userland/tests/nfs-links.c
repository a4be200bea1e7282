/* Symbolic links and delayed unlink over NFS, the host checking the export: symlink and
   readlink, a path through a link, texts of the version-2 limit of 1024 bytes and one past it,
   a link the host made; the misbehaving server's READLINK replies (a length running past the
   reply, a text of 5000 bytes); a file removed while open shows on the server as ".nfs" and
   16 hexadecimal digits, is still read through the open file and goes when it is closed, its
   REMOVE answered "try again later" the first time. The mount options come from
   /test/nfs.opts. */
#include "nfs_guest.h"
#include <sys/mount.h>
#include <sys/stat.h>

#define M "/mnt/nfs"

static int err(int r) { return r < 0 ? -errno : r; }

static char text[5200], got[5200];

static void bad_links(void) {
    int right = 1;
    CHECK_INT("a READLINK length past the reply", readlink(M "/bad-names-link", got, sizeof got), -1);
    CHECK_INT("is an I/O error", errno, EIO);
    CHECK_INT("a READLINK text of 5000 bytes gives the page's 4088", readlink(M "/bad-longlink-link", got, sizeof got), 4088);
    for (int i = 0; i < 4088; i++)
        if (got[i] != (char)('a' + i % 26)) right = 0;
    CHECK("its first 4088 bytes", right);
}

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir(M, 0755);
    const char* opts = nfs_options();
    if (!CHECK_INT("mount", nfs_mount_tool("/export", M, opts), 0)) return tt_done();
    if (access("/test/nfs.bad", F_OK) == 0) {
        bad_links();
        CHECK_INT("unmount", err(umount2(M, 0)), 0);
        tt_report();
        return tt_done();
    }

    CHECK_INT("symlink", err(symlink("target-text", M "/l1")), 0);
    step("link l1 target-text");
    memset(got, 0, sizeof got);
    CHECK_INT("readlink", readlink(M "/l1", got, sizeof got), 11);
    CHECK_STR("the text", got, "target-text");
    struct stat st;
    CHECK_INT("lstat of the link", err(lstat(M "/l1", &st)), 0);
    CHECK("a symbolic link", S_ISLNK(st.st_mode));

    int f = open(M "/plain", O_CREAT | O_WRONLY, 0644);
    CHECK("create plain", f >= 0);
    CHECK_INT("write plain", write(f, "through the link\n", 17), 17);
    CHECK_INT("close plain", err(close(f)), 0);
    CHECK_INT("symlink to a file", err(symlink("plain", M "/l2")), 0);
    memset(got, 0, sizeof got);
    f = open(M "/l2", O_RDONLY);
    CHECK("open through the link", f >= 0);
    CHECK_INT("read through the link", read(f, got, 64), 17);
    CHECK_STR("the file's bytes", got, "through the link\n");
    if (f >= 0) close(f);

    for (int i = 0; i < 1025; i++) text[i] = (char)('a' + i % 26);
    text[1024] = 0;
    CHECK_INT("a text of 1024 bytes", err(symlink(text, M "/l1024")), 0);
    step("linklen l1024 1024");
    memset(got, 0, sizeof got);
    CHECK_INT("readlink of 1024 bytes", readlink(M "/l1024", got, sizeof got), 1024);
    CHECK("the 1024 bytes", memcmp(got, text, 1024) == 0);
    text[1024] = 'k';
    text[1025] = 0;
    if (nfs_mount_version(M) == 2) {
        CHECK_INT("a text of 1025 bytes is too long", err(symlink(text, M "/l1025")), -ENAMETOOLONG);
        step("gone l1025");
    } else {
        /* Version 3 takes texts of up to 4096 bytes; READLINK gives back what fits the page
           beside its length word, 4088 bytes. */
        CHECK_INT("a text of 1025 bytes on version 3", err(symlink(text, M "/l1025")), 0);
        step("linklen l1025 1025");
        memset(got, 0, sizeof got);
        CHECK_INT("readlink of 1025 bytes", readlink(M "/l1025", got, sizeof got), 1025);
        CHECK("the 1025 bytes", memcmp(got, text, 1025) == 0);
        static char long_text[4089];
        for (int i = 0; i < 4088; i++) long_text[i] = (char)('A' + i % 26);
        CHECK_INT("a text of 4088 bytes", err(symlink(long_text, M "/l4088")), 0);
        step("linklen l4088 4088");
        static char long_got[4200];
        CHECK_INT("readlink of 4088 bytes", readlink(M "/l4088", long_got, sizeof long_got), 4088);
        CHECK("the 4088 bytes", memcmp(long_got, long_text, 4088) == 0);
    }

    step("hostlink h1 1000");
    memset(got, 0, sizeof got);
    CHECK_INT("readlink of the host's link", readlink(M "/h1", got, sizeof got), 1000);
    int right = 1;
    for (int i = 0; i < 1000; i++)
        if (got[i] != (char)('A' + i % 26)) right = 0;
    CHECK("its text", right);
    /* Delayed unlink. */
    f = open(M "/held", O_CREAT | O_RDWR, 0644);
    CHECK("create held", f >= 0);
    CHECK_INT("write held", write(f, "still here\n", 11), 11);
    CHECK_INT("fsync held", err((int)syscall(SYS_fsync, f)), 0);
    CHECK_INT("unlink the open file", err(unlink(M "/held")), 0);
    CHECK_INT("the name is gone", err(stat(M "/held", &st)), -ENOENT);
    step("hidden 1");
    memset(got, 0, sizeof got);
    CHECK_INT("seek back", lseek(f, 0, SEEK_SET), 0);
    CHECK_INT("read through the open file", read(f, got, 64), 11);
    CHECK_STR("its bytes", got, "still here\n");
    CHECK_INT("close the last user", err(close(f)), 0);
    /* The first REMOVE is answered "later": the second comes 5 s on. */
    nap(8000);
    step("hidden 0");

    CHECK_INT("unmount", err(umount2(M, 0)), 0);
    tt_report();
    return tt_done();
}
