// The ncr53c770 driver's internals without a bus: the buddy pool of uncached clusters, the
// binder's relocation, the transfer registers for a period, the quirk table, INQUIRY
// capabilities, and the /proc control commands.
#include <tavek/ktest.h>
#include <tavek/string.h>
#include "drivers/scsi/ncr53c770.h"

namespace {

int pool_owner;   // the pool's device: any unique address

// Hands out one static block, cleared on each call, so a second call wipes what an earlier caller
// set up. Pool memory reachable only through it must be released first. Its device is the
// pool_owner address, so what the driver allocates for this host counts in the clusters the tests
// check.
ncr_ncb* fresh_ncb() {
    static ncr_ncb np;
    memset(&np, 0, sizeof np);
    strcpy(np.inst_name, "ncr53c770-9");
    np.clock_khz = 100000;
    np.clock_divn = 5;
    np.minsync = 12;
    np.maxsync = 110;
    np.maxoffs = 16;
    np.maxwide = 1;
    np.scsi_mode = 0x80;
    np.rv_scntl3 = 5;
    np.device = &pool_owner;
    // The four bases differ, so a relocated word shows which one was added to it.
    np.paddr = 0xf40000;
    np.p_ncb = 0x100000;
    np.p_script = 0xf41000;
    np.p_scripth = 0x200000;
    return &np;
}

} // namespace

// Covers the size limit, the split into buddies, zeroing on reuse and the merge back. The cluster
// count falls to 0 only when the blocks have joined up again into a free cluster of 8192 bytes.
KTEST(ncr53c770, pool_splits_a_cluster_and_merges_it_back) {
    KT_EXPECT(ncr_dma_zalloc(&pool_owner, 8193, "BIG") == nullptr);
    KT_EXPECT_EQ(ncr_pool_clusters(&pool_owner), 0);
    void* whole = ncr_dma_zalloc(&pool_owner, 8192, "WHOLE");
    KT_EXPECT(whole != nullptr);
    KT_EXPECT_EQ(reinterpret_cast<unsigned long>(whole) & 8191, 0ul);
    KT_EXPECT_EQ(ncr_pool_clusters(&pool_owner), 1);
    ncr_dma_release(&pool_owner, whole, 8192, "WHOLE");
    KT_EXPECT_EQ(ncr_pool_clusters(&pool_owner), 0);
    // 16 bytes split a new cluster into 16, 16, 32, ..., 4096: every other size fits in it.
    void* blocks[10];
    int size = 16;
    blocks[0] = ncr_dma_zalloc(&pool_owner, 16, "B");
    KT_EXPECT(blocks[0] != nullptr);
    unsigned long cluster = reinterpret_cast<unsigned long>(blocks[0]) & ~8191ul;
    // blocks[i] has 16 << (i - 1) bytes for i from 1, so blocks[8] has 2048. With the first 16 the
    // sizes add up to exactly 8192, which leaves no room for a second cluster.
    for (int i = 1; i < 10; i++, size *= 2) {
        blocks[i] = ncr_dma_zalloc(&pool_owner, size, "B");
        KT_EXPECT(blocks[i] != nullptr);
        KT_EXPECT_EQ(reinterpret_cast<unsigned long>(blocks[i]) & ~8191ul, cluster);
        // A block is aligned to its own size.
        KT_EXPECT_EQ(reinterpret_cast<unsigned long>(blocks[i]) & (size - 1), 0ul);
    }
    KT_EXPECT_EQ(ncr_pool_clusters(&pool_owner), 1);
    // Blocks come back zeroed, and a 1296-byte CCB takes a 2048-aligned block.
    auto* b = static_cast<u8*>(blocks[8]);
    memset(b, 0x5a, 2048);
    ncr_dma_release(&pool_owner, b, 2048, "B");
    b = static_cast<u8*>(ncr_dma_zalloc(&pool_owner, 1296, "CCB"));
    // The other nine blocks are still held, so the 2048 bytes just released are the only place
    // where 1296 can go.
    KT_EXPECT(b == blocks[8]);
    KT_EXPECT_EQ(b[0] | b[1295], 0);
    size = 16;
    ncr_dma_release(&pool_owner, blocks[0], 16, "B");
    // blocks[8] was last taken as 1296 bytes but goes back as 2048: both sizes stand for the same
    // block.
    for (int i = 1; i < 10; i++, size *= 2) ncr_dma_release(&pool_owner, blocks[i], size, "B");
    KT_EXPECT_EQ(ncr_pool_clusters(&pool_owner), 0);
}

