/* Directory listings over NFS of directories the host made: 1, 100 and 5,000 entries, each
   name once; a second listing served from the cache; a directory the host changes between
   two listings; a listing resumed at a position the shrunken directory no longer has; lists
   that the server sends longer than a page; and the misbehaving server's lists (a name that
   runs past the reply, cookies that never advance, lists that start again whatever the
   cookie, cookies that come round over more than one reply, a cookie of 0 past the first
   reply), which must end. The host compares the count and an order-free hash of the names.
   The mount options come from /test/nfs.opts. */
#include "nfs_guest.h"
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#define M "/mnt/nfs"

static int err(int r) { return r < 0 ? -errno : r; }

struct listing {
    long count;
    uint32_t sum, mix;
    int error;
};

static void add_name(struct listing* l, const char* name) {
    uint32_t h = fnv((const unsigned char*)name, strlen(name), FNV_START);
    l->count++;
    l->sum += h;
    l->mix ^= h * 2654435761u;
}

/* The getdents buffer's size: 40 bytes hold one entry of these names, so that every entry
   ends a call and its cookie becomes the position the next call starts from. */
static size_t getdents_size = 1024;

/* Lists through getdents with a small buffer, at most limit entries; from position start
   when it is not -1. */
static struct listing list_dir(const char* path, long limit, long* resume_at, long start) {
    struct listing l = {0, 0, 0, 0};
    int f = open(path, O_RDONLY | O_DIRECTORY);
    if (f < 0) {
        l.error = -errno;
        return l;
    }
    if (start >= 0) lseek(f, start, SEEK_SET);
    static char buf[1024];
    for (;;) {
        long n = syscall(SYS_getdents64, f, buf, getdents_size);
        if (n < 0) {
            l.error = -errno;
            break;
        }
        if (n == 0) break;
        for (long at = 0; at < n;) {
            struct dirent64* d = (struct dirent64*)(buf + at);
            add_name(&l, d->d_name);
            at += d->d_reclen;
            if (l.count == limit && resume_at) {
                *resume_at = (long)d->d_off;
                close(f);
                return l;
            }
        }
        if (l.count > 100000) break;
    }
    close(f);
    return l;
}

static void check_listing(const char* dir) {
    char path[128], what[128];
    snprintf(path, sizeof path, M "/%s", dir);
    struct listing l = list_dir(path, -1, 0, -1);
    snprintf(what, sizeof what, "list %s", dir);
    CHECK_INT(what, l.error, 0);
    step("names %s %ld %08x %08x", dir, l.count, (unsigned)l.sum, (unsigned)l.mix);
}

static void bad_lists(void) {
    /* Lists that must end whatever the server does. */
    struct listing bad = list_dir(M "/bad-names", -1, 0, -1);
    CHECK_INT("a name running past the reply ends the list", bad.count, 0);
    CHECK_INT("without an error", bad.error, 0);
    bad = list_dir(M "/bad-stuckcookie", -1, 0, -1);
    tt_say("nfs-dirs: stuck cookies: %ld entries, error %d\n", bad.count, bad.error);
    CHECK("a cookie that never advances ends the list", bad.count <= 302);
    CHECK_INT("with an I/O error", bad.error, -EIO);
    bad = list_dir(M "/bad-loopcookie", -1, 0, -1);
    tt_say("nfs-dirs: lists that start again: %ld entries, error %d\n", bad.count, bad.error);
    CHECK("a list that starts again ends, each name at most once", bad.count <= 302);
    CHECK_INT("with an I/O error", bad.error, -EIO);
    /* Cookies that come round again over two replies: a small getdents buffer would otherwise
       send the position back to the first time a cookie was seen, for ever. */
    bad = list_dir(M "/bad-cyclecookie", -1, 0, -1);
    tt_say("nfs-dirs: cookies that come round: %ld entries, error %d\n", bad.count, bad.error);
    CHECK("a list whose cookies come round ends, each name at most once", bad.count <= 302);
    CHECK_INT("with an I/O error", bad.error, -EIO);
    /* An entry past the first reply whose cookie is 0: a call that ends on it would send the
       next one back to the directory's start, for ever. */
    getdents_size = 40;
    bad = list_dir(M "/bad-zerocookie", -1, 0, -1);
    getdents_size = 1024;
    tt_say("nfs-dirs: a cookie of 0: %ld entries, error %d\n", bad.count, bad.error);
    CHECK("a list with a cookie of 0 ends, each name at most once", bad.count <= 302);
    CHECK_INT("with an I/O error", bad.error, -EIO);
}

int main(void) {
    CHECK_INT("network and node name", nfs_net_up(), 0);
    mkdir(M, 0755);
    const char* opts = nfs_options();
    if (!CHECK_INT("mount", nfs_mount_tool("/export", M, opts), 0)) return tt_done();
    if (access("/test/nfs.bad", F_OK) == 0) {
        bad_lists();
        CHECK_INT("unmount", err(umount2(M, 0)), 0);
        tt_report();
        return tt_done();
    }

    /* READDIR is procedure 16 of both versions, counted on the mount's own line. */
    int version = nfs_mount_version(M);
    long r0 = nfs_calls_of(version, 16);
    check_listing("d1");
    check_listing("d100");
    long r1 = nfs_calls_of(version, 16);
    CHECK("READDIR calls for the first listings", r1 > r0);
    check_listing("d100");
    CHECK_INT("the second listing comes from the cache", nfs_calls_of(version, 16) - r1, 0);
    r1 = nfs_calls_of(version, 16);
    check_listing("d5000");
    tt_say("nfs-dirs: READDIR calls for 5000 entries: %ld\n", nfs_calls_of(version, 16) - r1);
    CHECK("several READDIR calls for 5000 entries", nfs_calls_of(version, 16) - r1 >= 20);

    /* The host adds and removes names; the next open checks the directory and lists them. */
    step("change d100");
    nap(1000);
    check_listing("d100");

    /* A position saved at entry 1000, then the directory shrinks to 102 entries: the listing
       goes on from the server at that position and ends. */
    long resume = -1;
    struct listing part = list_dir(M "/d5000", 1000, &resume, -1);
    CHECK_INT("the first 1000 entries", part.count, 1000);
    step("shrink d5000");
    nap(1000);
    long before = nfs_calls_of(version, 16);
    struct listing rest = list_dir(M "/d5000", -1, 0, resume);
    CHECK_INT("the resumed listing ends without an error", rest.error, 0);
    /* Cookies in the order of the names' places (version 2's server) have nothing left past
       the position; a server whose cookies follow a hash may still have some of the 102. */
    if (version == 2) CHECK("and has nothing left past the end", rest.count == 0);
    else CHECK("and lists at most what is left", rest.count <= 102);
    tt_say("nfs-dirs: the resumed listing gave %ld entries\n", rest.count);
    CHECK("it asked the server", nfs_calls_of(version, 16) > before);
    check_listing("d5000");

    /* Replies longer than the page: cut after the last entry that fits, then continued. */
    check_listing("bad-overfull");

    CHECK_INT("unmount", err(umount2(M, 0)), 0);
    tt_report();
    return tt_done();
}
