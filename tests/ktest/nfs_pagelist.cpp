// NFS page requests on their lists: kept in page order with a newcomer before its equals, and
// gathered into runs of whole pages that follow each other under one credential.
#include <tavek/ktest.h>
#include <tavek/nfs_page.h>
#include <tavek/mm.h>
#include <tavek/string.h>

namespace {

struct request_fixture {
    nfs_page reqs[6];
    page* pages[6] = {};
    rpc_cred* cred = reinterpret_cast<rpc_cred*>(0x1000);

    // Request k on page index[k], bytes [offset, offset + count), busy as a caller's would be.
    void make(int k, u32 index, u32 offset, u32 count) {
        memset(&reqs[k], 0, sizeof reqs[k]);
        list_init(&reqs[k].work_link);
        list_init(&reqs[k].queue_link);
        list_init(&reqs[k].inode_link);
        if (!pages[k]) pages[k] = alloc_page(gfp_kernel);
        pages[k]->index = index;
        reqs[k].data_page = pages[k];
        reqs[k].offset = offset;
        reqs[k].count = count;
        reqs[k].credential = cred;
        reqs[k].flags = NFS_PAGE_BUSY;
    }
    ~request_fixture() {
        for (page* p : pages)
            if (p) __free_page(p);
    }
};

int order_of(list_link* head, const nfs_page* base, int* out, int max) {
    int n = 0;
    list_for_each(l, head) {
        if (n < max) out[n] = int(nfs_page_of(l) - base);
        n++;
    }
    return n;
}

}  // namespace

KTEST(nfs, request_list_is_kept_in_page_order) {
    request_fixture f;
    bool ready = true;
    list_link head;
    list_init(&head);
    const u32 index[] = {3, 7, 9, 7, 1};
    for (int k = 0; k < 5; k++) {
        f.make(k, index[k], 0, PAGE_SIZE);
        ready = ready && f.pages[k];
    }
    KT_EXPECT(ready);
    if (!ready) return;
    for (int k = 0; k < 5; k++) nfs_page_list_insert(&f.reqs[k], &head);
    int got[5];
    KT_EXPECT_EQ(order_of(&head, f.reqs, got, 5), 5);
    // The second request for page 7 goes before the first.
    const int want[] = {4, 0, 3, 1, 2};
    for (int k = 0; k < 5; k++) KT_EXPECT_EQ(got[k], want[k]);
    KT_EXPECT(f.reqs[3].on_list == &head);
    nfs_page_list_remove(&f.reqs[3]);
    KT_EXPECT(list_empty(&f.reqs[3].work_link) && f.reqs[3].on_list == nullptr);
    while (!list_empty(&head)) nfs_page_list_remove(nfs_page_of(head.next));
}

KTEST(nfs, runs_are_whole_pages_that_follow_each_other) {
    struct {
        u32 index, offset, count;
        bool other_cred;
    } layout[] = {
        {3, 0, PAGE_SIZE, false}, {4, 0, 101, false},   // a run of two: 4 ends early
        {5, 0, PAGE_SIZE, false}, {6, 0, PAGE_SIZE, true},  // another credential starts anew
        {8, 0, PAGE_SIZE, true},                            // and a gap
    };
    request_fixture f;
    list_link head;
    list_init(&head);
    for (int k = 0; k < 5; k++) {
        f.make(k, layout[k].index, layout[k].offset, layout[k].count);
        if (!f.pages[k]) return;
        if (layout[k].other_cred) f.reqs[k].credential = reinterpret_cast<rpc_cred*>(0x2000);
        nfs_page_list_insert(&f.reqs[k], &head);
    }
    const int runs[] = {2, 1, 1, 1};
    for (int want : runs) {
        list_link run;
        list_init(&run);
        KT_EXPECT_EQ(nfs_page_gather_run(&head, &run, 8), want);
        while (!list_empty(&run)) nfs_page_list_remove(nfs_page_of(run.next));
    }
    KT_EXPECT(list_empty(&head));
    // The maximum ends a run too.
    for (int k = 0; k < 3; k++) {
        f.make(k, 10 + k, 0, PAGE_SIZE);
        nfs_page_list_insert(&f.reqs[k], &head);
    }
    list_link run;
    list_init(&run);
    KT_EXPECT_EQ(nfs_page_gather_run(&head, &run, 2), 2);
    KT_EXPECT_EQ(nfs_page_gather_run(&head, &run, 2), 1);
    while (!list_empty(&run)) nfs_page_list_remove(nfs_page_of(run.next));
}

// Taking a range takes every request it can lock from the first index on, and leaves the
// busy ones where they are.
KTEST(nfs, taking_a_range_skips_busy_requests) {
    request_fixture f;
    nfs_writeback_state state{};
    list_link head;
    list_init(&head);
    for (int k = 0; k < 4; k++) {
        f.make(k, 8 + 2 * u32(k), 0, PAGE_SIZE);  // pages 8, 10, 12, 14
        if (!f.pages[k]) return;
        f.reqs[k].flags = 0;
        f.reqs[k].refcount = 1;
        nfs_page_list_insert(&f.reqs[k], &head);
    }
    f.reqs[2].flags = NFS_PAGE_BUSY;
    // The mount the requests belong to, for the busy queue they move to.
    static super_block sb;
    memset(&sb, 0, sizeof sb);
    nfs_server_info* server = NFS_SB(&sb);
    list_init(&server->busy_queue);
    server->writeback = &state;
    inode owner;
    memset(&owner, 0, sizeof owner);
    owner.i_sb = &sb;
    for (auto& r : f.reqs) r.owner = &owner;
    list_link dst;
    list_init(&dst);
    KT_EXPECT_EQ(nfs_list_take_range(&head, &dst, nullptr, 10, 0), 2);
    int got[4];
    KT_EXPECT_EQ(order_of(&dst, f.reqs, got, 4), 2);
    KT_EXPECT(got[0] == 1 && got[1] == 3);
    KT_EXPECT_EQ(order_of(&head, f.reqs, got, 4), 2);
    KT_EXPECT(got[0] == 0 && got[1] == 2);
    KT_EXPECT(nfs_page_busy(&f.reqs[1]) && f.reqs[1].refcount == 2);
    KT_EXPECT(!list_empty(&f.reqs[1].queue_link));
    // A count bounds the range.
    list_link dst2;
    list_init(&dst2);
    f.reqs[2].flags = 0;
    KT_EXPECT_EQ(nfs_list_take_range(&head, &dst2, nullptr, 8, 3), 1);
    list_link* lists[] = {&dst, &dst2, &head};
    for (list_link* l : lists)
        while (!list_empty(l)) {
            nfs_page* r = nfs_page_of(l->next);
            r->flags = NFS_PAGE_BUSY;
            nfs_page_list_remove(r);
            list_del(&r->queue_link);
        }
}
