// ncr53c770: the two SCRIPTS areas (generated parts, binding, LED patches), the NCB, TCB,
// LCB and CCB code the reselection runs, INQUIRY capabilities and quirks, and the start queue.
#include "ncr53c770.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/system.h>

namespace {

// Prepares what the ncr53c770 executes by itself. The repetitive parts of both SCRIPTS areas are
// generated with class tags in place of addresses, and the binder turns the tags into bus
// addresses while copying. For targets, LUNs and commands small jump blocks are built in host
// memory and chained under four hash heads, so a reselection finds its way from target to LUN
// without the processor. The heads must be initialised before a target is linked, and a target's
// block before its LUNs. INQUIRY data then decides on transfer limits and tags, and prepared CCBs
// reach the chip through call addresses patched into scripth0.
constexpr u32 SCR_JUMP = 0x80080000, SCR_CALL = 0x88080000, SCR_COPY4 = 0xc0000004, SCR_COPY1 = 0xc0000001;
// JUMP IF NOT (reselecting id / identify = 0x80 + n): compare the whole SFBR.
constexpr u32 SCR_JUMP_IF_NOT_DATA = 0x80040080;
// JUMP IF (SFBR & 3) = i, the NCB heads also asking for bit 7.
constexpr u32 SCR_JUMP_TCB_HEAD = 0x800c7c80, SCR_JUMP_LCB_HEAD = 0x800cfc00;
// Top nibble 1 keeps the binder from relocating the second word, which is an offset into the CCB
// and no address.
constexpr u32 SCR_MOVE_TBL_IN = 0x19000000, SCR_MOVE_TBL_OUT = 0x18000000;
// Top nibble 8 with bit 23 clear: the binder does relocate the dispatch address that follows.
constexpr u32 SCR_CALL_IF_NOT_DATA_IN = 0x89030000, SCR_CALL_IF_NOT_DATA_OUT = 0x88030000;

template <size_t N> void fill(u32* area, u32 off, const u32 (&words)[N]) {
    for (u32 w : words) area[off / 4] = w, off += 4;
}

const struct { const char *vendor, *product, *rev; u8 quirks; } quirk_table[] = {
    {"SONY", "SDT-5000", "3.17", 2},
    {"WangDAT", "Model 2600", "01.7", 2},
    {"WangDAT", "Model 3200", "02.2", 2},
    {"WangDAT", "Model 1300", "02.4", 2},
    {"", "", "", 0},
};

// The length test keeps the compare inside the field; case counts, and whatever follows the prefix
// is ignored.
bool prefix_of(const char* want, const u8* field, size_t len) {
    size_t n = strlen(want);
    return n <= len && memcmp(want, field, n) == 0;
}

} // namespace

