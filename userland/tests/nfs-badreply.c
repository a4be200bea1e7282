/* Replies from the host peer's faulty modes, each on a file of its name: bad-short (attributes
   cut short), bad-longfh (64 handle bytes where 32 belong), bad-badtype (type 9 with no file
   type in the mode) must fail with EIO; bad-readcount (every READ answered with 1024 bytes
   more than asked) must read exactly its 20000 bytes, nothing past the reader's buffer; the
   file "ok" is read as usual before and after. */
#include "nfs_guest.h"
#include <sys/mount.h>
#include <sys/stat.h>

#define M "/mnt/nfs"

static int err(int r) { return r < 0 ? -errno : r; }

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir(M, 0755);
    if (!CHECK_INT("mount", nfs_mount_tool("/export", M, nfs_options()), 0)) return tt_done();
    uint32_t h;
    CHECK_INT("ok reads", read_hash(M "/ok", 4096, &h), 5000);
    struct stat st;
    static const char* eio[] = {M "/bad-short", M "/bad-longfh", M "/bad-badtype"};
    for (unsigned i = 0; i < 3; i++) {
        CHECK_INT(eio[i], err(stat(eio[i], &st)), -EIO);
        CHECK_INT(eio[i], err(open(eio[i], O_RDONLY)), -EIO);
    }
    static unsigned char buf[24576];
    memset(buf, 0x5a, sizeof buf);
    int f = open(M "/bad-readcount", O_RDONLY);
    CHECK("open bad-readcount", f >= 0);
    long total = 0;
    ssize_t n;
    while (f >= 0 && total < 20000 && (n = read(f, buf + total, 20000 - (size_t)total)) > 0) total += n;
    CHECK_INT("bad-readcount reads its 20000 bytes", total, 20000);
    CHECK_INT("and no more", f >= 0 ? read(f, buf + 20000, 4096) : -1, 0);
    int canary = 1;
    for (unsigned i = 20000; i < sizeof buf; i++) canary &= buf[i] == 0x5a;
    CHECK("nothing written past what was asked", canary);
    if (f >= 0) close(f);
    tt_say("nfs-badreply: bad-readcount %ld %08x\n", total, (unsigned)fnv(buf, (size_t)total, FNV_START));
    CHECK_INT("ok still reads", read_hash(M "/ok", 4096, &h), 5000);
    tt_say("nfs-badreply: ok 5000 %08x\n", (unsigned)h);
    CHECK_INT("unmount", err(umount2(M, 0)), 0);
    tt_report();
    return tt_done();
}