KTEST(ncr53c770, binder_relocates_addresses_only) {
    ncr_ncb* np = fresh_ncb();
    // A JUMP to SCRIPTH, a relative JUMP, a table move, an INT, a memory move NCB -> chip,
    // a memory move with split lanes.
    const u32 src[] = {0x80080000, 0x80000010, 0x80880000, 0x00fffff0, 0x19000000, 0x48,
                       0x98080000, 99,         0xc0000004, 0x40000004, 0x60000034, 0xc0000004,
                       0x40000001, 0x60000000};
    u32 dst[sizeof src / 4];
    // The size is in bytes, not words. The expected 1 goes with the last move, whose source ends
    // in 1 and destination in 0, so their low two bits differ.
    KT_EXPECT_EQ(ncr_script_copy_and_bind(np, src, dst, int(sizeof src)), 1);
    // The top digit of an address word picks the base and the rest is an offset: 8 gives
    // p_scripth, 4 p_ncb, 6 paddr. The relative displacement, the table offset and the interrupt
    // code must pass through unchanged.
    KT_EXPECT_EQ(dst[1], 0x200010u);
    KT_EXPECT_EQ(dst[3], 0x00fffff0u);
    KT_EXPECT_EQ(dst[5], 0x48u);
    KT_EXPECT_EQ(dst[7], 99u);
    KT_EXPECT_EQ(dst[9], 0x100004u);
    KT_EXPECT_EQ(dst[10], 0xf40034u);
}

KTEST(ncr53c770, transfer_registers_for_a_period) {
    ncr_ncb* np = fresh_ncb();
    // A 100 MHz clock ticks every 10 ns. Factor 25 means 100 ns, or 10 ticks; divided by 2 that is
    // 5, and fak holds 4 less, so 1. Factor 110 means 440 ns; divided by 4 that is 11 ticks, so 7.
    struct { int factor; u8 fak, scntl3; } cases[] = {{12, 1, 0x90}, {25, 1, 0x30}, {50, 1, 0x50}, {110, 7, 0x50}};
    for (const auto& c : cases) {
        // Neither start value is an expected result, so an output left unwritten fails the check.
        u8 fak = 0xff, scntl3 = 0;
        ncr_sync_factor_compute(np, c.factor, &fak, &scntl3);
        KT_EXPECT_EQ(fak, c.fak);
        KT_EXPECT_EQ(scntl3, c.scntl3);
    }
    // The host's limits: below the minimum factor rises to it, above the maximum is asynchronous.
    np->target[2].usrsync = 10;
    ncr_sync_limits_reset(np, 2);
    KT_EXPECT_EQ(np->target[2].minsync, 12);
    KT_EXPECT_EQ(np->target[2].maxoffs, 16);
    // 200 is above maxsync, 110. Asynchronous is stored as factor 255 with offset 0.
    np->target[2].usrsync = 200;
    ncr_sync_limits_reset(np, 2);
    KT_EXPECT_EQ(np->target[2].minsync, 255);
    KT_EXPECT_EQ(np->target[2].maxoffs, 0);
}

KTEST(ncr53c770, quirks_and_inquiry_capabilities) {
    u8 inq[36];
    // Refills the shared inq on each call. The strings go in without their terminator, so the rest
    // of each field stays blank; one longer than its field (8, 16 and 4 bytes) would run past it.
    auto fill = [&](u8 b0, u8 version, u8 format, u8 b7, const char* vendor, const char* product, const char* rev) {
        memset(inq, ' ', sizeof inq);
        inq[0] = b0, inq[1] = 0, inq[2] = version, inq[3] = format, inq[4] = 31, inq[5] = inq[6] = 0, inq[7] = b7;
        memcpy(inq + 8, vendor, strlen(vendor));
        memcpy(inq + 16, product, strlen(product));
        memcpy(inq + 32, rev, strlen(rev));
    };
    fill(1, 2, 2, 0, "WangDAT", "Model 2600", "01.7");
    KT_EXPECT_EQ(ncr_quirk_lookup(inq), 2);
    fill(1, 2, 2, 0, "WangDAT", "Model 2600", "01.8");
    KT_EXPECT_EQ(ncr_quirk_lookup(inq), 0);
    fill(0, 2, 2, 0, "RUZE", "SCSI DISK", "1.0");
    KT_EXPECT_EQ(ncr_quirk_lookup(inq), 0);

    ncr_ncb* np = fresh_ncb();
    struct { u8 b0, version, format, b7, want; } cases[] = {
        {0x00, 2, 2, 0x32, 0x32},   // SCSI-2: byte 7 as it stands
        {0x00, 1, 1, 0x32, 0x10},   // SCSI-1 with CCS: synchronous only
        {0x00, 1, 0, 0x32, 0x00},   // anything else: nothing
        {0x7f, 2, 2, 0x32, 0x30},   // no unit there: at most sync and wide
    };
    // Each case gets a target of its own, so nothing carries over from the one before; t ends one
    // past the last used.
    int t = 1;
    for (const auto& c : cases) {
        fill(c.b0, c.version, c.format, c.b7, "RUZE", "SCSI DISK", "1.0");
        ncr_lcb_apply_inquiry(np, t, 0, inq);
        KT_EXPECT_EQ(np->target[t].inq_byte7, c.want);
        KT_EXPECT(np->target[t].lp[0] != nullptr);
        KT_EXPECT_EQ(np->target[t].lp[0]->inq_byte7 & 0x02, c.want & 0x02);
        t++;
    }
    for (int i = 1; i < t; i++) {
        ncr_lcb* lp = np->target[i].lp[0];
        // jump_ccb may point at the entry inside the LCB itself, which is not a pool block. A
        // separate table must go before the LCB that holds its pointer.
        if (lp->jump_ccb != &lp->jump_ccb_0) ncr_dma_release(&pool_owner, lp->jump_ccb, 256, "JUMP_CCB");
        ncr_dma_release(&pool_owner, lp, 108, "LCB");
    }
    KT_EXPECT_EQ(ncr_pool_clusters(&pool_owner), 0);
}