// The generated parts, with class-tagged addresses, before the binder sees them.
void ncr_scripts_generate(u32* script, u32* scripth) {
    u32 off = ncs::entry::tryloop;
    // Each start queue slot is a CALL of two words. All aim at idle at first, so a chip running
    // through an empty queue ends there.
    for (u32 i = 0; i < ncs::TRYLOOP_ENTRIES; i++, off += 8) fill(scripth, off, {SCR_CALL, u32(RELOC_SCRIPT | ncs::entry::idle)});
    // The BUG_ON checks tie the entry counts to the fixed offsets in ncs::entry: changing a count
    // without moving the offsets stops here.
    BUG_ON(off != ncs::entry::tryloop + 8 * ncs::TRYLOOP_ENTRIES || off + 8 != ncs::entry::done_queue);
    off = ncs::entry::done_queue;
    // An entry is five words, 20 bytes: copy the word at NCB_cp into ccb_done[i], then call on.
    // The last entry calls done_plug instead of done_end, since no further slot follows it.
    for (u32 i = 0; i < ncs::DONE_ENTRIES; i++, off += 20)
        fill(scripth, off, {SCR_COPY4, RELOC_NCB | ncs::NCB_cp, RELOC_NCB | (ncs::NCB_ccb_done + 4 * i), SCR_CALL,
                            i == ncs::DONE_ENTRIES - 1 ? RELOC_SCRIPTH | ncs::entry::done_plug : RELOC_SCRIPT | ncs::entry::done_end});
    BUG_ON(off + 8 != ncs::entry::hdata_in);
    // The table entries of a CCB are split: the first HDATA_ENTRIES are served by the code in
    // scripth, the rest by this code in script. Entry i here therefore uses table index
    // HDATA_ENTRIES + i, at 8 bytes each.
    for (u32 i = 0; i < ncs::DATA_IN_ENTRIES; i++) {
        u32 tbl = ncs::CCB_data + 8 * (ncs::HDATA_ENTRIES + i);
        fill(script, ncs::entry::data_in + 16 * i, {SCR_CALL_IF_NOT_DATA_IN, RELOC_SCRIPT | ncs::entry::dispatch, SCR_MOVE_TBL_IN, tbl});
        fill(script, ncs::entry::data_out + 16 * i, {SCR_CALL_IF_NOT_DATA_OUT, RELOC_SCRIPT | ncs::entry::dispatch, SCR_MOVE_TBL_OUT, tbl});
    }
    BUG_ON(ncs::entry::data_in + 16 * ncs::DATA_IN_ENTRIES != ncs::entry::data_in_end);
    BUG_ON(ncs::entry::data_out + 16 * ncs::DATA_IN_ENTRIES != ncs::entry::data_out_end);
    for (u32 i = 0; i < ncs::HDATA_ENTRIES; i++) {
        u32 tbl = ncs::CCB_data + 8 * i;
        fill(scripth, ncs::entry::hdata_in + 16 * i, {SCR_CALL_IF_NOT_DATA_IN, RELOC_SCRIPT | ncs::entry::dispatch, SCR_MOVE_TBL_IN, tbl});
        fill(scripth, ncs::entry::hdata_out + 16 * i, {SCR_CALL_IF_NOT_DATA_OUT, RELOC_SCRIPT | ncs::entry::dispatch, SCR_MOVE_TBL_OUT, tbl});
    }
    BUG_ON(ncs::entry::hdata_in + 16 * ncs::HDATA_ENTRIES != ncs::entry::hdata_in_end);
    BUG_ON(ncs::entry::hdata_out + 16 * ncs::HDATA_ENTRIES != ncs::entry::hdata_out_end);
}

// Copies an area word by word and relocates its address words by their class. Table-indirect
// offsets, relative displacements and INT codes are no addresses and stay as they are.
int ncr_script_copy_and_bind(ncr_ncb* np, const u32* src, u32* dst, int len) {
    int words = len / 4, i = 0, errors = 0;
    // The top nibble names the base and the low 28 bits the offset, so 0x50000120 becomes p_script
    // + 0x120. Zero passes unchanged; an unknown class panics.
    auto relocate = [&](u32 v) -> u32 {
        if (v == 0) return 0;
        switch (v >> 28) {
        case 0x4: return np->p_ncb + (v & 0x0fffffff);
        case 0x5: return np->p_script + (v & 0x0fffffff);
        case 0x6: return u32(np->paddr) + (v & 0x0fffffff);
        case 0x8: return np->p_scripth + (v & 0x0fffffff);
        }
        panic("ncr_script_copy_and_bind: weird relocation %x\n", v);
        return v;
    };
    while (i < words) {
        u32 op = src[i];
        dst[i] = op;
        if (op == 0) {
            printk("<3>%s: ERROR0 IN SCRIPT at %d.\n", np->inst_name, i);
            errors++;
        }
        unsigned top = op >> 28;
        if (top == 0xc) {
            if (i + 2 >= words) break;
            // The chip copies memory only between addresses that agree in their two low bits.
            if ((src[i + 1] ^ src[i + 2]) & 3) {
                printk("<3>%s: ERROR1 IN SCRIPT at %d.\n", np->inst_name, i);
                errors++;
            }
            dst[i + 1] = relocate(src[i + 1]);
            dst[i + 2] = relocate(src[i + 2]);
            i += 3;
            continue;
        }
        // Decides whether the second word is an address. SCR_CALL, 0x88080000, has top nibble 8
        // and bit 23 clear, so it is; a table move, 0x19000000, has top nibble 1, so it is not.
        // Bit 26 marks a relative address in nibbles 4 to 7, bit 23 a relative jump in nibble 8.
        bool address = (top == 0x0) || (top >= 0x4 && top <= 0x7 && !(op & 0x04000000)) || (top == 0x8 && !(op & 0x00800000));
        if (i + 1 < words) dst[i + 1] = address ? relocate(src[i + 1]) : src[i + 1];
        i += 2;
    }
    return errors;
}

