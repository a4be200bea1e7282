// The flush task of a made-up version-2 mount whose client talks to the loopback test server:
// a run that cannot get a call record leaves its requests dirty for the next run and lets
// rpciod go, and the next run sends them.
#include "rpc_fixture.h"
#include <tavek/nfs_fs.h>
#include <tavek/nfs_page.h>
#include <tavek/failalloc.h>
#include <tavek/pagemap.h>
#include <tavek/mm.h>
#include <tavek/string.h>

KTEST_OWN_BOOT(nfs_flushd);

using namespace rpc_fixture;

namespace {

int failalloc(const char* word) { return failalloc_control(word, strlen(word)); }

struct flush_fixture {
    super_block sb;
    nfs_server_info* server = nullptr;
    inode* i = nullptr;
    page* p = nullptr;

    flush_fixture() {
        memset(&sb, 0, sizeof sb);
        sb.sb_blocksize = 4096;
        server = NFS_SB(&sb);
        server->version_ops = &nfs_v2_ops;
        server->flags = NFS_MOUNT_NONLM;
        server->rsize = server->wsize = 8192;
        server->read_pages = server->write_pages = 2;
        server->acregmin = server->acdirmin = 3 * HZ;
        server->acregmax = server->acdirmax = 60 * HZ;
        list_init(&server->read_queue);
        list_init(&server->dirty_queue);
        list_init(&server->commit_queue);
        list_init(&server->busy_queue);
        server->client = client_to(0x7f000001, UDP_PORT, IPPROTO_UDP, &nfs_rpc_program, 2, RPC_AUTH_UNIX, 3, 10);
        if (!server->client) return;
        i = get_empty_inode();
        if (!i) return;
        i->i_sb = &sb;
        nfs_inode_setup(i);
        i->i_mode = S_IFREG | 0644;
        i->i_size = 3 * PAGE_SIZE;
        p = alloc_page(gfp_kernel);
        if (!p) return;
        p->mapping = i->i_mapping;
        p->index = 1;
    }
    bool made() const { return server->client && i && p; }
    rpc_task* task() const { return server->writeback ? server->writeback->flush_task : nullptr; }
    ~flush_fixture() {
        if (rpc_task* t = task()) {
            t->step = nullptr;
            t->status = 0;
            rpc_wake_up_task(t);
            for (int n = 0; task() && n < 200; n++) nap(1);
        }
        if (!task()) nfs_writeback_free(server);
        if (p) {
            p->mapping = nullptr;
            __free_page(p);
        }
        if (i) {
            i->i_sb = nullptr;
            i->i_nlink = 0;
            iput(i);
        }
        destroy(server->client);
    }
};

}  // namespace

KTEST(nfs_flushd, a_run_without_memory_leaves_its_requests_for_the_next_run) {
    KT_EXPECT(ready());
    if (!ready()) return;
    reset(reply::echo);
    flush_fixture f;
    KT_EXPECT(f.made());
    if (!f.made()) return;
    KT_EXPECT_EQ(nfs_writeback_start(f.server), 0);
    nap(5);
    rpc_task* t = f.task();
    KT_EXPECT(t != nullptr);
    if (!t) return;
    // A dirty page, written through the page cache's own path.
    lock_page(f.p);
    KT_EXPECT_EQ(nfs_writepage(f.p), 0);
    KT_EXPECT_EQ(NFS_I(f.i)->ndirty, 1);
    if (NFS_I(f.i)->ndirty != 1) return;
    nfs_page* req = nfs_page_of(NFS_I(f.i)->dirty.next);
    req->timeout = jiffies - 1;
    int calls = log.calls;

    // Every allocation fails while the task runs: it must give up and sleep again, not take
    // the same requests over and over.
    failalloc("start 1,slab,from");
    rpc_wake_up_task(t);
    nap(20);
    failalloc("stop");
    failalloc_counts c;
    failalloc_read_counts(&c);
    KT_EXPECT(c.failed >= 1);
    KT_EXPECT(c.failed <= 3);
    KT_EXPECT_EQ(NFS_I(f.i)->ndirty, 1);
    KT_EXPECT(!list_empty(&f.server->dirty_queue));
    KT_EXPECT(!nfs_page_busy(req));
    KT_EXPECT_EQ(log.calls, calls);
    KT_EXPECT(f.task() == t);

    // The next run has memory and sends the page.
    rpc_wake_up_task(t);
    for (int n = 0; NFS_I(f.i)->npages && n < 300; n++) nap(1);
    KT_EXPECT_EQ(NFS_I(f.i)->npages, 0);
    KT_EXPECT_EQ(NFS_I(f.i)->ndirty, 0);
    KT_EXPECT(log.calls > calls);
}

