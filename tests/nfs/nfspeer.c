/* nfspeer: a small NFS version 2 and MOUNT server for the tests, after RFC 1094, serving one
   host directory over UDP and TCP and registering with the host's port mapper.

     nfspeer --export DIR [--nfs-port N] [--mount-port N] [--log FILE] [--fault KIND]...
             [--silent-after-reads N] [--no-register]

   A file handle holds the export's device, the file's inode number and the handle's kind;
   the server keeps an O_PATH descriptor per handle it gave out, so that renames on either
   side keep handles valid and a file removed behind the client's back reads as stale.

   MOUNT takes "/export" (and paths below it) for the exported directory.

   The faults play a misbehaving server for the objects whose names begin with "bad" (the rest
   of the export behaves), except where said; "bad-KIND..." plays fault KIND alone:
     short      GETATTR, LOOKUP and READ replies cut inside the attributes
     longfh     LOOKUP replies with 64 handle bytes; MOUNT version 3 with a 80-byte handle
                (for every path)
     readcount  READ replies that claim and carry 1024 bytes more than asked
     badtype    attributes of type 9 with no file-type bits in the mode
     names      READDIR names and READLINK paths whose length runs past the reply
     longlink   READLINK paths of 5000 bytes
     overfull   READDIR lists that ignore the count asked for and fill up to 8192 bytes
     stuckcookie  READDIR entries that all carry the cookie 7
     loopcookie READDIR lists that start from the directory's start whatever the cookie, and
                never end
     cyclecookie READDIR lists that never end: a cookie past the last entry starts again at
                the first, so the cookies go round over more than one reply
     zerocookie READDIR entry 250 (past the first reply) carries the cookie 0, where every
                listing starts
     writeerr   WRITE answered NOSPC
     jukebox    (for every ".nfs" name) the first REMOVE of each name answered 10008, "try
                again later"
   --silent-after-reads N stops answering anything once N READ calls were answered;
   --silent-after-writes N once N WRITE calls were; SIGUSR1 stops answering too, SIGUSR2
   answers again. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>
#include <rpc/rpc.h>
#include <rpc/pmap_clnt.h>
#include "nfs_prot.h"
#include "mount.h"

/* Version number under which mount_v3 is registered; version 1 takes its number from MOUNTVERS,
   and the two are served on neighbouring ports. */
#define MOUNT_V3 3
#define FHSIZE3 64

/* One bit per fault, so that repeated --fault options add up in faults and bad_faults can hand
   back a subset. A new fault needs a free bit here, a row in fault_names and a test of the bit
   where the reply is built. */
enum {
    F_SHORT = 1,
    F_LONGFH = 2,
    F_READCOUNT = 4,
    F_BADTYPE = 8,
    F_NAMES = 16,
    F_LONGLINK = 32,
    F_OVERFULL = 64,
    F_STUCKCOOKIE = 128,
    F_LOOPCOOKIE = 256,
    F_WRITEERR = 512,
    F_JUKEBOX = 1024,
    F_CYCLECOOKIE = 2048,
    F_ZEROCOOKIE = 4096,
};
/* Serves two lookups: the word after --fault on the command line, matched whole, and the word
   after "bad-" in an object's name, matched as a prefix. No name here may be the start of another,
   or the earlier row would win for both kinds of file. */
static const struct {
    const char* name;
    int bit;
} fault_names[] = {{"short", F_SHORT},         {"longfh", F_LONGFH}, {"readcount", F_READCOUNT},
                   {"badtype", F_BADTYPE},     {"names", F_NAMES},   {"longlink", F_LONGLINK},
                   {"overfull", F_OVERFULL},   {"stuckcookie", F_STUCKCOOKIE},
                   {"loopcookie", F_LOOPCOOKIE}, {"writeerr", F_WRITEERR}, {"jukebox", F_JUKEBOX},
                   {"cyclecookie", F_CYCLECOOKIE}, {"zerocookie", F_ZEROCOOKIE}};

/* Past the names that the first READDIR reply of a page holds. */
#define ZERO_COOKIE_AT 250

/* The F_ bits switched on at start-up; main sets them before any transport exists and nothing
   changes them later. */
static int faults;
/* -1 turns the limit off. 0 is a real limit: quiet() then holds from the first call on, since 0
   answered reads already reach it. */
static long silent_after = -1;
static long reads_answered;
static long silent_after_writes = -1;
static long writes_answered;
/* The ".nfs" names whose REMOVE was already put off once. */
static char deferred[64][64];
/* Number of rows of deferred in use; defer_remove searches just these rows and stops adding names
   at 64. */
static int deferred_used;
/* Written by the signal handler and read by quiet() in normal flow, hence volatile and of the one
   integer type a handler may store to without tearing. */
static volatile sig_atomic_t silenced;
/* NULL unless --log was given, so each writer tests it first. */
static FILE* logf;
/* Holds the result of realpath, with no symbolic links or ".." left in it. mount_handle compares
   it as a plain string prefix with other resolved paths, and resolve walks the tree from it. */
static char export_path[PATH_MAX];
static int export_fd;
/* Handles are accepted for this one device alone: an inode number names a file only within its
   file system, and the table below is keyed by inode number without a device. */
static dev_t export_dev;
static ino_t export_ino;

/* ---- the handle table ---- */

struct node {
    ino_t ino;
    /* Owned by the table once stored. Code that gets this descriptor from find_node, remember or
       resolve must not close it. */
    int fd; /* -1: a free slot */
};
/* Open-addressed hash table with linear probing, keyed by inode number. Its size is 0 or a power
   of two, and it is kept at most half full, so a probe meets a free slot in the end. */
static struct node* nodes;
static size_t nodes_size, nodes_used;

/* Returns the entry of ino or, when there is none, the free slot where it belongs; the caller
   tells them apart by fd. The table must not be empty, as the mask would be taken from size 0.
   Probing may stop at the first free slot because entries are never taken out, which would break a
   chain in the middle. */
static struct node* slot(ino_t ino) {
    /* The mask stands in for a modulo, which is right only while nodes_size is a power of two. */
    size_t i = (size_t)(ino * 0x9e3779b97f4a7c15ULL) & (nodes_size - 1);
    while (nodes[i].fd >= 0 && nodes[i].ino != ino) i = (i + 1) & (nodes_size - 1);
    return &nodes[i];
}

static struct node* find_node(ino_t ino) {
    if (!nodes_size) return NULL;
    struct node* n = slot(ino);
    return n->fd >= 0 ? n : NULL;
}

/* Doubles the table, or makes the first one of 1024 slots. The slots move, so a struct node
   pointer taken before the call is no longer valid; remember looks its slot up again for that
   reason. */
static int grow(void) {
    size_t old_size = nodes_size ? nodes_size : 0;
    struct node* old = nodes;
    nodes_size = old_size ? old_size * 2 : 1024;
    nodes = malloc(nodes_size * sizeof *nodes);
    if (!nodes) return -1;
    /* Memory from malloc has arbitrary content, and descriptor 0 would count as taken, so the
       slots are marked free before slot() probes them. */
    for (size_t i = 0; i < nodes_size; i++) nodes[i].fd = -1;
    /* Entries cannot be copied across in place: their position depends on the mask, which has just
       changed, so each is hashed again into the new array. */
    for (size_t i = 0; i < old_size; i++)
        if (old[i].fd >= 0) *slot(old[i].ino) = old[i];
    free(old);
    return 0;
}

/* Stores v with its highest byte first, whatever the host's byte order: 0x01020304 becomes the
   bytes 1, 2, 3, 4. Handles and READDIR cookies are both written this way and read back by
   get_u32. */
static void put_u32(char* p, unsigned v) {
    p[0] = (char)(v >> 24), p[1] = (char)(v >> 16), p[2] = (char)(v >> 8), p[3] = (char)v;
}
static unsigned get_u32(const char* p) {
    /* Read as unsigned, since a plain char of 0xff could widen to -1 and set the higher bits of
       the result. */
    const unsigned char* u = (const unsigned char*)p;
    return (unsigned)u[0] << 24 | (unsigned)u[1] << 16 | (unsigned)u[2] << 8 | u[3];
}