u32 ncr_script_bus(ncr_ncb* np, u32 entry) { return np->p_script + entry; }
u32 ncr_scripth_bus(ncr_ncb* np, u32 entry) { return np->p_scripth + entry; }

// Entry offsets count bytes and script0 holds words, hence the division by 4. Just the first word
// of each entry is replaced.
void ncr_led_patch(ncr_ncb* np) {
    np->script0[ncs::entry::idle / 4] = 0x7c07ef00;
    np->script0[ncs::entry::start / 4] = 0x7a071000;
    np->script0[ncs::entry::reselected / 4] = 0x7a071000;
}

// Until a target is linked, the four heads lead to resel_not_found. The fifth jump is
// unconditional and catches an id that matched no head.
void ncr_resel_heads_init(ncr_ncb* np) {
    u32 notfound = ncr_scripth_bus(np, ncs::entry::resel_not_found);
    for (u32 i = 0; i < 4; i++) np->jump_tcb[i][0] = SCR_JUMP_TCB_HEAD | i, np->jump_tcb[i][1] = notfound;
    np->jump_tcb[4][0] = SCR_JUMP, np->jump_tcb[4][1] = notfound;
    for (u32& d : np->ccb_done) d = DONE_EMPTY;
    np->msgbytes[0] = 0x07, np->msgbytes[1] = 0x08, np->msgbytes[2] = 0x06, np->msgbytes[3] = 0x0c;
}

// Links a target's code in front of the chain for t & 3. Target 6 goes under head 2 and compares
// against 0x86; on a mismatch the chip follows the old head. Run it once per target: a second run
// could make the block its own successor.
void ncr_tcb_prepare(ncr_ncb* np, int t) {
    ncr_tcb_shared* tc = &np->tcb_code[t];
    u32 at = np->p_ncb + u32(reinterpret_cast<u8*>(tc) - reinterpret_cast<u8*>(np));
    u32* head = &np->jump_tcb[t & 3][1];
    tc->jump_tcb[0] = SCR_JUMP_IF_NOT_DATA | u32(t);
    tc->jump_tcb[1] = *head;
    u32 regs = u32(np->paddr);
    // On reselection the chip itself loads SXFER and SCNTL3 from sval and wval in this block, not
    // from np->target. The ^ 3 swaps byte lanes within a word, so offset 5 would be reached at 6.
    tc->getscr[0] = SCR_COPY1, tc->getscr[1] = at + __builtin_offsetof(ncr_tcb_shared, sval), tc->getscr[2] = regs + (NR_SXFER ^ 3);
    tc->getscr[3] = SCR_COPY1, tc->getscr[4] = at + __builtin_offsetof(ncr_tcb_shared, wval), tc->getscr[5] = regs + (NR_SCNTL3 ^ 3);
    tc->call_lun[0] = SCR_CALL, tc->call_lun[1] = ncr_script_bus(np, ncs::entry::resel_lun);
    for (u32 i = 0; i < 4; i++) tc->jump_lcb[i][0] = SCR_JUMP_LCB_HEAD | i, tc->jump_lcb[i][1] = ncr_scripth_bus(np, ncs::entry::resel_bad_lun);
    tc->sval = np->target[t].sval;
    tc->wval = np->target[t].wval;
    // The block must be complete in memory before the head leads to it, as the chip may walk the
    // chain at this moment. The head receives the block's own address, so jump_tcb has to stay its
    // first member.
    ncr_mb();
    *head = at;
}

