// kiobufs: their page array's capacity and growth, and the count of I/Os in flight with the
// first error kept.
#include <tavek/ktest.h>
#include <tavek/iobuf.h>
#include <tavek/buffer_head.h>
#include <tavek/errno.h>

namespace {

// One case grows a kiobuf's page array and checks that its entries survive; the other plays the
// part of the I/O completions by calling kiobuf_end_io by hand. This counter is shared file state,
// so it is reset before use.
int end_io_calls;
void count_end_io(kiobuf*) { ++end_io_calls; }

}  // namespace

KTEST(buffer_kiobuf, capacity_and_growth) {
    kiobuf* v[2] = {};
    KT_EXPECT_EQ(alloc_kiovec(2, v), 0);
    if (!v[0] || !v[1]) return;
    KT_EXPECT_EQ(v[0]->array_len, KIO_STATIC_PAGES);
    KT_EXPECT(v[0]->kio_bh && v[0]->kio_blocks);
    KT_EXPECT(v[0]->kio_bh[0] && v[0]->kio_bh[KIO_MAX_SECTORS - 1]);
    page** before = v[0]->maplist;
    // Made-up, distinct, non-null values (8, 16, 24 and so on) that serve only as marks for the
    // copy and are never dereferenced here.
    for (u32 i = 0; i < KIO_STATIC_PAGES; ++i) before[i] = reinterpret_cast<page*>(i * 8 + 8);
    // 100 fits the initial array, so it must stay in place; 200 does not, and the entries must
    // move.
    KT_EXPECT_EQ(expand_kiobuf(v[0], 100), 0);
    KT_EXPECT(v[0]->maplist == before);
    KT_EXPECT_EQ(expand_kiobuf(v[0], 200), 0);
    KT_EXPECT_EQ(v[0]->array_len, 200u);
    int kept = 0;
    for (u32 i = 0; i < KIO_STATIC_PAGES; ++i)
        kept += v[0]->maplist[i] == reinterpret_cast<page*>(i * 8 + 8);
    KT_EXPECT_EQ(kept, int(KIO_STATIC_PAGES));
    free_kiovec(2, v);
}

KTEST(buffer_kiobuf, io_count_keeps_the_first_error) {
    kiobuf* v[1] = {};
    KT_EXPECT_EQ(alloc_kiovec(1, v), 0);
    if (!v[0]) return;
    kiobuf* io = v[0];
    kiobuf_wait_for_io(io);  // nothing in flight: returns at once
    end_io_calls = 0;
    io->end_io = count_end_io;
    io->io_count = 3;
    kiobuf_end_io(io, 1);
    KT_EXPECT_EQ(io->io_error, 0);
    io->io_error = -ENOSPC;  // an earlier failure recorded otherwise
    kiobuf_end_io(io, 0);
    KT_EXPECT_EQ(io->io_error, -ENOSPC);
    KT_EXPECT_EQ(end_io_calls, 0);
    // Without this reset the earlier -ENOSPC would hide the -EIO of the last completion, which
    // takes the count from 1 to 0 and so calls end_io.
    io->io_error = 0;
    kiobuf_end_io(io, 0);
    KT_EXPECT_EQ(io->io_error, -EIO);
    KT_EXPECT_EQ(io->io_count, 0);
    KT_EXPECT_EQ(end_io_calls, 1);
    kiobuf_wait_for_io(io);
    free_kiovec(1, v);
}