KTEST(ncr53c770, proc_control_commands) {
    ncr_ncb* np = fresh_ncb();
    auto parse = [&](const char* text) { return ncr_user_command_parse(np, text, int(strlen(text))); };
    // Success returns the length of the text, newline included; a refusal returns -22 and leaves
    // the setting as it was.
    KT_EXPECT_EQ(parse("setdebug queue nego\n"), 20);
    KT_EXPECT_EQ(ncr_debug, 0x208u);
    KT_EXPECT_EQ(parse("setorder ordered"), 16);
    KT_EXPECT_EQ(np->order, 0x22);
    KT_EXPECT_EQ(parse("setorder sideways"), -22);
    KT_EXPECT_EQ(np->order, 0x22);
    KT_EXPECT_EQ(parse("setsync 3 25"), 12);
    KT_EXPECT_EQ(np->target[3].usrsync, 25);
    KT_EXPECT_EQ(np->target[3].minsync, 25);
    KT_EXPECT_EQ(np->target[2].usrsync, 0);
    KT_EXPECT_EQ(parse("setflag all trace no_disc"), 25);
    // Packs the first and last target into one value: flags 3 in both give 0x33, so "all" reached
    // both ends.
    KT_EXPECT_EQ(np->target[0].usrflag | np->target[15].usrflag << 4, 0x33);
    KT_EXPECT_EQ(parse("setverbose 3"), 12);
    KT_EXPECT_EQ(np->verbose, 3);
    const char* bad[] = {"setverbose 3 x", "settags x 4", "setsync 16 25", "setwide", "frobnicate", "setdebug bogus",
                         "setverboseX 1"};
    for (const char* b : bad) KT_EXPECT_EQ(parse(b), -22);
    // Of the bad lines, "setverboseX 1" would show here, as it would have set 1.
    KT_EXPECT_EQ(np->verbose, 3);
    // Values past a byte are refused, not cut to their low 8 bits.
    KT_EXPECT_EQ(parse("setverbose 300"), -22);
    KT_EXPECT_EQ(np->verbose, 3);
    // 281 cut to 8 bits is 25, the value already set, so only the return code tells a refusal from
    // a cut.
    KT_EXPECT_EQ(parse("setsync 3 281"), -22);
    KT_EXPECT_EQ(np->target[3].usrsync, 25);
    KT_EXPECT_EQ(parse("setsync 3 255"), 13);
    KT_EXPECT_EQ(np->target[3].usrsync, 255);
    KT_EXPECT_EQ(np->target[3].maxoffs, 0);
    // This is a global that fresh_ncb does not clear, so later tests would run with the debug
    // flags on.
    ncr_debug = 0;
}

KTEST(ncr53c770, data_chain_entry_by_segment_count) {
    ncr_ncb* np = fresh_ncb();
    u32 goal, last;
    // Each segment takes 16 bytes and the chain is entered that far before its end, so 80 segments
    // start at data_in exactly. From 81 on, the entry moves to the SCRIPTH part: one extra is 16
    // bytes before its end, and 127 uses all 47 entries there.
    ncr_data_pointers(np, true, 80, &goal, &last);
    KT_EXPECT_EQ(goal, np->p_script + ncs::entry::data_in_end);
    KT_EXPECT_EQ(last, np->p_script + ncs::entry::data_in);
    ncr_data_pointers(np, true, 81, &goal, &last);
    KT_EXPECT_EQ(last, np->p_scripth + ncs::entry::hdata_in_end - 16);
    ncr_data_pointers(np, false, 127, &goal, &last);
    KT_EXPECT_EQ(goal, np->p_script + ncs::entry::data_out_end);
    KT_EXPECT_EQ(last, np->p_scripth + ncs::entry::hdata_out);
    ncr_data_pointers(np, false, 1, &goal, &last);
    KT_EXPECT_EQ(last, np->p_script + ncs::entry::data_out_end - 16);
}