// Returns the existing LCB if there is one, and null if memory runs out, with nothing linked.
ncr_lcb* ncr_lcb_create(ncr_ncb* np, int t, int lun) {
    ncr_tcb* tp = &np->target[t];
    if (tp->lp[lun]) return tp->lp[lun];
    auto* lp = static_cast<ncr_lcb*>(ncr_dma_zalloc(np->device, 108, "LCB"));
    if (!lp) return nullptr;
    if (np->tcb_code[t].jump_tcb[0] == 0) ncr_tcb_prepare(np, t);
    ncr_q_init(&lp->free_ccbq);
    ncr_q_init(&lp->busy_ccbq);
    ncr_q_init(&lp->wait_ccbq);
    lp->maxnxs = 1;
    lp->queuedepth = 1;
    lp->numtags = lp->maxtags = 1;
    // Without tags one inline word serves as the whole jump table; ncr_lcb_apply_inquiry replaces
    // it with 64 words once the LUN offers tags.
    lp->jump_ccb = &lp->jump_ccb_0;
    lp->jump_ccb_0 = ncr_scripth_bus(np, ncs::entry::resel_no_ccb);
    lp->p_jump_ccb = vtobus(&lp->jump_ccb_0);
    u32* head = &np->tcb_code[t].jump_lcb[lun & 3][1];
    lp->jump_lcb[0] = SCR_JUMP_IF_NOT_DATA | u32(lun);
    lp->jump_lcb[1] = *head;
    lp->load_jump[0] = SCR_COPY4, lp->load_jump[1] = vtobus(&lp->p_jump_ccb), lp->load_jump[2] = u32(np->paddr) + NR_SCRATCHA;
    lp->jump_resel[0] = SCR_JUMP, lp->jump_resel[1] = ncr_script_bus(np, ncs::entry::resel_untagged);
    tp->lp[lun] = lp;
    ncr_mb();
    *head = vtobus(lp);
    return lp;
}

// Clears link_ccb, so it has to run before the CCB joins the chain. Both code blocks load DSA from
// the self field, which holds the CCB's bus address, and then jump: start to idle, restart to
// abort.
void ncr_ccb_prepare(ncr_ncb* np, ncr_ccb* cp) {
    cp->p_ccb = vtobus(cp);
    cp->self = cp->p_ccb;
    cp->link_ccb = nullptr;
    ncr_q_init(&cp->link_ccbq);
    u32 dsa = u32(np->paddr) + NR_DSA;
    u32 self = cp->p_ccb + ncs::CCB_self;
    cp->start[0] = SCR_COPY4, cp->start[1] = self, cp->start[2] = dsa, cp->start[3] = SCR_JUMP;
    cp->start[4] = ncr_script_bus(np, ncs::entry::idle);
    cp->restart[0] = SCR_COPY4, cp->restart[1] = self, cp->restart[2] = dsa, cp->restart[3] = SCR_JUMP;
    cp->restart[4] = ncr_scripth_bus(np, ncs::entry::abort);
}

// Works without an LCB too; the CCB then joins the host's chain behind np->ccb but no free list.
ncr_ccb* ncr_ccb_create(ncr_ncb* np, int t, int lun) {
    ncr_lcb* lp = np->target[t].lp[lun];
    auto* cp = static_cast<ncr_ccb*>(ncr_dma_zalloc(np->device, 1296, "CCB"));
    if (!cp) return nullptr;
    if (lp) lp->actccbs++;
    np->actccbs++;
    ncr_ccb_prepare(np, cp);
    cp->link_ccb = np->ccb->link_ccb;
    np->ccb->link_ccb = cp;
    if (lp) {
        ncr_q_append(&lp->free_ccbq, &cp->link_ccbq);
        ncr_lun_tags_update(np, t, lun);
    }
    return cp;
}