/* Lays out the 32 bytes that resolve takes apart: device, upper half of the inode number, lower
   half, and the kind, which is 1. The rest is cleared so that one object gives the same bytes each
   time, as a client compares handles bytewise. */
static void make_handle(char* fh, ino_t ino) {
    memset(fh, 0, NFS_FHSIZE);
    put_u32(fh, (unsigned)export_dev);
    put_u32(fh + 4, (unsigned)((unsigned long long)ino >> 32));
    put_u32(fh + 8, (unsigned)ino);
    put_u32(fh + 12, 1);
}

/* Keeps fd (an O_PATH descriptor) as the object of its inode unless one that is still linked
   is kept already; returns the descriptor kept. Entries are never dropped: a removed file's
   descriptor stays until its inode number comes back. */
static int remember(int fd, const struct stat* st) {
    struct node* found = find_node(st->st_ino);
    if (found) {
        struct stat old;
        /* The kept descriptor wins if its file still has a name; directories are kept whatever
           their link count says. Otherwise the inode number now belongs to a new file, and the new
           descriptor takes over the slot. */
        if (fstat(found->fd, &old) == 0 && old.st_ino == st->st_ino && (old.st_nlink > 0 || S_ISDIR(old.st_mode))) {
            /* Takes over ownership of fd: a duplicate is closed here, so callers go on with the
               returned descriptor. The test matters when the caller passes the very descriptor
               that is already kept. */
            if (found->fd != fd) close(fd);
            return found->fd;
        }
        close(found->fd);
        found->fd = fd;
        return fd;
    }
    /* Grows before the table would be more than half full. With 1024 slots the 512th entry still
       fits (512 * 2 = 1024); the 513th gives 1026 and doubles the table first. An empty table
       comes here too, as 2 > 0. */
    if ((nodes_used + 1) * 2 > nodes_size && grow() < 0) {
        close(fd);
        return -1;
    }
    /* Searched only now, because grow() may have replaced the array that find_node looked at
       above. */
    struct node* n = slot(st->st_ino);
    n->ino = st->st_ino;
    n->fd = fd;
    nodes_used++;
    return fd;
}

/* A handle the server did not give out in this run: looked for in the export by inode. */
static ino_t wanted_ino;
/* Result of find_ino. nftw passes no argument of the caller's to its callback, so the wanted inode
   and the path found travel through file-level variables. */
static char found_path[PATH_MAX];
static int find_ino(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)flag, (void)ftw;
    if (st->st_ino == wanted_ino && st->st_dev == export_dev) {
        snprintf(found_path, sizeof found_path, "%s", path);
        /* A non-zero return ends the walk and becomes nftw's own result, which is how resolve
           tells a hit (1) from a finished walk (0) or an error (-1). */
        return 1;
    }
    return 0;
}

/* The O_PATH descriptor of a handle, or -1 with *status set (stale or bad handle). */
static int resolve(const nfs_fh* fh, struct stat* st, nfsstat* status) {
    *status = NFSERR_STALE;
    /* A handle of another device or of an unknown kind is turned away before any lookup. The
       device is compared in the 32 bits that make_handle stored. */
    if (get_u32(fh->data) != (unsigned)export_dev || get_u32(fh->data + 12) != 1) return -1;
    ino_t ino = (ino_t)((unsigned long long)get_u32(fh->data + 4) << 32 | get_u32(fh->data + 8));
    struct node* found = find_node(ino);
    int fd = found ? found->fd : -1;
    if (fd < 0) {
        wanted_ino = ino;
        /* Walks the whole export, so this slow path runs just for inodes that are not in the
           table, such as handles from before a restart. FTW_PHYS reports symbolic links
           themselves, and FTW_MOUNT keeps the walk on the export's file system, where the inode
           number has its meaning. */
        if (nftw(export_path, find_ino, 64, FTW_PHYS | FTW_MOUNT) != 1) return -1;
        /* With O_PATH, O_NOFOLLOW opens a symbolic link itself; without it the handle of a link
           would end up at the link's target. */
        int nfd = open(found_path, O_PATH | O_NOFOLLOW);
        if (nfd < 0 || fstat(nfd, st) < 0) {
            if (nfd >= 0) close(nfd);
            return -1;
        }
        /* From here the table owns the descriptor, and the one returned may differ from nfd. */
        fd = remember(nfd, st);
    }
    /* Fills st afresh for the table hit as well, so callers see the present size, mode and times. */
    if (fd < 0 || fstat(fd, st) < 0) return -1;
    /* A file without links was removed on the host; the kept descriptor still reaches it, but the
       client is told that the handle is stale. Directories are exempt from the test, as in
       remember. */
    if (st->st_nlink == 0 && !S_ISDIR(st->st_mode)) return -1;
    *status = NFS_OK;
    return fd;
}

/* An O_PATH descriptor can be neither read nor written, and fchmod refuses it. Going through its
   /proc/self/fd path reaches the same object for open, truncate, chmod and utimensat, even after a
   rename. */
static const char* fd_path(int fd) {
    /* Four buffers used in turn, so up to four results can be alive together; the fifth call
       overwrites the first. */
    static char buf[4][64];
    static int which;
    which = (which + 1) % 4;
    snprintf(buf[which], sizeof buf[which], "/proc/self/fd/%d", fd);
    return buf[which];
}

/* The faults that play on an object, by the last component of its current name: "bad-KIND..."
   gets fault KIND alone (when it is on), any other "bad..." every fault that is on. */
