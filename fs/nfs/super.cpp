// The "nfs" file-system type: a mount record made into a super block whose root is a directory
// on the server, the per-mount record, statistics, the option text of /proc/mounts, unmount,
// and the client's start at boot.
#include <tavek/nfs_fs.h>
#include <tavek/nfs_page.h>
#include <tavek/nfs_xdr.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_stats.h>
#include <tavek/lockd.h>
#include <tavek/mount.h>
#include <tavek/seq_file.h>
#include <tavek/statfs.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/init.h>
#include <tavek/errno.h>
#include <tavek/net.h>

namespace {

// Builds and takes down the per-mount record that the other NFS operations reach through the super
// block. nfs_read_super turns the mount record into an RPC client and a root inode, falling back
// from version 3 to version 2, then has nfs_take_server_limits settle the transfer sizes before
// writeback, RPC buffers and locking start. What it acquires on the way (client, rpciod use,
// writeback state, server name) is given back by its error labels or later by nfs_unmount.
// Statistics and option text are worked out from the same record while the mount lives.
rpc_version nfs_version2 = {2, sizeof nfs2_procedures / sizeof nfs2_procedures[0], nfs2_procedures};
// Indexed by version number, hence the two empty entries in front. nfs_rpc_program states the
// length, 4, separately, and the two must change together.
rpc_version* nfs_versions[4] = {nullptr, nullptr, &nfs_version2, &nfs_version3};

constexpr u32 jiffies_per_second = HZ;
constexpr int protocol_tcp = 6, protocol_udp = 17;

// Once d_alloc_root has succeeded the dentry owns the inode reference, so dput drops both; an iput
// as well would drop it twice. The inode is put directly only when no dentry was made.
void release_root(super_block* sb, inode* root) {
    if (sb->sb_root) {
        dput(sb->sb_root);
        sb->sb_root = nullptr;
    } else if (root) {
        iput(root);
    }
}

// The smallest transfer a server's maximum may bring a mount down to: the floor of the sizes a
// mount program may ask for, and room for a directory entry of the longest name with its
// handle and attributes. Below it, a READDIR of a few bytes lists nothing.
constexpr u32 nfs_server_max_floor = 1024;

u32 server_max(u32 max) { return max < nfs_server_max_floor ? nfs_server_max_floor : max; }

// The whole pages one READ or WRITE may carry. A call of whole pages above a server's maximum
// that is not a multiple of the page (6000) would be answered short: a short WRITE fails the
// writer and loses its pages, a short READ leaves a page to be read again.
u32 transfer_pages(u32 size) { return size < PAGE_SIZE ? 1 : size / PAGE_SIZE; }

}  // namespace