// A write that finds no memory for its request gets an error after a few yields instead of
// spinning, whether the request record itself or, at the mount's limit, the write that would
// free one cannot be allocated; the same page is written once memory is back.
KTEST(nfs_flushd, a_write_without_memory_fails_and_the_next_one_goes_through) {
    KT_EXPECT(ready());
    if (!ready()) return;
    reset(reply::echo);
    flush_fixture f;
    KT_EXPECT(f.made());
    if (!f.made()) return;
    KT_EXPECT_EQ(nfs_writeback_start(f.server), 0);
    nap(5);
    KT_EXPECT(f.task() != nullptr);
    if (!f.task()) return;
    int* requests = nfs_request_count(f.server);

    // Below the limit: the request record cannot be had.
    failalloc("start 1,slab,from");
    lock_page(f.p);
    int error = nfs_writepage(f.p);
    failalloc("stop");
    failalloc_counts c;
    failalloc_read_counts(&c);
    KT_EXPECT_EQ(error, -ENOMEM);
    KT_EXPECT(c.failed >= 1);
    KT_EXPECT(c.failed <= 16);
    KT_EXPECT(!page_test(f.p, pg_locked));
    KT_EXPECT_EQ(NFS_I(f.i)->npages, 0);
    KT_EXPECT_EQ(*requests, 0);

    // Memory is back: the same write makes its request.
    lock_page(f.p);
    KT_EXPECT_EQ(nfs_writepage(f.p), 0);
    KT_EXPECT_EQ(NFS_I(f.i)->ndirty, 1);
    if (NFS_I(f.i)->ndirty != 1) return;
    nfs_page* req = nfs_page_of(NFS_I(f.i)->dirty.next);
    int calls = log.calls;

    // At the limit: reclaim takes the dirty request, but its write cannot get a call record
    // and puts it back. The new request is refused and the old one stays dirty.
    __atomic_add_fetch(requests, int(NFS_MAX_REQUESTS) - 1, __ATOMIC_SEQ_CST);
    failalloc("start 1,slab,from");
    nfs_page* fresh = nfs_page_new(nullptr, f.i, f.p, 0, PAGE_SIZE);
    failalloc("stop");
    __atomic_sub_fetch(requests, int(NFS_MAX_REQUESTS) - 1, __ATOMIC_SEQ_CST);
    KT_EXPECT(IS_ERR(fresh));
    if (!IS_ERR(fresh)) nfs_page_put(fresh);
    else KT_EXPECT_EQ(int(PTR_ERR(fresh)), -ENOMEM);
    KT_EXPECT_EQ(*requests, 1);
    KT_EXPECT_EQ(NFS_I(f.i)->ndirty, 1);
    KT_EXPECT(!nfs_page_busy(req));
    KT_EXPECT_EQ(log.calls, calls);

    // The machine goes on: the flush task sends the page.
    req->timeout = jiffies - 1;
    rpc_wake_up_task(f.task());
    for (int n = 0; NFS_I(f.i)->npages && n < 300; n++) nap(1);
    KT_EXPECT_EQ(NFS_I(f.i)->npages, 0);
    KT_EXPECT(log.calls > calls);
}