static int bad_faults(int fd) {
    if (!faults || fd < 0) return 0;
    char path[PATH_MAX];
    /* The kernel answers with the object's present path, so renaming a file to or from a "bad"
       name switches its faults on or off while its handle stays the same. readlink adds no
       terminator, hence the byte held back and the store below. */
    ssize_t n = readlink(fd_path(fd), path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (strncmp(base, "bad", 3)) return 0;
    for (unsigned k = 0; k < sizeof fault_names / sizeof fault_names[0]; k++) {
        size_t len = strlen(fault_names[k].name);
        /* Prefix match on the kind: "bad-short1" and "bad-short2" both play the fault "short", and
           play nothing if it is not on. A "bad-" name whose kind matches no row falls out of the
           loop and gets all the faults that are on. */
        if (!strncmp(base, "bad-", 4) && !strncmp(base + 4, fault_names[k].name, len)) return faults & fault_names[k].bit;
    }
    return faults;
}

/* Turns a host errno into the status sent to the client. Errors without a row become NFSERR_IO. */
static nfsstat from_errno(int e) {
    switch (e) {
    case EPERM: return NFSERR_PERM;
    case ENOENT: return NFSERR_NOENT;
    case ENXIO: return NFSERR_NXIO;
    case EACCES: return NFSERR_ACCES;
    case EEXIST: return NFSERR_EXIST;
    /* Sent as a bare number through a cast, not a named constant; 18 is the value of EXDEV on
       Linux, just as 22 and 31 below are those of EINVAL and EMLINK. */
    case EXDEV: return (nfsstat)18;
    case ENODEV: return NFSERR_NODEV;
    case ENOTDIR: return NFSERR_NOTDIR;
    case EISDIR: return NFSERR_ISDIR;
    case EINVAL: return (nfsstat)22;
    case EFBIG: return NFSERR_FBIG;
    case ENOSPC: return NFSERR_NOSPC;
    case EROFS: return NFSERR_ROFS;
    case EMLINK: return (nfsstat)31;
    case ENAMETOOLONG: return NFSERR_NAMETOOLONG;
    case ENOTEMPTY: return NFSERR_NOTEMPTY;
    case EDQUOT: return NFSERR_DQUOT;
    case ESTALE: return NFSERR_STALE;
    default: return NFSERR_IO;
    }
}

/* Packs a device number into 16 bits, major above minor: major 8, minor 1 becomes 0x0801.
   nfs_create unpacks the same form. Higher bits of either part are cut off. */
static unsigned old_dev(dev_t d) { return (major(d) & 0xff) << 8 | (minor(d) & 0xff); }

/* Translates a host stat into version 2 attributes, whose fields are 32 bits wide. bad is the
   fault set of the object; F_BADTYPE alone has an effect here, the other faults being played when
   the reply is sent. */
static void fill_fattr(fattr* a, const struct stat* st, int bad) {
    memset(a, 0, sizeof *a);
    switch (st->st_mode & S_IFMT) {
    case S_IFREG: a->type = NFREG; break;
    case S_IFDIR: a->type = NFDIR; break;
    case S_IFBLK: a->type = NFBLK; break;
    case S_IFCHR: a->type = NFCHR; break;
    case S_IFLNK: a->type = NFLNK; break;
    case S_IFSOCK: a->type = NFSOCK; break;
    case S_IFIFO: a->type = NFFIFO; break;
    default: a->type = NFNON;
    }
    a->mode = st->st_mode;
    if (bad & F_BADTYPE) {
        a->type = (ftype)9;
        /* The file-type bits go too, so that a client cannot get the type from the mode instead. */
        a->mode = st->st_mode & 07777;
    }
    a->nlink = (u_int)st->st_nlink;
    a->uid = st->st_uid;
    a->gid = st->st_gid;
    /* Sizes beyond 32 bits are held at the largest value; a plain cast would show a file of 4 GiB
       as empty. */
    a->size = st->st_size > 0xffffffffLL ? 0xffffffffu : (u_int)st->st_size;
    a->blocksize = 4096;
    a->rdev = (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) ? old_dev(st->st_rdev) : 0;
    /* st_blocks counts units of 512 bytes and is rounded up to the 4096-byte blocks announced
       above: 9 units are 4608 bytes, which makes 2 blocks. */
    a->blocks = (u_int)((st->st_blocks * 512 + 4095) / 4096);
    a->fsid = (u_int)export_dev;
    /* Cut to the lower 32 bits, while the handle carries the inode number in full. */
    a->fileid = (u_int)st->st_ino;
    a->atime.seconds = (u_int)st->st_atim.tv_sec;
    a->atime.useconds = (u_int)(st->st_atim.tv_nsec / 1000);
    a->mtime.seconds = (u_int)st->st_mtim.tv_sec;
    a->mtime.useconds = (u_int)(st->st_mtim.tv_nsec / 1000);
    a->ctime.seconds = (u_int)st->st_ctim.tv_sec;
    a->ctime.useconds = (u_int)(st->st_ctim.tv_nsec / 1000);
}

/* ---- replies built by hand, for the faults ---- */

/* Raw words: what the faulty replies send after the RPC header. */
struct raw {
    /* Holds 16384 bytes. The longest reply built here is a READ with extra bytes: status, 17
       attribute words, the length and 9216 / 4 = 2304 data words, 2323 in all. The raw_ helpers do
       not check the bound, so a larger fault needs a larger array. */
    u_int words[4096];
    u_int n;
};
/* Sends the words as they stand, with no length or union tag of its own, so whatever the reply
   needs has to be among them. */
static bool_t xdr_raw(XDR* x, struct raw* r) {
    for (u_int i = 0; i < r->n; i++)
        if (!xdr_u_int(x, &r->words[i])) return FALSE;
    return TRUE;
}
/* Appends the first words of the attributes in wire order. 17 is the full set; a smaller number
   makes the reply end inside them, which is the "short" fault. */
static void raw_fattr(struct raw* r, const fattr* a, int words) {
    u_int all[17] = {a->type,          a->mode,          a->nlink,          a->uid,
                     a->gid,           a->size,          a->blocksize,      a->rdev,
                     a->blocks,        a->fsid,          a->fileid,         a->atime.seconds,
                     a->atime.useconds, a->mtime.seconds, a->mtime.useconds, a->ctime.seconds,
                     a->ctime.useconds};
    for (int i = 0; i < words && i < 17; i++) r->words[r->n++] = all[i];
}
/* Appends bytes padded with zeros to a multiple of 4, as XDR does: 9 bytes take 3 words. The
   length word is left to the caller, which is what lets a fault announce a length that differs
   from the data. */
static void raw_bytes(struct raw* r, const char* p, u_int len) {
    for (u_int i = 0; i < len; i += 4) {
        char w[4] = {0, 0, 0, 0};
        memcpy(w, p + i, len - i < 4 ? len - i : 4);
        /* Packing with the high byte first and letting xdr_u_int write the word out leaves the
           bytes in their original order on the wire. */
        r->words[r->n++] = get_u32(w);
    }
}
/* Shared by the faulty replies. Calls are served one at a time, and each user sets n back to 0
   before adding words. */
static struct raw raw_reply;
#define SEND_RAW(req) svc_sendreply((req)->rq_xprt, (xdrproc_t)xdr_raw, (caddr_t)&raw_reply)

/* ---- the calls' context ---- */

static uid_t call_uid;
/* The caller's ids from the last note_call, used by owned() for the objects the same call creates. */
static gid_t call_gid;

static void note_call(const char* prog, const char* proc, struct svc_req* req) {
    /* Reset for each call, so that a caller without AUTH_UNIX credentials does not inherit the ids
       of the one before; it counts as 0 and 0. */
    call_uid = 0, call_gid = 0;
    const char* machine = "";
    char flavor[16];
    snprintf(flavor, sizeof flavor, "%d", req->rq_cred.oa_flavor);
    if (req->rq_cred.oa_flavor == AUTH_UNIX && req->rq_clntcred) {
        struct authunix_parms* au = (struct authunix_parms*)req->rq_clntcred;
        call_uid = au->aup_uid;
        call_gid = au->aup_gid;
        machine = au->aup_machname ? au->aup_machname : "";
    }
    if (logf) {
        fprintf(logf, "%s %s flavor=%s uid=%u gid=%u machine=%s\n", prog, proc, flavor, (unsigned)call_uid,
                (unsigned)call_gid, machine);
        /* Flushed per call, so a test can read the log while the server runs. The dispatchers log
           before they ask quiet(), so calls that get no answer show up as well. */
        fflush(logf);
    }
}

/* True while calls are to be dropped without an answer. It is asked before a call is carried out:
   with a limit of 3 the third READ is still answered, and from then on nothing is, whatever the
   procedure. */
static int quiet(void) {
    return silenced || (silent_after >= 0 && reads_answered >= silent_after) ||
           (silent_after_writes >= 0 && writes_answered >= silent_after_writes);
}

/* The first REMOVE of a hidden name is put off (once per name). */
static int defer_remove(const char* name) {
    /* Returning 1 makes the caller answer 10008 without touching the file, so the client's second
       REMOVE of that name finds it still there and goes through. */
    if (!(faults & F_JUKEBOX) || !name || strncmp(name, ".nfs", 4)) return 0;
    for (int i = 0; i < deferred_used; i++)
        if (!strcmp(deferred[i], name)) return 0;
    if (deferred_used < 64) snprintf(deferred[deferred_used++], sizeof deferred[0], "%s", name);
    return 1;
}

/* Objects are made with the server's own ids, so they are handed to the caller afterwards. A
   failure is just logged and the call still succeeds, since changing owners takes a privilege the
   test server may not have. */
static void owned(int dirfd, const char* name) {
    if (fchownat(dirfd, name, call_uid, call_gid, AT_SYMLINK_NOFOLLOW) < 0 && logf)
        fprintf(logf, "chown %s: %s\n", name, strerror(errno));
}

/* A name of the request: one component. */
static nfsstat check_name(const char* name) {
    /* A slash would let one name reach through several directories, past the single step that a
       directory operation stands for. */
    if (!name || !*name || strchr(name, '/')) return NFSERR_ACCES;
    if (strlen(name) > NFS_MAXNAMLEN) return NFSERR_NAMETOOLONG;
    return NFS_OK;
}

/* Sets what sattr selects (all-ones words select nothing). */
static nfsstat apply_sattr(int fd, const struct stat* st, const sattr* s, int created) {
    /* Links are left out because the path under /proc leads to the object with no regard to its
       being a link, and a link's own mode cannot be set this way. */
    if (s->mode != 0xffffffffu && !S_ISLNK(st->st_mode) && fchmodat(AT_FDCWD, fd_path(fd), s->mode & 07777, 0) < 0)
        return from_errno(errno);
    if ((s->uid != 0xffffffffu || s->gid != 0xffffffffu) &&
        fchownat(fd, "", s->uid != 0xffffffffu ? s->uid : (uid_t)-1, s->gid != 0xffffffffu ? s->gid : (gid_t)-1,
                 AT_EMPTY_PATH) < 0)
        return from_errno(errno);
    if (s->size != 0xffffffffu) {
        /* A length makes sense for regular files only. For a new object of another type it is
           ignored; in a SETATTR it is an error. */
        if (!S_ISREG(st->st_mode)) {
            if (!created) return NFSERR_ISDIR;
        } else if (truncate(fd_path(fd), s->size) < 0) {
            return from_errno(errno);
        }
    }
    /* Starts with both times left alone, and the lines below replace just those that the request
       names. If neither is named, utimensat is not called. */
    struct timespec t[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    /* The modulo keeps the nanoseconds below one second, as utimensat refuses larger values:
       1500000 microseconds become 500000000 ns, and the extra second is dropped. */
    if (s->atime.seconds != 0xffffffffu) t[0] = (struct timespec){s->atime.seconds, (long)(s->atime.useconds % 1000000) * 1000};
    if (s->mtime.seconds != 0xffffffffu) t[1] = (struct timespec){s->mtime.seconds, (long)(s->mtime.useconds % 1000000) * 1000};
    if ((t[0].tv_nsec != UTIME_OMIT || t[1].tv_nsec != UTIME_OMIT) && !S_ISLNK(st->st_mode) &&
        utimensat(AT_FDCWD, fd_path(fd), t, 0) < 0)
        return from_errno(errno);
    return NFS_OK;
}

/* The object name in dir as a handle and attributes; diropres.status set. */
static int lookup_in(int dirfd, const struct stat* dirst, const char* name, diropres* res) {
    int fd;
    /* ".." in the export's root gives the root again, so that a client cannot climb out of the
       exported tree. */
    if (!strcmp(name, "..") && dirst->st_ino == export_ino && dirst->st_dev == export_dev)
        fd = open(export_path, O_PATH | O_DIRECTORY);
    else
        fd = openat(dirfd, name, O_PATH | O_NOFOLLOW);
    if (fd < 0) {
        res->status = from_errno(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        res->status = from_errno(errno);
        close(fd);
        return -1;
    }
    /* Something else is mounted on this name. Its inode numbers could coincide with those of the
       export, and a handle could not tell the two apart. */
    if (st.st_dev != export_dev) {
        close(fd);
        res->status = NFSERR_ACCES;
        return -1;
    }
    /* May close the new descriptor and give back an older one for the same inode; either way the
       table owns it, and the caller gets it just to look at. */
    fd = remember(fd, &st);
    if (fd < 0) {
        res->status = NFSERR_IO;
        return -1;
    }
    res->status = NFS_OK;
    make_handle(res->diropres_u.diropres.file.data, st.st_ino);
    fill_fattr(&res->diropres_u.diropres.attributes, &st, bad_faults(fd));
    return fd;
}

/* Sends a diropres, or the faulty forms of it for "bad" objects. */
static void send_dirop(struct svc_req* req, diropres* res, int fd) {
    int bad = res->status == NFS_OK ? bad_faults(fd) : 0;
    /* Both faults can be on together: the reply then has the long handle followed by the cut
       attributes. CREATE and MKDIR replies pass here too, not just LOOKUP. */
    if (bad & (F_SHORT | F_LONGFH)) {
        raw_reply.n = 0;
        raw_reply.words[raw_reply.n++] = NFS_OK;
        raw_bytes(&raw_reply, res->diropres_u.diropres.file.data, NFS_FHSIZE);
        if (bad & F_LONGFH) {
            /* 32 more bytes after the real 32 make a handle of 64. A client that reads 32 then
               takes the filler for attributes. */
            char more[NFS_FHSIZE];
            memset(more, 0xaa, sizeof more);
            raw_bytes(&raw_reply, more, sizeof more);
        }
        /* 6 words stop after the size field; 17 are complete. */
        raw_fattr(&raw_reply, &res->diropres_u.diropres.attributes, (bad & F_SHORT) ? 6 : 17);
        SEND_RAW(req);
        return;
    }
    svc_sendreply(req->rq_xprt, (xdrproc_t)xdr_diropres, (caddr_t)res);
}

/* Answers GETATTR, SETATTR and WRITE. st is read for NFS_OK alone, so callers may pass it unfilled
   together with an error. */
static void send_attr(struct svc_req* req, nfsstat status, int fd, const struct stat* st) {
    attrstat res;
    memset(&res, 0, sizeof res);
    res.status = status;
    if (status == NFS_OK) {
        int bad = bad_faults(fd);
        fill_fattr(&res.attrstat_u.attributes, st, bad);
        if (bad & F_SHORT) {
            raw_reply.n = 0;
            raw_reply.words[raw_reply.n++] = NFS_OK;
            /* 5 words are type, mode, link count, uid and gid; the size is the first field
               missing. */
            raw_fattr(&raw_reply, &res.attrstat_u.attributes, 5);
            SEND_RAW(req);
            return;
        }
    }
    svc_sendreply(req->rq_xprt, (xdrproc_t)xdr_attrstat, (caddr_t)&res);
}

static void send_stat(struct svc_req* req, nfsstat status) {
    svc_sendreply(req->rq_xprt, (xdrproc_t)xdr_nfsstat, (caddr_t)&status);
}

/* ---- NFS version 2 ---- */

static void nfs_read(struct svc_req* req, readargs* a) {
    struct stat st;
    nfsstat status;
    int fd = resolve(&a->file, &st, &status);
    /* resolve has set an error already when fd is negative, so the type is looked at only for a
       live object, whose st is filled. */
    if (fd >= 0 && !S_ISREG(st.st_mode)) status = S_ISDIR(st.st_mode) ? NFSERR_ISDIR : NFSERR_IO;
    if (status != NFS_OK) {
        readres res = {.status = status};
        svc_sendreply(req->rq_xprt, (xdrproc_t)xdr_readres, (caddr_t)&res);
        return;
    }
    int bad = bad_faults(fd);
    u_int count = a->count > NFS_MAXDATA ? NFS_MAXDATA : a->count;
    /* Added after the cap, so a request for the full 8192 bytes reads up to 9216; the buffer below
       is sized for that. The file must be long enough, since the reply carries what pread
       returned. */
    if (bad & F_READCOUNT) count += 1024;
    static char data[NFS_MAXDATA + 1024];
    int rfd = open(fd_path(fd), O_RDONLY);
    ssize_t got = rfd < 0 ? -1 : pread(rfd, data, count, a->offset);
    /* Saved at once, as close() may change errno. */
    int e = errno;
    if (rfd >= 0) close(rfd);
    /* Counts towards --silent-after-reads even if the read itself failed; requests refused above,
       for a bad handle or the wrong type, do not count. */
    reads_answered++;
    if (got < 0) {
        readres res = {.status = from_errno(e)};
        svc_sendreply(req->rq_xprt, (xdrproc_t)xdr_readres, (caddr_t)&res);
        return;
    }
    /* Taken again so that the attributes in the reply describe the file as it is after the read. */
    fstat(fd, &st);
    readres res;
    memset(&res, 0, sizeof res);
    fill_fattr(&res.readres_u.reply.attributes, &st, bad);
    if (bad & (F_SHORT | F_READCOUNT)) {
        raw_reply.n = 0;
        raw_reply.words[raw_reply.n++] = NFS_OK;
        /* "short" goes before "readcount" if both apply: the reply ends after 9 attribute words,
           and no data follows. */
        if (bad & F_SHORT) {
            raw_fattr(&raw_reply, &res.readres_u.reply.attributes, 9);
        } else {
            raw_fattr(&raw_reply, &res.readres_u.reply.attributes, 17);
            raw_reply.words[raw_reply.n++] = (u_int)got;
            raw_bytes(&raw_reply, data, (u_int)got);
        }
        SEND_RAW(req);
        return;
    }
    res.readres_u.reply.data.data_len = (u_int)got;
    res.readres_u.reply.data.data_val = data;
    svc_sendreply(req->rq_xprt, (xdrproc_t)xdr_readres, (caddr_t)&res);
}

static void nfs_write(struct svc_req* req, writeargs* a) {
    struct stat st;
    nfsstat status;
    int fd = resolve(&a->file, &st, &status);
    if (fd >= 0 && !S_ISREG(st.st_mode)) status = S_ISDIR(st.st_mode) ? NFSERR_ISDIR : NFSERR_IO;
    /* Counts towards --silent-after-writes whatever the outcome, including stale handles and the
       NOSPC of the fault. */
    writes_answered++;
    /* Set before the file is opened, so a refused write leaves its content as it was. */
    if (status == NFS_OK && (bad_faults(fd) & F_WRITEERR)) status = NFSERR_NOSPC;
    if (status == NFS_OK) {
        int wfd = open(fd_path(fd), O_WRONLY);
        if (wfd < 0 || pwrite(wfd, a->data.data_val, a->data.data_len, a->offset) != (ssize_t)a->data.data_len)
            status = from_errno(errno);
        if (wfd >= 0) close(wfd);
        /* The reply carries the attributes after the write, with the new size and time. */
        fstat(fd, &st);
    }
    send_attr(req, status, fd, &st);
}

/* Serves CREATE and, with dir set, MKDIR. The steps have to stay in this order: make the object,
   give it to the caller, look it up for its handle, then apply the requested attributes, so that
   an owner named in the request prevails over the caller's ids. */
static void nfs_create(struct svc_req* req, createargs* a, int dir) {
    diropres res;
    memset(&res, 0, sizeof res);
    struct stat dst;
    int dfd = resolve(&a->where.dir, &dst, &res.status);
    if (dfd >= 0 && !S_ISDIR(dst.st_mode)) res.status = NFSERR_NOTDIR;
    if (res.status == NFS_OK) res.status = check_name(a->where.name);
    int fd = -1;
    if (res.status == NFS_OK) {
        const char* name = a->where.name;
        sattr s = a->attributes;
        u_int perm = s.mode == 0xffffffffu ? 0644 : s.mode & 07777;
        /* Version 2 has no call for special files, so clients put the file type into the mode of a
           CREATE and the device number into size. A character device without a size stands for a
           FIFO. */
        u_int type = s.mode == 0xffffffffu ? 0 : s.mode & S_IFMT;
        int r;
        if (dir) {
            r = mkdirat(dfd, name, perm);
        } else if (type == S_IFIFO || (type == S_IFCHR && s.size == 0xffffffffu)) {
            r = mknodat(dfd, name, S_IFIFO | perm, 0);
        } else if (type == S_IFCHR || type == S_IFBLK) {
            /* size 0x0801 makes a device with major 8 and minor 1, the reverse of old_dev. */
            r = mknodat(dfd, name, type | perm, makedev((s.size >> 8) & 0xff, s.size & 0xff));
            /* It was a device number; all ones keeps apply_sattr from taking it as a length. */
            s.size = 0xffffffffu;
        } else if (type == S_IFSOCK) {
            r = mknodat(dfd, name, S_IFSOCK | perm, 0);
        } else {
            /* O_EXCL makes a CREATE of an existing name fail with EEXIST and leaves the old file
               untouched. */
            r = openat(dfd, name, O_CREAT | O_EXCL | O_WRONLY, perm);
            if (r >= 0) r = close(r);
        }
        if (r < 0) {
            res.status = from_errno(errno);
        } else {
            owned(dfd, name);
            fd = lookup_in(dfd, &dst, name, &res);
            if (fd >= 0) {
                struct stat st;
                fstat(fd, &st);
                /* The mode was already passed when the object was made, so apply_sattr skips it. */
                s.mode = 0xffffffffu;
                res.status = apply_sattr(fd, &st, &s, 1);
                if (res.status == NFS_OK) {
                    fstat(fd, &st);
                    /* Filled a second time, because lookup_in took the attributes before
                       apply_sattr changed them. */
                    fill_fattr(&res.diropres_u.diropres.attributes, &st, bad_faults(fd));
                }
            }
        }
    }
    send_dirop(req, &res, fd);
}

static void nfs_readlink(struct svc_req* req, nfs_fh* fh) {
    struct stat st;
    readlinkres res;
    memset(&res, 0, sizeof res);
    int fd = resolve(fh, &st, &res.status);
    if (fd >= 0 && !S_ISLNK(st.st_mode)) res.status = (nfsstat)22;
    /* One byte more than readlinkat may fill, for the terminator it does not write. */
    char target[PATH_MAX + 1];
    ssize_t n = 0;
    if (res.status == NFS_OK) {
        /* The empty name reads the link that the O_PATH descriptor itself refers to. */
        n = readlinkat(fd, "", target, PATH_MAX);
        if (n < 0) res.status = from_errno(errno);
        else target[n] = 0;
    }
    int bad = res.status == NFS_OK ? bad_faults(fd) : 0;
    if (bad & (F_NAMES | F_LONGLINK)) {
        raw_reply.n = 0;
        raw_reply.words[raw_reply.n++] = NFS_OK;
        if (bad & F_NAMES) {
            raw_reply.words[raw_reply.n++] = 3000; /* with only the real target after it */
            raw_bytes(&raw_reply, target, (u_int)n);
        } else {
            static char big[5000];
            for (unsigned i = 0; i < sizeof big; i++) big[i] = (char)('a' + i % 26);
            raw_reply.words[raw_reply.n++] = sizeof big;
            raw_bytes(&raw_reply, big, sizeof big);
        }
        SEND_RAW(req);
        return;
    }
    res.readlinkres_u.data = target;
    svc_sendreply(req->rq_xprt, (xdrproc_t)xdr_readlinkres, (caddr_t)&res);
}

/* Sends directory entries until the byte budget is used up. A cookie is the position of its entry,
   counted from 1, so it also says how many entries to skip next time: cookie 3 skips three
   entries, and the first one sent then carries cookie 4. */
static void nfs_readdir(struct svc_req* req, readdirargs* a) {
    struct stat st;
    readdirres res;
    memset(&res, 0, sizeof res);
    int fd = resolve(&a->dir, &st, &res.status);
    if (fd >= 0 && !S_ISDIR(st.st_mode)) res.status = NFSERR_NOTDIR;
    /* The kept O_PATH descriptor cannot list a directory, so a second one is opened. It belongs to
       the DIR from fdopendir on, and closedir ends both. */
    int dfd = res.status == NFS_OK ? open(fd_path(fd), O_RDONLY | O_DIRECTORY) : -1;
    DIR* d = dfd >= 0 ? fdopendir(dfd) : NULL;
    if (res.status == NFS_OK && !d) res.status = from_errno(errno);
    if (res.status != NFS_OK) {
        svc_sendreply(req->rq_xprt, (xdrproc_t)xdr_readdirres, (caddr_t)&res);
        return;
    }
    int bad = bad_faults(fd);
    unsigned skip = (bad & F_LOOPCOOKIE) ? 0 : get_u32(a->cookie), index = 0;
    /* A cookie at or past the end starts over: with 300 entries, cookie 300 skips none. The count
       includes "." and "..", as the cookies do, and the stream has to be rewound after counting. */
    if (bad & F_CYCLECOOKIE) {
        unsigned total = 0;
        while (readdir(d)) total++;
        rewinddir(d);
        if (skip >= total) skip = 0;
    }
    /* The reply's fixed part takes 12 bytes: 4 for the status and 8 for the mark that ends the
       list and the eof word. */
    u_int room = a->count > 8192 || (bad & F_OVERFULL) ? 8192 : a->count, used = 4 + 8;
    entry* head = NULL;
    entry** tail = &head;
    struct dirent* de;
    int eof = 1;
    /* Entries point into this buffer, so they are valid until the next READDIR and just the entry
       structs are freed below. */
    static char names[8192];
    u_int names_used = 0;
    while ((de = readdir(d))) {
        /* index moves on for skipped entries too, so below it is the position of the current
           entry, from 1. */
        if (index++ < skip) continue;
        size_t len = strlen(de->d_name);
        /* Each entry costs four words (the mark that an entry follows, file id, name length,
           cookie) plus the padded name: "file1" takes 16 + 8 = 24 bytes. */
        u_int need = 16 + (u_int)((len + 3) & ~3u);
        if (used + need > room || names_used + len + 1 > sizeof names) {
            /* An entry was left over, so the client has to ask again with the last cookie it got.
               Running out of entries leaves eof at 1. */
            eof = 0;
            break;
        }
        entry* e = calloc(1, sizeof *e);
        e->fileid = (u_int)de->d_ino;
        e->name = memcpy(names + names_used, de->d_name, len + 1);
        names_used += (u_int)len + 1;
        put_u32(e->cookie, (bad & F_STUCKCOOKIE) ? 7 : (bad & F_ZEROCOOKIE) && index == ZERO_COOKIE_AT ? 0 : index);
        *tail = e;
        tail = &e->nextentry;
        used += need;
    }
    closedir(d);
    /* The endless listings never admit to the end, even when the last entry was just sent. */
    if (bad & (F_LOOPCOOKIE | F_CYCLECOOKIE)) eof = 0;
    if (bad & F_NAMES) {
        raw_reply.n = 0;
        raw_reply.words[raw_reply.n++] = NFS_OK;
        /* By hand: one entry follows, its file id, then a name length of 200 with 9 bytes (12
           after padding) behind it. */
        raw_reply.words[raw_reply.n++] = 1;
        raw_reply.words[raw_reply.n++] = 12345;
        raw_reply.words[raw_reply.n++] = 200; /* a name that runs past the reply */
        raw_bytes(&raw_reply, "runs-past", 9);
        SEND_RAW(req);
    } else {
        res.readdirres_u.reply.entries = head;
        res.readdirres_u.reply.eof = eof;
        svc_sendreply(req->rq_xprt, (xdrproc_t)xdr_readdirres, (caddr_t)&res);
    }
    while (head) {
        entry* n = head->nextentry;
        free(head);
        head = n;
    }
}

static void nfs_statfs(struct svc_req* req, nfs_fh* fh) {
    struct stat st;
    statfsres res;
    memset(&res, 0, sizeof res);
    int fd = resolve(fh, &st, &res.status);
    struct statvfs v;
    if (res.status == NFS_OK && fstatvfs(fd, &v) < 0) res.status = from_errno(errno);
    if (res.status == NFS_OK) {
        /* The block counts have to fit 32 bits. The loop below halves them and doubles the block
           size until they do, which keeps the product about equal: 0x180000000 blocks of 4096
           become 0xC0000000 of 8192. */
        unsigned long long bsize = v.f_frsize ? v.f_frsize : 4096;
        unsigned long long blocks = v.f_blocks, bfree = v.f_bfree, bavail = v.f_bavail;
        while (blocks > 0xffffffffULL) blocks >>= 1, bfree >>= 1, bavail >>= 1, bsize <<= 1;
        res.statfsres_u.reply.tsize = NFS_MAXDATA;
        res.statfsres_u.reply.bsize = (u_int)bsize;
        res.statfsres_u.reply.blocks = (u_int)blocks;
        res.statfsres_u.reply.bfree = (u_int)bfree;
        res.statfsres_u.reply.bavail = (u_int)bavail;
    }
    svc_sendreply(req->rq_xprt, (xdrproc_t)xdr_statfsres, (caddr_t)&res);
}

/* Indexed by procedure number, so the order is fixed and the two obsolete procedures keep their
   places. */
static const char* nfs_names[] = {"NULL",  "GETATTR", "SETATTR", "ROOT",   "LOOKUP", "READLINK",
                                  "READ",  "WRITECACHE", "WRITE", "CREATE", "REMOVE", "RENAME",
                                  "LINK",  "SYMLINK", "MKDIR",   "RMDIR",  "READDIR", "STATFS"};

/* Handles one call in two passes over the procedure number: the first picks the argument decoder
   and refuses unknown numbers, the second does the work. Calls that get past decoding must leave
   the second switch by break, to reach svc_freeargs at the end. */
static void nfs_program(struct svc_req* req, SVCXPRT* xprt) {
    union {
        nfs_fh fh;
        sattrargs sattr;
        diropargs dirop;
        readargs read;
        writeargs write;
        createargs create;
        renameargs rename;
        linkargs link;
        symlinkargs symlink;
        readdirargs readdir;
    } args;
    xdrproc_t xargs;
    u_long proc = req->rq_proc;
    switch (proc) {
    case NFSPROC_NULL: case NFSPROC_ROOT: case NFSPROC_WRITECACHE: xargs = (xdrproc_t)xdr_void; break;
    case NFSPROC_GETATTR: case NFSPROC_READLINK: case NFSPROC_STATFS: xargs = (xdrproc_t)xdr_nfs_fh; break;
    case NFSPROC_SETATTR: xargs = (xdrproc_t)xdr_sattrargs; break;
    case NFSPROC_LOOKUP: case NFSPROC_REMOVE: case NFSPROC_RMDIR: xargs = (xdrproc_t)xdr_diropargs; break;
    case NFSPROC_READ: xargs = (xdrproc_t)xdr_readargs; break;
    case NFSPROC_WRITE: xargs = (xdrproc_t)xdr_writeargs; break;
    case NFSPROC_CREATE: case NFSPROC_MKDIR: xargs = (xdrproc_t)xdr_createargs; break;
    case NFSPROC_RENAME: xargs = (xdrproc_t)xdr_renameargs; break;
    case NFSPROC_LINK: xargs = (xdrproc_t)xdr_linkargs; break;
    case NFSPROC_SYMLINK: xargs = (xdrproc_t)xdr_symlinkargs; break;
    case NFSPROC_READDIR: xargs = (xdrproc_t)xdr_readdirargs; break;
    default:
        svcerr_noproc(xprt);
        return;
    }
    /* proc is a valid index here, as the switch above returned for numbers it does not know. */
    note_call("nfs", nfs_names[proc], req);
    /* Returning without a reply looks like a lost packet or a dead server to the client. Nothing
       has been decoded yet, so there is nothing to free. */
    if (quiet()) return;
    /* XDR allocates strings and byte arrays where it finds null pointers; leftovers in the union
       would be taken for buffers to write into. */
    memset(&args, 0, sizeof args);
    if (!svc_getargs(xprt, xargs, (caddr_t)&args)) {
        svcerr_decode(xprt);
        return;
    }
    struct stat st, st2;
    nfsstat status;
    int fd, fd2;
    switch (proc) {
    case NFSPROC_NULL: case NFSPROC_ROOT: case NFSPROC_WRITECACHE:
        svc_sendreply(xprt, (xdrproc_t)xdr_void, NULL);
        break;
    case NFSPROC_GETATTR:
        fd = resolve(&args.fh, &st, &status);
        send_attr(req, status, fd, &st);
        break;
    case NFSPROC_SETATTR:
        fd = resolve(&args.sattr.file, &st, &status);
        if (status == NFS_OK) status = apply_sattr(fd, &st, &args.sattr.attributes, 0);
        /* Taken again, so that the reply shows the attributes as just changed. */
        if (status == NFS_OK) fstat(fd, &st);
        send_attr(req, status, fd, &st);
        break;
    case NFSPROC_LOOKUP: {
        diropres res;
        memset(&res, 0, sizeof res);
        fd = resolve(&args.dirop.dir, &st, &res.status);
        if (fd >= 0 && !S_ISDIR(st.st_mode)) res.status = NFSERR_NOTDIR;
        if (res.status == NFS_OK && (!args.dirop.name || strchr(args.dirop.name, '/') || !*args.dirop.name))
            res.status = NFSERR_NOENT;
        fd2 = res.status == NFS_OK ? lookup_in(fd, &st, args.dirop.name, &res) : -1;
        send_dirop(req, &res, fd2);
        break;
    }
    case NFSPROC_READLINK:
        nfs_readlink(req, &args.fh);
        break;
    case NFSPROC_READ:
        nfs_read(req, &args.read);
        break;
    case NFSPROC_WRITE:
        nfs_write(req, &args.write);
        break;
    case NFSPROC_CREATE:
    case NFSPROC_MKDIR:
        nfs_create(req, &args.create, proc == NFSPROC_MKDIR);
        break;
    case NFSPROC_REMOVE:
    case NFSPROC_RMDIR:
        fd = resolve(&args.dirop.dir, &st, &status);
        if (status == NFS_OK) status = check_name(args.dirop.name);
        /* Tested after the name check and before unlinkat, so a put-off REMOVE has changed
           nothing. */
        if (status == NFS_OK && proc == NFSPROC_REMOVE && defer_remove(args.dirop.name)) status = (nfsstat)10008;
        if (status == NFS_OK && unlinkat(fd, args.dirop.name, proc == NFSPROC_RMDIR ? AT_REMOVEDIR : 0) < 0)
            status = from_errno(errno);
        send_stat(req, status);
        break;
    case NFSPROC_RENAME:
        fd = resolve(&args.rename.from.dir, &st, &status);
        /* The second handle is resolved only if the first was good; otherwise its result would
           overwrite the error in status. */
        fd2 = status == NFS_OK ? resolve(&args.rename.to.dir, &st2, &status) : -1;
        if (status == NFS_OK) status = check_name(args.rename.from.name);
        if (status == NFS_OK) status = check_name(args.rename.to.name);
        if (status == NFS_OK && renameat(fd, args.rename.from.name, fd2, args.rename.to.name) < 0)
            status = from_errno(errno);
        send_stat(req, status);
        break;
    case NFSPROC_LINK:
        fd = resolve(&args.link.from, &st, &status);
        fd2 = status == NFS_OK ? resolve(&args.link.to.dir, &st2, &status) : -1;
        if (status == NFS_OK) status = check_name(args.link.to.name);
        /* AT_EMPTY_PATH with an empty name links the object behind the descriptor, so the source
           needs no path. */
        if (status == NFS_OK && linkat(fd, "", fd2, args.link.to.name, AT_EMPTY_PATH) < 0)
            status = from_errno(errno);
        send_stat(req, status);
        break;
    case NFSPROC_SYMLINK:
        fd = resolve(&args.symlink.from.dir, &st, &status);
        if (status == NFS_OK) status = check_name(args.symlink.from.name);
        if (status == NFS_OK && symlinkat(args.symlink.to, fd, args.symlink.from.name) < 0)
            status = from_errno(errno);
        if (status == NFS_OK) owned(fd, args.symlink.from.name);
        send_stat(req, status);
        break;
    case NFSPROC_READDIR:
        nfs_readdir(req, &args.readdir);
        break;
    case NFSPROC_STATFS:
        nfs_statfs(req, &args.fh);
        break;
    }
    svc_freeargs(xprt, xargs, (caddr_t)&args);
}

/* ---- MOUNT versions 1 and 3 ---- */

/* The root handle of a path the client may mount: the export or a directory inside it. */
static int mount_handle(const char* path, char* fh, int* status) {
    /* real takes the resolved path and alias the one rewritten from "/export", which are different
       buffers because realpath reads one while it fills the other. */
    char real[PATH_MAX], alias[PATH_MAX];
    /* "/export" names the exported directory, wherever the test made it. */
    if (path && !strncmp(path, "/export", 7) && (!path[7] || path[7] == '/')) {
        snprintf(alias, sizeof alias, "%s%s", export_path, path + 7);
        path = alias;
    }
    /* Resolves links and "..", so the test below judges where the path really leads:
       "/export/../x" is turned away although it begins well. */
    if (!path || !realpath(path, real)) {
        *status = path ? errno : ENOENT;
        return -1;
    }
    size_t n = strlen(export_path);
    /* The character after the prefix counts too: with an export of /srv/a, the path /srv/ab shares
       the prefix but is outside. */
    if (strncmp(real, export_path, n) || (real[n] && real[n] != '/')) {
        *status = EACCES;
        return -1;
    }
    int fd = open(real, O_PATH | O_DIRECTORY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        *status = errno;
        if (fd >= 0) close(fd);
        return -1;
    }
    /* remember closes fd itself when it fails, so there is nothing to close here. Keeping the
       directory in the table lets resolve find the handle without a walk. */
    if (remember(fd, &st) < 0) {
        *status = EIO;
        return -1;
    }
    make_handle(fh, st.st_ino);
    *status = 0;
    return 0;
}

static void mount_export(SVCXPRT* xprt) {
    /* A list of one entry on the stack, which is enough because svc_sendreply encodes it before
       returning. */
    exportnode node = {export_path, NULL, NULL};
    exports list = &node;
    svc_sendreply(xprt, (xdrproc_t)xdr_exports, (caddr_t)&list);
}

static void mount_v1(struct svc_req* req, SVCXPRT* xprt) {
    static const char* names[] = {"NULL", "MNT", "DUMP", "UMNT", "UMNTALL", "EXPORT", "EXPORTALL"};
    /* Also the bounds check for names, which has 7 entries, 0 to 6. */
    if (req->rq_proc > 6) {
        svcerr_noproc(xprt);
        return;
    }
    note_call("mount1", names[req->rq_proc], req);
    if (quiet()) return;
    /* Null makes the decoder allocate the string, and later tells whether there is something to
       free. */
    dirpath path = NULL;
    switch (req->rq_proc) {
    case MOUNTPROC_MNT: case MOUNTPROC_UMNT:
        if (!svc_getargs(xprt, (xdrproc_t)xdr_dirpath, (caddr_t)&path)) {
            svcerr_decode(xprt);
            return;
        }
        break;
    default:
        break;
    }
    switch (req->rq_proc) {
    case MOUNTPROC_MNT: {
        fhstatus res;
        memset(&res, 0, sizeof res);
        int status;
        /* The result is carried by status: 0 or a host errno, which is sent to the client as it
           is. */
        mount_handle(path, res.fhstatus_u.fhs_fhandle, &status);
        res.fhs_status = (u_int)status;
        if (logf) fprintf(logf, "mount1 MNT %s status=%d\n", path, status), fflush(logf);
        svc_sendreply(xprt, (xdrproc_t)xdr_fhstatus, (caddr_t)&res);
        break;
    }
    case MOUNTPROC_DUMP: {
        /* The server keeps no record of who mounted what, so DUMP answers an empty list, and UMNT
           and UMNTALL below just get an empty reply. */
        mountlist none = NULL;
        svc_sendreply(xprt, (xdrproc_t)xdr_mountlist, (caddr_t)&none);
        break;
    }
    case MOUNTPROC_EXPORT: case MOUNTPROC_EXPORTALL:
        mount_export(xprt);
        break;
    default:
        svc_sendreply(xprt, (xdrproc_t)xdr_void, NULL);
    }
    if (path) svc_freeargs(xprt, (xdrproc_t)xdr_dirpath, (caddr_t)&path);
}

/* MOUNT version 3 as RFC 1813 has it: MNT answers mountres3, the handle as opaque<64>. */
struct mountres3 {
    u_int status;
    u_int len;
    /* 80 bytes, 16 more than version 3 permits, to leave room for the oversized handle of
       "longfh". */
    char fh[FHSIZE3 + 16];
};
static bool_t xdr_mountres3(XDR* x, struct mountres3* r) {
    if (!xdr_u_int(x, &r->status)) return FALSE;
    /* A failed mount ends after the status; neither handle nor flavors follow, so len and fh do
       not matter then. */
    if (r->status) return TRUE;
    u_int flavors = 1, unix_flavor = AUTH_UNIX;
    char* p = r->fh;
    /* xdr_bytes would refuse the long handle of the fault, so its length and bytes go apart. */
    if (!xdr_u_int(x, &r->len) || !xdr_opaque(x, p, r->len)) return FALSE;
    /* Ends with the list of accepted authentication flavors: a count of 1, then AUTH_UNIX. */
    return xdr_u_int(x, &flavors) && xdr_u_int(x, &unix_flavor);
}

static void mount_v3(struct svc_req* req, SVCXPRT* xprt) {
    static const char* names[] = {"NULL", "MNT", "DUMP", "UMNT", "UMNTALL", "EXPORT"};
    if (req->rq_proc > 5) {
        svcerr_noproc(xprt);
        return;
    }
    note_call("mount3", names[req->rq_proc], req);
    if (quiet()) return;
    dirpath path = NULL;
    if ((req->rq_proc == MOUNTPROC_MNT || req->rq_proc == MOUNTPROC_UMNT) &&
        !svc_getargs(xprt, (xdrproc_t)xdr_dirpath, (caddr_t)&path)) {
        svcerr_decode(xprt);
        return;
    }
    switch (req->rq_proc) {
    case MOUNTPROC_MNT: {
        struct mountres3 res;
        memset(&res, 0, sizeof res);
        int status;
        mount_handle(path, res.fh, &status);
        res.status = (u_int)status;
        /* A version-2 handle serves both versions of this server. */
        res.len = NFS_FHSIZE;
        /* Tests faults directly instead of bad_faults, so the fault applies whatever directory is
           mounted. */
        if (faults & F_LONGFH) {
            memset(res.fh + NFS_FHSIZE, 0xaa, sizeof res.fh - NFS_FHSIZE);
            res.len = FHSIZE3 + 16;
        }
        if (logf) fprintf(logf, "mount3 MNT %s status=%d\n", path, status), fflush(logf);
        svc_sendreply(xprt, (xdrproc_t)xdr_mountres3, (caddr_t)&res);
        break;
    }
    case MOUNTPROC_DUMP: {
        mountlist none = NULL;
        svc_sendreply(xprt, (xdrproc_t)xdr_mountlist, (caddr_t)&none);
        break;
    }
    case MOUNTPROC_EXPORT:
        mount_export(xprt);
        break;
    default:
        svc_sendreply(xprt, (xdrproc_t)xdr_void, NULL);
    }
    if (path) svc_freeargs(xprt, (xdrproc_t)xdr_dirpath, (caddr_t)&path);
}

/* ---- start-up ---- */

static int bound_socket(int type, int port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    int one = 1;
    /* Lets a new run take the port while connections of the previous one are still in their
       closing wait. */
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)port);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0) {
        close(fd);
        return -1;
    }
    /* Bigger buffers for UDP, where a burst of large datagrams is otherwise lost without notice.
       The results are ignored because the server works with the default sizes too. */
    if (type == SOCK_DGRAM) {
        int size = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return fd;
}

/* Offers one program version on the same port over UDP, then TCP. Failures end the process, so
   main needs no checks after the calls. With reg at 0 the dispatcher is known to this process
   alone, and clients must be told the port. */
static void serve(int port, u_long prog, u_long vers, void (*dispatch)(struct svc_req*, SVCXPRT*), int reg,
                  const char* what) {
    /* Another fixed-port instance may be there from an earlier run: replace its entries. */
    if (reg) pmap_unset(prog, vers);
    for (int tcp = 0; tcp < 2; tcp++) {
        int fd = bound_socket(tcp ? SOCK_STREAM : SOCK_DGRAM, port);
        if (fd < 0) {
            fprintf(stderr, "nfspeer: %s port %d: %s\n", what, port, strerror(errno));
            exit(1);
        }
        if (tcp && listen(fd, 16) < 0) {
            fprintf(stderr, "nfspeer: listen: %s\n", strerror(errno));
            exit(1);
        }
        /* Room for the largest faulty reply: a READ of 8192 + 1024 bytes, a 5000-byte path. */
        SVCXPRT* x = tcp ? svc_vc_create(fd, 65536, 65536) : svc_dg_create(fd, 65536, 65536);
        if (!x) {
            fprintf(stderr, "nfspeer: cannot serve %s over %s\n", what, tcp ? "TCP" : "UDP");
            exit(1);
        }
        /* The library's own registration takes the port from the transport, which it does not
           know for a socket bound here: register the port directly. */
        if (!svc_register(x, prog, vers, dispatch, 0) ||
            (reg && !pmap_set(prog, vers, tcp ? IPPROTO_TCP : IPPROTO_UDP, (unsigned short)port))) {
            fprintf(stderr, "nfspeer: cannot register %s over %s with the port mapper\n", what, tcp ? "TCP" : "UDP");
            exit(1);
        }
    }
}

/* One handler for two signals: SIGUSR1 sets the flag and SIGUSR2 clears it. A store is all it
   does, which is allowed in a handler. */
static void on_signal(int sig) { silenced = sig == SIGUSR1; }

/* Does not return. main relies on this where it goes on to use v after the check for a missing
   value. */
static void usage(void) {
    fprintf(stderr, "usage: nfspeer --export DIR [--nfs-port N] [--mount-port N] [--log FILE] "
                    "[--fault KIND]... [--silent-after-reads N] [--silent-after-writes N] "
                    "[--no-register]\n");
    exit(2);
}

int main(int argc, char** argv) {
    const char* export_arg = NULL;
    int nfs_port = 2049, mount_port = 20048, reg = 1;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        /* Handled ahead of the check for a value, being the one option without one; it may
           therefore stand last. */
        if (!strcmp(a, "--no-register")) {
            reg = 0;
            continue;
        }
        if (!v) usage();
        i++;
        if (!strcmp(a, "--export")) export_arg = v;
        else if (!strcmp(a, "--nfs-port")) nfs_port = atoi(v);
        else if (!strcmp(a, "--mount-port")) mount_port = atoi(v);
        else if (!strcmp(a, "--silent-after-reads")) silent_after = atol(v);
        else if (!strcmp(a, "--silent-after-writes")) silent_after_writes = atol(v);
        else if (!strcmp(a, "--log")) {
            logf = fopen(v, "a");
            if (!logf) {
                fprintf(stderr, "nfspeer: %s: %s\n", v, strerror(errno));
                return 1;
            }
        } else if (!strcmp(a, "--fault")) {
            unsigned k = 0;
            while (k < sizeof fault_names / sizeof fault_names[0] && strcmp(fault_names[k].name, v)) k++;
            if (k == sizeof fault_names / sizeof fault_names[0]) usage();
            /* Added to the earlier ones, so --fault can be given several times. */
            faults |= fault_names[k].bit;
        } else {
            usage();
        }
    }
    /* atoi gives 0 for text that is no number, so the range check turns that away as well. */
    if (!export_arg || nfs_port <= 0 || nfs_port > 65535 || mount_port <= 0 || mount_port > 65535) usage();
    if (!realpath(export_arg, export_path)) {
        fprintf(stderr, "nfspeer: %s: %s\n", export_arg, strerror(errno));
        return 1;
    }
    struct stat st;
    export_fd = open(export_path, O_PATH | O_DIRECTORY);
    if (export_fd < 0 || fstat(export_fd, &st) < 0) {
        fprintf(stderr, "nfspeer: %s: %s\n", export_path, strerror(errno));
        return 1;
    }
    export_dev = st.st_dev;
    export_ino = st.st_ino;
    /* Puts the root into the table before the first call; the table owns export_fd from here on. */
    remember(export_fd, &st);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        /* The table holds a descriptor open for each object it knows, so the soft limit is raised
           as far as the hard limit allows. */
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    signal(SIGUSR1, on_signal);
    signal(SIGUSR2, on_signal);
    /* A client that closes its TCP connection before the reply is written would otherwise end the
       server with SIGPIPE. */
    signal(SIGPIPE, SIG_IGN);
    serve(mount_port, MOUNTPROG, MOUNTVERS, mount_v1, reg, "MOUNT version 1");
    /* Version 3 gets a port of its own, one above the given one: 20049 by default. */
    serve(mount_port + 1, MOUNTPROG, MOUNT_V3, mount_v3, reg, "MOUNT version 3");
    serve(nfs_port, NFS_PROGRAM, NFS_VERSION, nfs_program, reg, "NFS version 2");
    /* Printed once the sockets are bound and registered, so a script can wait for this line before
       it mounts. The flush is needed because output to a pipe is held back in a buffer. */
    printf("nfspeer: serving %s\n", export_path);
    fflush(stdout);
    /* Waits for calls and dispatches them for the rest of the run; coming back from it is treated
       as an error. */
    svc_run();
    fprintf(stderr, "nfspeer: svc_run returned\n");
    return 1;
}