int ncr_quirk_lookup(const u8* inq) {
    for (const auto& q : quirk_table)
        if (prefix_of(q.vendor, inq + 8, 8) && prefix_of(q.product, inq + 16, 16) && prefix_of(q.rev, inq + 32, 4))
            return q.quirks;
    return 0;
}

void ncr_lcb_apply_inquiry(ncr_ncb* np, int t, int lun, const u8* inq) {
    ncr_tcb* tp = &np->target[t];
    ncr_lcb* lp = tp->lp[lun];
    if (!lp && !(lp = ncr_lcb_create(np, t, lun))) return;
    tp->quirks = u8(ncr_quirk_lookup(inq));
    if (tp->quirks && np->verbose) printk("<6>%s-<%d,%d>: quirks=%x.\n", np->inst_name, t, lun, tp->quirks);
    // Byte 7 counts only if version and response format agree: version 2 or later with format 2.
    // Version 1 with format 1 gets just 0x10, synchronous transfer.
    u8 byte7 = 0;
    if ((inq[2] & 7) >= 2 && (inq[3] & 0x0f) == 2) byte7 = inq[7];
    else if ((inq[2] & 7) == 1 && (inq[3] & 0x0f) == 1) byte7 = 0x10;
    // An absent unit keeps only the wide and sync bits, so 0x32 becomes 0x30 and no tags are set
    // up.
    if (inq[0] >= 0x40 || (inq[0] & 0x1f) == 0x1f) byte7 &= 0x30;
    if (ncr_driver_setup.fsn) byte7 |= 0x10;
    tp->inq_done = 1;
    // Limits are reset only when one of these bits changed, so a repeated INQUIRY with the same
    // answer leaves them alone.
    if ((tp->inq_byte7 ^ byte7) & 0x30) {
        tp->inq_byte7 = byte7;
        ncr_sync_limits_reset(np, t);
    }
    if ((byte7 & 0x02) && lp->jump_ccb == &lp->jump_ccb_0) {
        auto* table = static_cast<u32*>(ncr_dma_zalloc(np->device, 256, "JUMP_CCB"));
        if (table) {
            for (int i = 0; i < 64; i++) table[i] = ncr_scripth_bus(np, ncs::entry::resel_no_tagged_ccb);
            lp->jump_ccb = table;
            for (int i = 0; i < MAX_TAGS; i++) lp->cb_tags[i] = u8(i);
            lp->ia_tag = lp->if_tag = 0;
            lp->maxnxs = MAX_TAGS;
            lp->tags_stime = jiffies + 300;
        } else {
            // Without a table the LUN goes on untagged.
            byte7 &= ~0x02;
        }
    }
    if ((lp->inq_byte7 ^ byte7) & 0x02) {
        lp->inq_byte7 = byte7;
        lp->numtags = lp->maxtags;
        ncr_lun_tags_update(np, t, lun);
    }
}

// Start queue: the new end marker first, then the CCB, then SIGP for a waiting chip.
void ncr_start_queue_put(ncr_ncb* np, ncr_ccb* cp) {
    if (np->squeueput == 0) np->squeueput = 1;
    // Only odd words hold call addresses, so the index runs 1, 3, up to 63 and wraps to 1, a ring
    // of 32 slots. One holds the end marker, and nothing here waits for room.
    unsigned put = np->squeueput, n = put + 2 > 63 ? 1 : put + 2;
    // With the order reversed the chip could run past the new CCB into a stale slot before the
    // marker stands there.
    np->scripth0[ncs::entry::tryloop / 4 + n] = ncr_script_bus(np, ncs::entry::idle);
    ncr_mb();
    np->scripth0[ncs::entry::tryloop / 4 + put] = cp->p_ccb + ncs::CCB_start;
    ncr_mb();
    np->squeueput = n;
    np->queuedccbs++;
    cp->queued = 1;
    OUTB(np, NR_ISTAT, ISTAT_SIGP);
}