// Fills in what the mount record left at zero and brings the rest under the server's limits. The
// order counts: sizes are chosen first, the block size is raised to cover them, the maxima are
// applied, and only then are the page counts derived. A size given by the mount is kept, but the
// maxima still apply to it.
extern "C" void nfs_take_server_limits(super_block* sb, nfs_server_info* server, const nfs_mount_record* data,
                                       const nfs_fs_limits* info) {
    if (!server->name_max) server->name_max = info->namelen;
    if (!data->rsize) server->rsize = nfs_normalise_size(info->rtpref);
    if (!data->wsize) server->wsize = nfs_normalise_size(info->wtpref);
    u64 bsize = info->bsize;
    // A server that names no block size gets the larger of its two transfer multiples. 64 bits are
    // kept until the cap below, so a huge value is not cut to its low word.
    if (!bsize) bsize = info->rtmult > info->wtmult ? info->rtmult : info->wtmult;
    if (bsize < server->rsize) bsize = server->rsize;
    if (bsize < server->wsize) bsize = server->wsize;
    if (!data->bsize) {
        u8 bits;
        sb->sb_blocksize = nfs_pow2_floor(u32(bsize > 0xFFFFFFFFu ? 0xFFFFFFFFu : bsize), &bits);
        sb->sb_blocksize_bits = bits;
    }
    // A maximum of 0 sets no limit. With rsize 8192, an rtmax of 6000 gives rsize 6000, which need
    // not be a power of two, and one page per call when pages have 4096 bytes; an rtmax of 512
    // gives 1024.
    if (info->rtmax && server->rsize > server_max(info->rtmax)) server->rsize = server_max(info->rtmax);
    if (info->wtmax && server->wsize > server_max(info->wtmax)) server->wsize = server_max(info->wtmax);
    server->read_pages = transfer_pages(server->rsize);
    // nfs_pagein_one fills its page array without a check of its own and relies on runs of at most
    // read_pages. rsize is lowered along with the count so that the two agree.
    if (server->read_pages > NFS_READ_MAX_PAGES) {
        server->read_pages = NFS_READ_MAX_PAGES;
        server->rsize = NFS_READ_MAX_PAGES * PAGE_SIZE;
    }
    server->write_pages = transfer_pages(server->wsize);
    if (server->write_pages > NFS_READ_MAX_PAGES) {
        server->write_pages = NFS_READ_MAX_PAGES;
        server->wsize = NFS_READ_MAX_PAGES * PAGE_SIZE;
    }
    server->dir_read_size = nfs_normalise_size(info->dtpref);
    // A directory read is held to one page and to no more than rsize, which the lines above have
    // already made final.
    if (server->dir_read_size > PAGE_SIZE) server->dir_read_size = PAGE_SIZE;
    if (server->dir_read_size > server->rsize) server->dir_read_size = server->rsize;
    // Catches a length that neither the mount nor the server gave, as well as one beyond the
    // protocol's limit.
    if (!server->name_max || server->name_max > NFS_MAXNAMLEN) server->name_max = NFS_MAXNAMLEN;
    u64 maxbytes = info->maxfilesize;
    // A high word above 0x7FF means 2^43 or more; such limits are cut to 2^43 - 1, and smaller
    // ones pass unchanged.
    if ((maxbytes >> 32) > 0x7FF) maxbytes = (u64(1) << 43) - 1;
    sb->sb_maxbytes = maxbytes;
}

namespace {

// A count of the server's that a 32-bit field cannot hold reads as the largest it can: cut to
// its low word, a large file system would show as nearly full or without free inodes.
u32 statfs_count(u64 count) { return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : u32(count); }

// Bytes in blocks of 2^bits, a part block counted whole, without overflow near 2^64.
u32 statfs_blocks(u64 bytes, u8 bits) {
    // Shifting first and then testing the remainder avoids a sum that could wrap. 10000 bytes with
    // bits 12 give 2 blocks and a rest of 1808, so 3.
    u64 blocks = bytes >> bits;
    if (bytes & ((u64(1) << bits) - 1)) blocks++;
    return statfs_count(blocks);
}

}  // namespace

