// ncr53c770: synchronous and wide negotiation, and the chip's transfer registers for a period.
#include "ncr53c770.h"
#include <tavek/kernel.h>

// Clock divisors times ten million: 1, 1.5, 2, 3, 4, 6 and 8. The index plus one goes into bits 4
// to 6 of SCNTL3, and ncr_sync_record reverses that, so the order must not change.
const u32 div_10M[7] = {10000000, 15000000, 20000000, 30000000, 40000000, 60000000, 80000000};

namespace {

// The checks the negotiation results rely on; a target that breaks them gets a bus reset.
bool record_checks(ncr_ncb* np, ncr_ccb* cp) {
    if (!cp || !cp->cmd_ptr) {
        printk("<3>%s: assertion \"cp && cp->cmd\" failed, resetting the bus\n", np->inst_name);
        ncr_bus_reset_request(np);
        return false;
    }
    if (cp->target != (INB(np, NR_SDID) & 0x0f)) {
        printk("<3>%s: assertion \"target == (cmd->target & 0xf)\" failed, resetting the bus\n", np->inst_name);
        ncr_bus_reset_request(np);
        return false;
    }
    return true;
}

} // namespace

// Smaller factors are faster, so each limit can only slow the target down: a wish of 10 in mode
// 0x80 becomes 12. Beyond maxsync, 255 with offset 0 means asynchronous. Zeroing period and
// widedone makes ncr_nego_message_build negotiate afresh.
void ncr_sync_limits_reset(ncr_ncb* np, int target) {
    ncr_tcb* tp = &np->target[target];
    u8 minsync = tp->usrsync;
    if (np->scsi_mode == 0x80 && minsync < 12) minsync = 12;
    if (minsync < np->minsync) minsync = np->minsync;
    if (minsync > np->maxsync) minsync = 255;
    tp->minsync = minsync;
    tp->maxoffs = minsync < 255 ? np->maxoffs : 0;
    tp->period = 0;
    tp->widedone = 0;
}

// Returns the bytes written to msgptr, which needs room for five, or 0 for no negotiation. One
// call starts at most one: width comes first, because a width answer resets the synchronous
// setting.
int ncr_nego_message_build(ncr_ncb* np, ncr_ccb* cp, u8* msgptr) {
    ncr_tcb* tp = &np->target[cp->target];
    if (!tp->inq_done) return 0;
    int msglen = 0;
    u8 nego = 0;
    if (!tp->widedone) {
        if (tp->inq_byte7 & 0x20) {
            nego = NS_WIDE;
            msgptr[msglen++] = 0x01, msgptr[msglen++] = 2, msgptr[msglen++] = 0x03, msgptr[msglen++] = tp->usrwide;
        } else {
            tp->widedone = 1;
        }
    }
    if (!nego && !tp->period) {
        if (tp->inq_byte7 & 0x10) {
            nego = NS_SYNC;
            msgptr[msglen++] = 0x01, msgptr[msglen++] = 3, msgptr[msglen++] = 0x01;
            msgptr[msglen++] = tp->maxoffs ? tp->minsync : 0;
            msgptr[msglen++] = tp->maxoffs;
        } else {
            tp->period = 0xffff;
            printk("<6>%s-<%d,*>: target did not report SYNC.\n", np->inst_name, cp->target);
        }
    }
    cp->nego = nego;
    cp->nego_status = nego;
    if (nego) {
        tp->nego_cp = cp;
        for (int i = 0; i < msglen && i < 5; i++) np->msgout[i] = msgptr[i];
    }
    return msglen;
}

void ncr_sync_factor_compute(ncr_ncb* np, int factor, u8* fakp, u8* scntl3p) {
    u32 clk = np->clock_khz;
    int div = np->clock_divn;
    // In tenths of a nanosecond: factor 25 gives 1000, or 100 ns.
    u32 period = factor <= 10 ? 250 : factor == 11 ? 303 : factor == 12 ? 500 : 40u * u32(factor);
    u32 kpc = period * clk;
    // Picks the largest divisor that still leaves a transfer factor of at least 4. At 80000 kHz
    // and factor 25, kpc is 80000000 and div stops at 2 (if clock_divn allows it), so fak is 4,
    // *fakp 0 and *scntl3p 0x30. A result above 7 does not fit SXFER; the caller then goes
    // asynchronous.
    while (--div > 0)
        if (kpc >= div_10M[div] << 2) break;
    if (div < 0) div = 0;
    u32 fak = (kpc - 1) / div_10M[div] + 1;
    if (fak < 4) fak = 4;
    *fakp = u8(fak - 4);   // SXFER holds the transfer factor less 4
    *scntl3p = u8(((div + 1) << 4) + (factor < 25 ? 0x80 : 0));
}

bool ncr_sync_record(ncr_ncb* np, ncr_ccb* cp, u8 scntl3, u8 sxfer) {
    if (!record_checks(np, cp)) return false;
    ncr_tcb* tp = &np->target[cp->target];
    if (!scntl3 || !(sxfer & 0x1f)) scntl3 = np->rv_scntl3;
    // Takes only the divisor from the argument; the wide bit stays as negotiated for this target.
    scntl3 = u8((scntl3 & 0xf0) | (tp->wval & 0x08) | (np->rv_scntl3 & 0x07));
    u16 period = 0xffff;
    if (sxfer & 0x1f) {
        int div = ((scntl3 >> 4) & 7);
        if (div > 0) period = u16(div_10M[div - 1] * ((sxfer >> 5) + 4u) / np->clock_khz);
    }
    tp->period = period;
    if (tp->sval == sxfer && tp->wval == scntl3) return true;
    tp->sval = sxfer;
    tp->wval = scntl3;
    if (sxfer & 0x1f) {
        unsigned p = period;
        const char* scsi = p < 500 ? "FAST-40" : p < 1000 ? "FAST-20" : p < 2000 ? "FAST-10" : "FAST-5";
        unsigned f = (scntl3 & 0x08) ? 200000 : 100000;
        // Tenths of a MB/s, rounded: a period of 500 on a wide bus gives 400, printed as 40.0
        // MB/s.
        unsigned mb10 = (f + p / 2) / p;
        printk("<6>%s-<%d,*>: %s %sSCSI %d.%d MB/s (%d ns, offset %d)\n", np->inst_name, cp->target, scsi,
               (scntl3 & 0x08) ? "WIDE " : "", mb10 / 10, mb10 % 10, p / 10, sxfer & 0x1f);
        if (p <= 2000) OUTOFFB(np, NR_STEST2, 0x02);
    } else {
        printk("<6>%s-<%d,*>: %sasynchronous.\n", np->inst_name, cp->target, (scntl3 & 0x08) ? "wide " : "");
    }
    ncr_transfer_regs_load(np, cp->target);
    return true;
}

bool ncr_width_record(ncr_ncb* np, ncr_ccb* cp, u8 wide, u8 ack) {
    if (!record_checks(np, cp)) return false;
    ncr_tcb* tp = &np->target[cp->target];
    // 1 means settled as narrow, 2 as wide; 0 is left for not yet negotiated.
    tp->widedone = u8(wide + 1);
    u8 scntl3 = u8((tp->wval & ~0x08) | (wide ? 0x08 : 0));
    // A nonzero ack also drops the synchronous offset.
    u8 sxfer = ack ? 0 : tp->sval;
    if (tp->sval == sxfer && tp->wval == scntl3) return true;
    tp->sval = sxfer;
    tp->wval = scntl3;
    if (np->verbose > 1)
        printk("<6>%s-<%d,*>: %s\n", np->inst_name, cp->target, wide ? "WIDE SCSI (16 bit) enabled." : "WIDE SCSI disabled.");
    ncr_transfer_regs_load(np, cp->target);
    return true;
}

// CCBs built earlier carry the old values in their select word, so they are rewritten too, or
// their next selection would bring those back. wval 0x98, target 3 and sval 0x08 give 0x98030800.
void ncr_transfer_regs_load(ncr_ncb* np, int target) {
    ncr_tcb* tp = &np->target[target];
    OUTB(np, NR_SXFER, tp->sval);
    OUTB(np, NR_SCNTL3, tp->wval);
    np->tcb_code[target].sval = tp->sval;
    np->tcb_code[target].wval = tp->wval;
    for (ncr_ccb* cp = np->ccb; cp; cp = cp->link_ccb)
        if (cp->magic == CCB_MAGIC && cp->cmd_ptr && cp->target == target)
            cp->select = u32(tp->wval) << 24 | u32(target) << 16 | u32(tp->sval) << 8;
}