extern "C" {

rpc_stats nfs_rpc_statistics = {&nfs_rpc_program, 0, 0, 0, 0, 0, 0, 0, 0, 0};
rpc_program nfs_rpc_program = {"nfs", NFS_PROGRAM, 4, nfs_versions, &nfs_rpc_statistics};

// Yields a power of two from 1024 to 32768. 0, meaning not given, becomes 4096, as does anything
// else below 1024; 6000 becomes 4096 and 65536 becomes 32768.
u32 nfs_normalise_size(u32 size) {
    if (size < 1024) size = 4096;
    if (size > 32768) size = 32768;
    u8 bits;
    return nfs_pow2_floor(size, &bits);
}

// Returns the largest power of two not above size and stores its exponent: 6000 gives 4096 and 12.
// Zero is handled apart because __builtin_clz has no defined result for it.
u32 nfs_pow2_floor(u32 size, u8* bits) {
    if (!size) {
        *bits = 0;
        return 0;
    }
    u8 n = u8(31 - __builtin_clz(size));
    *bits = n;
    return 1u << n;
}

inode* nfs_get_root(super_block* sb, nfs_handle* root) {
    nfs_server_info* server = NFS_SB(sb);
    nfs_attributes fattr{};
    int error = server->version_ops->getroot(server, root, &fattr);
    if (error < 0) {
        printk("<5>nfs_get_root: getattr error = %d\n", -error);
        return nullptr;
    }
    return __nfs_fhget(sb, root, &fattr);
}

super_block* nfs_read_super(super_block* sb, void* raw, int) {
    nfs_server_info* server = NFS_SB(sb);
    // Later code depends on the zeros: nfs_force_unmount and nfs_unmount test client for null, and
    // nfs_take_server_limits tests name_max.
    memset(server, 0, sizeof *server);
    if (!raw) {
        printk("nfs_read_super: missing data argument\n");
        return nullptr;
    }
    nfs_mount_record data;
    nfs_handle root_handle;
    if (nfs_mount_record_take(static_cast<const nfs_mount_record*>(raw), &data, &root_handle)) return nullptr;
    rpc_inet_addr srvaddr;
    memcpy(&srvaddr, &data.addr, sizeof srvaddr);

    sb->sb_magic = NFS_SUPER_MAGIC;
    sb->sb_op = &nfs_super_ops;
    sb->sb_blocksize = nfs_normalise_size(data.bsize);
    u8 bits;
    nfs_pow2_floor(sb->sb_blocksize, &bits);
    sb->sb_blocksize_bits = bits;
    server->rsize = nfs_normalise_size(data.rsize);
    server->wsize = nfs_normalise_size(data.wsize);
    server->flags = data.flags & 0xFFFF;
    // Without attribute caching all four lifetimes are zero, and the mount is made synchronous as
    // well. This must come before the lifetimes are converted to jiffies below.
    if (data.flags & NFS_MOUNT_NOAC) {
        data.acregmin = data.acregmax = data.acdirmin = data.acdirmax = 0;
        sb->sb_flags |= SB_SYNCHRONOUS;
    }
    server->acregmin = data.acregmin * jiffies_per_second;
    server->acregmax = data.acregmax * jiffies_per_second;
    server->acdirmin = data.acdirmin * jiffies_per_second;
    server->acdirmax = data.acdirmax * jiffies_per_second;
    // May be 0, in which case nfs_take_server_limits uses the server's value.
    server->name_max = data.namlen;

    server->server_name = nfs_mount_hostname(&data);
    if (!server->server_name) return nullptr;
    list_init(&server->read_queue);
    list_init(&server->dirty_queue);
    list_init(&server->commit_queue);
    list_init(&server->busy_queue);

    bool tcp = server->flags & NFS_MOUNT_TCP;
    inode* root_inode = nullptr;
    // Runs at most twice: a failed version 3 attempt clears NFS_MOUNT_VER3, and version 2 leaves
    // the loop whatever its outcome. Transport and client are made anew each time, as the client
    // is bound to one version.
    for (;;) {
        u32 version = (server->flags & NFS_MOUNT_VER3) ? 3 : 2;
        server->version_ops = version == 3 ? &nfs_v3_ops : &nfs_v2_ops;

        rpc_timeout_set timeout{};
        // A timeo of 7 gives 70; 0 selects the default, which is longer for TCP than for UDP.
        timeout.to_initial = data.timeo * 10;
        if (!timeout.to_initial) timeout.to_initial = tcp ? 6000 : 110;
        timeout.to_max = tcp ? 60000 : 6000;
        timeout.to_doubling = 1;
        timeout.to_tries_left = s16(data.retrans & 0xFFFF);
        if (!timeout.to_tries_left) timeout.to_tries_left = 5;
        timeout.to_current = timeout.to_initial;
        timeout.to_step = timeout.to_initial;
        rpc_xprt* xprt = xprt_create_proto(tcp ? protocol_tcp : protocol_udp, &srvaddr, &timeout);
        if (!xprt) {
            printk("<4>NFS: cannot create RPC transport.\n");
            goto out_free_host;
        }
        u32 flavor = (server->flags & NFS_MOUNT_SECURE) ? 3 : (server->flags & NFS_MOUNT_KERBEROS) ? 4 : RPC_AUTH_UNIX;
        rpc_clnt* clnt = rpc_create_client(xprt, server->server_name, &nfs_rpc_program, version, flavor);
        if (!clnt) {
            printk("<4>NFS: cannot create RPC client.\n");
            // No client exists to take the transport along when it is shut down, so it is
            // destroyed here.
            xprt_destroy(xprt);
            goto out_free_host;
        }
        clnt->interruptible = (server->flags & NFS_MOUNT_INTR) ? 1 : 0;
        clnt->soft_timeout = (server->flags & NFS_MOUNT_SOFT) ? 1 : 0;
        clnt->drop_privilege = (server->flags & NFS_MOUNT_BROKEN_SUID) ? 1 : 0;
        clnt->verbose = 1;
        server->client = clnt;
        // The client is shut down here but rpciod_down is not called, since the start did not
        // succeed. From here on each failure has to undo both.
        if (rpciod_up()) {
            printk("<4>NFS: couldn't start rpciod!\n");
            rpc_shutdown_client(clnt);
            server->client = nullptr;
            goto out_free_host;
        }
        root_inode = nfs_get_root(sb, &root_handle);
        if (root_inode || version == 2) break;
        // A server without version 3: once more with version 2.
        server->flags &= ~NFS_MOUNT_VER3;
        rpciod_down();
        rpc_shutdown_client(clnt);
        server->client = nullptr;
        // A handle too long for version 2 cannot be tried again. The client and rpciod were
        // released just above, so the jump goes past out_no_root, which would release them a
        // second time.
        if (root_handle.size > NFS2_FHSIZE) goto out_free_host;
    }
    {
        nfs_fs_limits info;
        // Reached with a null inode when version 2 failed; the client and rpciod are still held,
        // hence out_no_root.
        if (!root_inode) goto out_no_root;
        sb->sb_root = d_alloc_root(root_inode);
        if (!sb->sb_root) goto out_no_root;
        sb->sb_root->d_ops = &nfs_dentry_ops;
        if (server->version_ops->statfs(server, &root_handle, &info) < 0) {
            printk("<5>NFS: cannot retrieve file system info.\n");
            goto out_no_root;
        }
        nfs_take_server_limits(sb, server, &data, &info);
        if (nfs_writeback_start(server) < 0) {
            printk("<5>NFS: cannot initialize writeback cache.\n");
            reqlist_exit(server);
            goto out_no_root;
        }
        // Uses the final sizes, so it has to follow nfs_take_server_limits.
        rpc_setbufsize(server->client, server->wsize + 100, server->rsize + 100);
        // The last step before success, so no error label needs a lockd_down. nfs_unmount tests
        // the same flag, which must not change while mounted.
        if (!(server->flags & NFS_MOUNT_NONLM)) lockd_up();
        return sb;
    }
out_no_root:
    printk("nfs_read_super: get root inode failed\n");
    release_root(sb, root_inode);
    rpciod_down();
    rpc_shutdown_client(server->client);
    server->client = nullptr;
out_free_host:
    nfs_writeback_free(server);
    kfree(server->server_name);
    server->server_name = nullptr;
    return nullptr;
}

// A failed call still returns 0: the block size and block counts are then all ones, and the
// remaining fields are left untouched.
int nfs_statfs(super_block* sb, statfs* buf) {
    nfs_server_info* server = NFS_SB(sb);
    nfs_fs_limits info;
    buf->f_type = NFS_SUPER_MAGIC;
    int error = server->version_ops->statfs(server, NFS_FH(sb->sb_root->d_inode), &info);
    if (error < 0) {
        printk("nfs_statfs: statfs error = %d\n", -error);
        buf->f_bsize = buf->f_blocks = buf->f_bfree = buf->f_bavail = u32(-1);
        return 0;
    }
    u64 bsize = info.bsize ? info.bsize : sb->sb_blocksize;
    u8 bits;
    // The exponent comes from the rounded size, so the counts below are in units of the f_bsize
    // reported. A server value of 6000 gives 4096-byte blocks.
    buf->f_bsize = nfs_pow2_floor(u32(bsize > 0xFFFFFFFFu ? 0xFFFFFFFFu : bsize), &bits);
    buf->f_blocks = statfs_blocks(info.tbytes, bits);
    buf->f_bfree = statfs_blocks(info.fbytes, bits);
    buf->f_bavail = statfs_blocks(info.abytes, bits);
    buf->f_files = statfs_count(info.tfiles);
    buf->f_ffree = statfs_count(info.afiles);
    buf->f_namelen = info.namelen;
    if (!buf->f_namelen || buf->f_namelen > server->name_max) buf->f_namelen = server->name_max;
    return 0;
}

int nfs_print_options(seq_file* m, vfsmount* mnt) {
    static const struct {
        u32 flag;
        const char* set;
        const char* clear;
    } flag_words[] = {
        {NFS_MOUNT_SOFT, ",soft", ",hard"}, {NFS_MOUNT_INTR, ",intr", ""},
        {NFS_MOUNT_POSIX, ",posix", ""},    {NFS_MOUNT_TCP, ",tcp", ",udp"},
        {NFS_MOUNT_NOCTO, ",nocto", ""},    {NFS_MOUNT_NOAC, ",noac", ""},
        {NFS_MOUNT_NONLM, ",nolock", ",lock"}, {NFS_MOUNT_BROKEN_SUID, ",broken_suid", ""},
    };
    nfs_server_info* server = NFS_SB(mnt->mnt_sb);
    seq_printf(m, ",v%d", int(server->version_ops->version));
    seq_printf(m, ",rsize=%d", int(server->rsize));
    seq_printf(m, ",wsize=%d", int(server->wsize));
    // Lifetimes are shown only when they differ from 3, 60, 30 and 60 seconds, and are turned back
    // from jiffies to seconds.
    if (server->acregmin != 3 * HZ) seq_printf(m, ",acregmin=%d", int(server->acregmin / HZ));
    if (server->acregmax != 60 * HZ) seq_printf(m, ",acregmax=%d", int(server->acregmax / HZ));
    if (server->acdirmin != 30 * HZ) seq_printf(m, ",acdirmin=%d", int(server->acdirmin / HZ));
    if (server->acdirmax != 60 * HZ) seq_printf(m, ",acdirmax=%d", int(server->acdirmax / HZ));
    for (const auto& w : flag_words) seq_puts(m, (server->flags & w.flag) ? w.set : w.clear);
    seq_puts(m, ",addr=");
    // Blanks and newlines separate the fields of /proc/mounts, so they are escaped in the name.
    seq_escape(m, server->server_name, " \t\n\\");
    return 0;
}

// Ends the calls in progress so that an unmount need not wait for a silent server. The client
// itself stays until nfs_unmount.
void nfs_force_unmount(super_block* sb) {
    if (rpc_clnt* clnt = NFS_SB(sb)->client) rpc_killall_tasks(clnt);
}

// Requests are dealt with while the client still exists. The server name, which was handed to the
// client at creation, is freed only after the client is shut down.
void nfs_unmount(super_block* sb) {
    nfs_server_info* server = NFS_SB(sb);
    reqlist_exit(server);
    if (server->client) rpc_shutdown_client(server->client);
    server->client = nullptr;
    nfs_writeback_free(server);
    if (!(server->flags & NFS_MOUNT_NONLM)) lockd_down();
    rpciod_down();
    kfree(server->server_name);
    server->server_name = nullptr;
}

const super_operations nfs_super_ops = {
    .read_inode = nfs_inode_setup,
    .write_inode = nfs_inode_writeback,
    .delete_inode = nfs_delete_inode,
    .put_super = nfs_unmount,
    .statfs = nfs_statfs,
    .clear_inode = nfs_inode_clear,
    .umount_begin = nfs_force_unmount,
    .show_options = nfs_print_options,
};

file_system_type nfs_type_record = {"nfs", FSTYPE_OWN_RENAME_MOVE, nfs_read_super, nullptr, nullptr, {}};

// The file system is registered last, because a mount may arrive at once and needs the caches.
int __init nfs_client_init() {
    if (int error = nfs_page_cache_init()) return error;
    if (int error = nfs_read_cache_init()) return error;
    if (int error = nfs_write_cache_init()) return error;
    rpc_proc_register(&nfs_rpc_statistics);
    return register_filesystem(&nfs_type_record);
}

void nfs_client_exit() {
    nfs_write_cache_destroy();
    nfs_read_cache_destroy();
    nfs_page_cache_destroy();
    rpc_proc_unregister("nfs");
    unregister_filesystem(&nfs_type_record);
}

}
