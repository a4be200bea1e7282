// ncr53c770: the interrupt service and its sub-handlers (selection time-out, parity, phase
// mismatch, SCRIPTS interrupts, automatic sense and queue-full requeueing).
#include "ncr53c770.h"
#include <tavek/kernel.h>
#include <tavek/string.h>

namespace {

// The chip goes on from the address DSP already holds, normally the instruction after the one that
// stopped it. jump_to sends it elsewhere by loading a new DSP.
void restart_script(ncr_ncb* np) { OUTONB(np, NR_DCNTL, 0x05); }
void jump_to(ncr_ncb* np, u32 bus) { OUTL(np, NR_DSP, bus); }

// A target that breaks the protocol gets a bus reset; the host goes on.
void nexus_fault(ncr_ncb* np, const char* what) {
    printk("<3>%s: assertion \"%s\" failed, resetting the bus\n", np->inst_name, what);
    ncr_bus_reset_request(np);
}

// The instruction at bus address a in one of the two areas, or null.
u32* script_word(ncr_ncb* np, u32 a) {
    // Instructions are stored as 32-bit words, so p_script + 24 gives word 6. Callers pass dsp -
    // 8, which can lie outside both areas (and wraps for a tiny dsp), so they must test for null.
    if (a >= np->p_script && a < np->p_script + ncs::script_bytes) return np->script0 + (a - np->p_script) / 4;
    if (a >= np->p_scripth && a < np->p_scripth + ncs::scripth_bytes) return np->scripth0 + (a - np->p_scripth) / 4;
    return nullptr;
}

} // namespace

// Only reads and prints. The service calls it before clearing the FIFOs, so the registers still
// show the moment of the fault. dstat and sist come in as arguments because reading them from the
// chip clears them.
void ncr_report_chip_error(ncr_ncb* np, u8 dstat, u16 sist) {
    u32 dsp = INL(np, NR_DSP), dbc = INL(np, NR_DBC);
    const char* area = "mem";
    u32 off = dsp;
    // DSP has already moved past the instruction being executed, so the base itself is excluded
    // and the end included: base + 8 means the first instruction was running. The printed offset
    // is therefore that of the next instruction, and the command is fetched from dsp - 8.
    if (dsp > np->p_script && dsp <= np->p_script + ncs::script_bytes) area = "script", off = dsp - np->p_script;
    else if (dsp > np->p_scripth && dsp <= np->p_scripth + ncs::scripth_bytes) area = "scripth", off = dsp - np->p_scripth;
    printk("%s:%d: ERROR (%x:%x) (%x-%x-%x) (%x/%x) @ (%s %x:%08x).\n", np->inst_name, INB(np, NR_SDID) & 0x0f, dstat, sist,
           INB(np, NR_SOCL), INB(np, NR_SBCL), INB(np, NR_SBDL), INB(np, NR_SXFER), INB(np, NR_SCNTL3), area, off, dbc);
    if (u32* w = script_word(np, dsp - 8)) printk("%s: script cmd = %08x\n", np->inst_name, *w);
    if ((dstat & 0x71) || (sist & 0x0100)) {
        printk("%s: regdump:", np->inst_name);
        for (unsigned i = 0; i < 16; i++) printk(" %02x", INB(np, i));
        printk(".\n");
    }
}

// DSA still names the CCB whose selection got no answer. The status is set before ncr_ccb_finish,
// which ends the command with it. The script is restarted even when no valid CCB is found, or the
// chip would stay stopped.
void ncr_select_timeout_intr(ncr_ncb* np) {
    ncr_ccb* cp = ncr_ccb_from_dsa(np, INL(np, NR_DSA));
    if (cp && cp->magic == CCB_MAGIC) {
        cp->status[2] = HS_SEL_TIMEOUT;
        ncr_ccb_finish(np, cp);
    }
    jump_to(np, ncr_scripth_bus(np, ncs::entry::sto_restart));
}

// Returns 1 when the chip was set up again, so the caller must stop there, and 0 when the mode is
// the known one and the other conditions still need handling.
int ncr_bus_mode_intr(ncr_ncb* np) {
    u8 mode = INB(np, NR_STEST4) & 0xc0;
    if (mode == np->scsi_mode) return 0;
    printk("%s: SCSI bus mode change from %x to %x.\n", np->inst_name, np->scsi_mode, mode);
    np->scsi_mode = mode;
    np->settle_time = jiffies + 100;
    ncr_chip_init(np, 0, np->verbose ? "scsi mode change" : nullptr, HS_RESET);
    return 1;
}

// Returns 1 when a recovery jump or a bus reset has been issued. It returns 0 when the SCNTL1 bit
// tested below is clear; the service then goes on to its later tests, the last of which restarts
// the script.
int ncr_parity_intr(ncr_ncb* np) {
    u8 hsts = INB(np, NR_SCRATCHA1);
    u32 dbc = INL(np, NR_DBC);
    u8 sstat1 = INB(np, NR_SSTAT1);
    printk("%s: SCSI parity error detected: SCR1=%d DBC=%x SSTAT1=%x\n", np->inst_name, hsts, dbc, sstat1);
    if (!(INB(np, NR_SCNTL1) & 0x10)) return 0;
    if (hsts & 0x40) {
        ncr_bus_reset_request(np);
        return 1;
    }
    // The top byte of DBC is the opcode of the current instruction. With its two high bits clear
    // it is a block move, and its low three bits are the phase: 0x01000200 gives 1, so message
    // 0x05 and parity_data_in, while 0x07000001 gives 7 and message 0x09. Other instructions give
    // 0xff, which takes 0x05 and parity_other.
    u8 phase = (dbc & 0xc0000000) ? 0xff : u8((dbc >> 24) & 7);
    OUTB(np, NR_STEST3, 0x82);
    OUTONB(np, NR_CTEST3, 0x04);
    np->msgout[0] = phase == 7 ? 0x09 : 0x05;
    jump_to(np, ncr_scripth_bus(np, phase == 1 ? ncs::entry::parity_data_in : ncs::entry::parity_other));
    return 1;
}

// The target left a phase before the move was done. The handler works out how many bytes remain,
// finds the CCB and the interrupted move, and then either builds a move for the rest (data phases)
// or chooses where the script goes on. Where the pieces do not fit together it asks for a bus
// reset, as going on with a wrong count or address would damage data.
void ncr_phase_mismatch_intr(ncr_ncb* np) {
    u32 dsp = INL(np, NR_DSP), dbc = INL(np, NR_DBC);
    u8 sbcl = INB(np, NR_SBCL);
    u8 dcmd = u8(dbc >> 24);
    u32 rest = dbc & 0xffffff;
    // Going out to the target, DBC counts bytes fetched from memory, not bytes sent. Those still
    // inside the chip never reached the target and must be added back to the rest, or they would
    // be lost. The FIFOs may be cleared only after this count.
    if (!(dcmd & 1)) {
        u32 delta;
        if (INB(np, NR_CTEST5) & 0x20) delta = ((u32(INB(np, NR_CTEST5) & 3) << 8 | INB(np, NR_DFIFO)) - rest) & 0x3ff;
        else delta = (INB(np, NR_DFIFO) - rest) & 0x7f;
        u8 ss0 = INB(np, NR_SSTAT0);
        if (ss0 & 0x20) delta++;
        if (ss0 & 0x40) delta++;
        // Each output latch that is still full holds one more unsent byte; a wide transfer has a
        // second pair, reported in SSTAT2.
        if (INB(np, NR_SCNTL3) & 0x08) {
            u8 ss2 = INB(np, NR_SSTAT2);
            if (ss2 & 0x20) delta++;
            if (ss2 & 0x40) delta++;
        }
        rest += delta;
    }
    OUTB(np, NR_STEST3, 0x82);
    OUTONB(np, NR_CTEST3, 0x04);
    u32 dsa = INL(np, NR_DSA);
    ncr_ccb* cp = nullptr;
    // For a data phase the CCB must also be the one in np->cp, because its patch area is rewritten
    // below. In the other phases DSA alone decides.
    if (dcmd & 0x06) cp = ncr_ccb_from_dsa(np, dsa);
    else if (np->cp == dsa) cp = ncr_ccb_from_dsa(np, dsa);
    if (!cp) {
        printk("%s: SCSI phase error fixup: CCB already dequeued (0x%08lx)\n", np->inst_name, static_cast<unsigned long>(dsa));
        ncr_bus_reset_request(np);
        return;
    }
    u32 insn0, insn1, nxtdsp;
    u32 patch1 = cp->p_ccb + ncs::CCB_patch, patch2 = patch1 + 16;
    // The move lies either in a script area, where the next instruction simply follows it, or in
    // one of the CCB's own patch areas left by an earlier mismatch. There word 3, the target of
    // the JUMP, tells where to go on.
    if (u32* w = script_word(np, dsp - 8)) {
        insn0 = w[0], insn1 = w[1], nxtdsp = dsp;
    } else if (dsp == patch1 + 8 || dsp == patch2 + 8) {
        const u32* p = dsp == patch1 + 8 ? &cp->patch[0] : &cp->patch[4];
        insn0 = p[0], insn1 = p[1], nxtdsp = p[3];
    } else {
        printk("%s: SCSI phase error fixup: CCB address mismatch (0x%08lx != 0x%08lx)\n", np->inst_name,
               static_cast<unsigned long>(cp->p_ccb), static_cast<unsigned long>(dsa));
        ncr_bus_reset_request(np);
        return;
    }
    u32 oadr, olen;
    // A table-indirect move holds an offset from the start of the CCB instead of an address. The
    // eight-byte entry must lie wholly inside the shared part before it is read.
    if (insn0 & 0x10000000) {
        u32 off = insn1 & 0xffffff;
        if (off + 8 > ncs::CCB_shared_size) {
            ncr_bus_reset_request(np);
            return;
        }
        const auto* tbl = reinterpret_cast<const ncr_tblmove*>(reinterpret_cast<const u8*>(cp) + off);
        olen = tbl->size & 0xffffff, oadr = tbl->addr;
    } else {
        olen = insn0 & 0xffffff, oadr = insn1;
    }
    // The opcode the chip reports must match the one found in memory; otherwise the address and
    // length just read belong to some other instruction.
    if (dcmd != (insn0 >> 24)) {
        printk("internal error: cmd=%02x != %02x=(vdsp[0] >> 24)\n", dcmd, insn0 >> 24);
        ncr_bus_reset_request(np);
        return;
    }
    if (cp->p_ccb != np->cp)
        printk("%s: SCSI phase error fixup: CCB address mismatch (0x%08lx != 0x%08lx)\n", np->inst_name,
               static_cast<unsigned long>(cp->p_ccb), static_cast<unsigned long>(np->cp));
    // More left than the move had would put the new start address before the buffer.
    if (rest > olen) {
        ncr_bus_reset_request(np);
        return;
    }
    if (!(dcmd & 0x06)) {
        // A data phase: a move of the rest and a JUMP on, in the patch area the saved
        // pointer does not name.
        bool use2 = cp->savep == patch1;
        u32* p = use2 ? &cp->patch[4] : &cp->patch[0];
        // A move of 512 bytes at 0x10000 with 100 left becomes a move of 100 bytes at 0x1019c in
        // the same phase. If this one is interrupted too, the lookup above finds it here and keeps
        // its continuation address.
        p[0] = 0x08000000 | (insn0 & 0x07000000) | rest;
        p[1] = oadr + olen - rest;
        p[2] = 0x80080000;
        p[3] = nxtdsp;
        // The four words must be visible in memory before the chip is pointed at them.
        ncr_mb();
        OUTL(np, NR_TEMP, use2 ? patch2 : patch1);
        jump_to(np, ncr_script_bus(np, ncs::entry::dispatch));
        return;
    }
    u8 phase = u8((insn0 >> 24) & 7);
    printk("<6>%s-<%d,%d>: phase change %x-%x %d@%08x resid=%d.\n", np->inst_name, cp->target, cp->lun, phase, sbcl & 7,
           int(olen), oadr, int(rest));
    // Nothing is rebuilt for a command cut short; the script just dispatches on the phase the
    // target has now.
    if (phase == 2) {
        jump_to(np, ncr_script_bus(np, ncs::entry::dispatch));
        return;
    }
    if (phase == 6) {
        np->scratch = dsp;
        u32 at = dsp - 8;
        if (at == ncr_script_bus(np, ncs::entry::send_identify)) {
            // No longer HS_NEGOTIATE, so a later transfer message from the target is handled as
            // its own request and not as the answer to ours.
            OUTB(np, NR_SCRATCHA1, HS_BUSY);
            jump_to(np, ncr_scripth_bus(np, ncs::entry::nego_bad_phase));
            return;
        }
        // Both extended-message sends lie before msg_out_abort; the synchronous one comes first.
        static_assert(ncs::entry::send_sync_req < ncs::entry::send_wide_req && ncs::entry::send_wide_req < ncs::entry::msg_out_abort);
        if (at >= ncr_scripth_bus(np, ncs::entry::send_sync_req) && at < ncr_scripth_bus(np, ncs::entry::msg_out_abort)) {
            jump_to(np, ncr_scripth_bus(np, ncs::entry::msg_out_abort));
            return;
        }
    }
    ncr_bus_reset_request(np);
}

// Handles the connected CCB when its command ended with status s. A check condition reuses the
// same CCB to fetch the sense data; the remaining statuses are treated as a refusal, after which
// the CCB is parked for another try or ended with HS_FAIL.
void ncr_ccb_redo(ncr_ncb* np, ncr_ccb* cp, u8 s) {
    ncr_lcb* lp = ncr_lun_of(np, cp);
    int busy_ahead = 0, disconnected = 0;
    if (lp) {
        bool behind = false;
        for (ncr_qlink* q = lp->busy_ccbq.next; q != &lp->busy_ccbq; q = q->next) {
            ncr_ccb* b = ncr_q_ccb(q);
            if (b == cp) { behind = true; continue; }
            if (b->status[2] == HS_DISCONNECT) disconnected++;
            else if (!behind) busy_ahead++;
            else if (b->status[2] == HS_BUSY || b->status[2] == HS_NEGOTIATE) b->start[4] = ncr_script_bus(np, ncs::entry::select);
        }
        lp->held_ccb = cp;
    }
    (void)busy_ahead;
    if (s == S_CHECK_COND || s == S_TERMINATED) {
        // The REQUEST SENSE itself failed: the program goes on and completes the CCB
        // with the status it first saved.
        if (cp->auto_sense) {
            restart_script(np);
            return;
        }
        // Only an IDENTIFY is sent, so the command goes out untagged, and without the disconnect
        // privilege bit: LUN 3 gives 0x83.
        cp->scsi_smsg[0] = u8(0x80 | cp->lun);
        cp->smsg.addr = vtobus(cp->scsi_smsg);
        cp->smsg.size = 1;
        static const u8 sense_cdb[6] = {0x03, 0, 0, 0, 64, 0};
        memcpy(cp->cdb_buf, sense_cdb, 6);
        // The LUN also goes into the top three bits of byte 1: LUN 3 gives 0x60.
        cp->cdb_buf[1] = u8(cp->lun << 5);
        cp->cmd.addr = vtobus(cp->cdb_buf);
        cp->cmd.size = 6;
        memset(cp->sense_buf, 0, sizeof cp->sense_buf);
        cp->sense.addr = vtobus(cp->sense_buf);
        cp->sense.size = sizeof cp->sense_buf;
        cp->savep = cp->lastp = ncr_scripth_bus(np, ncs::entry::sense_in);
        cp->goalp = ncr_scripth_bus(np, ncs::entry::sense_in_end);
        cp->status[2] = HS_BUSY;
        cp->status[3] = S_ILLEGAL;
        cp->status[0] = cp->status[1] = 0;
        // Keeps the first status, since status[3] has just been overwritten. Being nonzero, it
        // also marks the CCB, so that a failure of the sense command takes the early exit above
        // instead of asking for sense again.
        cp->auto_sense = s;
        cp->start[4] = (np->target[cp->target].quirks & 2) ? ncr_scripth_bus(np, ncs::entry::select_no_atn)
                                                            : ncr_script_bus(np, ncs::entry::select);
        // The counters drop only if this CCB was counted as queued, and stop at zero. The LUN's
        // count is raised again once the CCB is back in the start queue.
        if (cp->queued && np->queuedccbs) np->queuedccbs--;
        if (lp && cp->queued && lp->queuedccbs) lp->queuedccbs--;
        ncr_start_queue_put(np, cp);
        if (lp) lp->queuedccbs++;
        jump_to(np, ncr_script_bus(np, ncs::entry::start));
        return;
    }
    if (np->verbose) printk("QUEUE FULL! %d busy, %d disconnected CCBs\n", lp ? lp->busyccbs : 1, disconnected);
    // The number of commands the target really holds becomes the new tag limit, but not less than
    // 2: with 16 allowed, 9 disconnected gives 9, and 1 disconnected gives 2. Clearing num_good
    // drops the count of good completions.
    if (lp && disconnected < lp->numtags) {
        lp->num_good = 0;
        lp->numtags = u8(disconnected > 2 ? disconnected : 2);
        ncr_lun_tags_update(np, cp->target, cp->lun);
    }
    cp->savep = cp->lastp;
    // Its message still carries the negotiation: sent again, the target's answer must be taken
    // as the answer, not as a request of its own (each side would answer the other for good).
    cp->status[2] = cp->nego ? HS_NEGOTIATE : HS_BUSY;
    cp->status[3] = S_ILLEGAL;
    cp->start[4] = ncr_script_bus(np, ncs::entry::select);
    if (cp->queued && np->queuedccbs) np->queuedccbs--;
    if (lp && cp->queued && lp->queuedccbs) lp->queuedccbs--;
    cp->queued = 0;
    // Sent again at once, a target that keeps refusing would hold the bus for good: the
    // CCB waits for room, and with nothing outstanding that could make some it gives up.
    if (!disconnected && ++cp->requeue_tries >= MAX_REQUEUE_TRIES) {
        printk("<6>%s-<%d,%d>: %s with nothing outstanding, given up after %d tries.\n", np->inst_name, cp->target, cp->lun,
               s == S_BUSY ? "BUSY" : "QUEUE FULL", MAX_REQUEUE_TRIES);
        cp->status[2] = HS_FAIL;
        cp->status[3] = s;
        ncr_ccb_finish(np, cp);
    } else {
        // The try counter moves only when nothing is disconnected, so a target that is still
        // working off other commands may refuse any number of times without the CCB being failed.
        cp->parked = 1;
        // Nothing outstanding will complete and make room: the timer sends it again.
        if (!disconnected && !np->release_stage) mod_timer(&np->timer, jiffies + REQUEUE_DELAY);
    }
    jump_to(np, ncr_script_bus(np, ncs::entry::reselect));
}

// The code is the argument of the script's INT instruction. Cases that break resume the script at
// the next instruction; cases that return have already loaded a new DSP or asked for a bus reset.
void ncr_script_intr(ncr_ncb* np) {
    u32 code = INL(np, NR_DSPS);
    int target = INB(np, NR_SDID) & 0x0f;
    ncr_tcb* tp = &np->target[target];
    u32 dsa = INL(np, NR_DSA);
    ncr_ccb* cp = ncr_ccb_from_dsa(np, dsa);
    switch (code) {
    case 1:
        if (cp && cp->p_ccb == np->cp) {
            ncr_ccb_redo(np, cp, INB(np, NR_SCRATCHA0));
            return;
        }
        break;
    case 11:
    case 12:
        // With a LUN 0 known for this target, the script goes on at that LUN's stored jump
        // address. Without one, the case falls through and is only reported.
        if (tp->lp[0]) {
            jump_to(np, tp->lp[0]->jump_ccb_0);
            return;
        }
        [[fallthrough]];
    case 13: case 14: case 15: case 16:
        printk("%s:%d: SIR %d, incorrect nexus identification on reselection\n", np->inst_name, target, int(code));
        break;
    case 17: printk("%s:%d: SIR %d, CCB done queue overflow\n", np->inst_name, target, int(code)); break;
    case 3: case 4: case 5: case 6: case 7: case 8: case 9: {
        if (!cp || cp->p_ccb != np->cp) {
            nexus_fault(np, "cp && cp == np->header.cp");
            return;
        }
        // From here the target comes from the verified CCB, not from SDID.
        target = cp->target;
        tp = &np->target[target];
        if (code == 3) {
            u8 per = np->msgin[3], ofs = np->msgin[4];
            bool changed = false;
            if (ofs) tp->inq_byte7 |= 0x10;
            if (!ofs) per = 255;
            // A smaller period factor is faster, so raising it to a limit slows the transfer. Each
            // cut sets changed, which decides below between accepting and rejecting the target's
            // answer.
            if (per < np->minsync) per = np->minsync, changed = true;
            if (per < tp->minsync) per = tp->minsync, changed = true;
            if (ofs > tp->maxoffs) ofs = tp->maxoffs, changed = true;
            u8 fak = 7, scntl3 = np->rv_scntl3;
            if (ofs) {
                ncr_sync_factor_compute(np, per, &fak, &scntl3);
                if (fak > 7) ofs = 0, changed = true;
            }
            if (!ofs) fak = 7, per = 0, tp->minsync = 0;
            // HS_NEGOTIATE means the message answers ours. An answer beyond our limits cannot be
            // altered, so the target is set to asynchronous and the message rejected. Otherwise it
            // is the target's own request and gets a reply with the reduced values: offset 15
            // against a limit of 8 is rejected as an answer, but answered with 8 as a request.
            if (INB(np, NR_SCRATCHA1) == HS_NEGOTIATE) {
                OUTB(np, NR_SCRATCHA1, HS_BUSY);
                if (cp->nego == NS_SYNC) {
                    if (changed) {
                        ncr_sync_record(np, cp, 0, 0xe0);
                        jump_to(np, ncr_scripth_bus(np, ncs::entry::msg_reject));
                    } else {
                        ncr_sync_record(np, cp, scntl3, u8((fak << 5) | ofs));
                        jump_to(np, ncr_script_bus(np, ncs::entry::clear_ack));
                    }
                    return;
                }
                if (cp->nego == NS_WIDE) ncr_width_record(np, cp, 0, 0);
            }
            ncr_sync_record(np, cp, scntl3, ofs ? u8((fak << 5) | ofs) : 0);
            u8 m[5] = {0x01, 3, 0x01, per, ofs};
            memcpy(np->msgout, m, 5);
            cp->nego_status = NS_SYNC;
            if (!ofs) {
                jump_to(np, ncr_scripth_bus(np, ncs::entry::msg_reject));
                return;
            }
            np->msgin[0] = 0x08;
            break;
        }
        if (code == 4) {
            u8 w = np->msgin[3];
            u8 answer = w < tp->usrwide ? w : tp->usrwide;
            if (INB(np, NR_SCRATCHA1) == HS_NEGOTIATE) {
                OUTB(np, NR_SCRATCHA1, HS_BUSY);
                if (cp->nego == NS_SYNC) ncr_sync_record(np, cp, 0, 0xe0);
                if (cp->nego == NS_WIDE) {
                    // As with the period, a width above the limit is refused in an answer, while
                    // in a request it is lowered to the limit and sent back.
                    if (w > tp->usrwide) {
                        ncr_width_record(np, cp, 0, 1);
                        jump_to(np, ncr_scripth_bus(np, ncs::entry::msg_reject));
                    } else {
                        ncr_width_record(np, cp, w, 1);
                        jump_to(np, ncr_script_bus(np, ncs::entry::clear_ack));
                    }
                    return;
                }
            }
            ncr_width_record(np, cp, answer, 1);
            u8 m[4] = {0x01, 2, 0x03, answer};
            memcpy(np->msgout, m, 4);
            cp->nego_status = NS_WIDE;
            np->msgin[0] = 0x08;
            break;
        }
        if (code == 5 || code == 6) {
            if (code == 5) OUTB(np, NR_SCRATCHA1, HS_BUSY);
            // A cut-short answer to the target's own request undoes what its request set too.
            u8 nego = code == 6 && !cp->nego ? u8(cp->nego_status) : cp->nego;
            if (nego == NS_SYNC) ncr_sync_record(np, cp, 0, 0xe0);
            else if (nego == NS_WIDE) ncr_width_record(np, cp, 0, 0);
            np->msgin[0] = 0x08;
            np->msgout[0] = 0x08;
            cp->nego_status = 0;
            break;
        }
        if (code == 7) {
            printk("<6>%s-<%d,%d>: M_REJECT received (%x:%x).\n", np->inst_name, cp->target, cp->lun, np->msgin[0],
                   np->msgout[0]);
            break;
        }
        if (code == 8) {
            printk("<6>%s-<%d,%d>: M_REJECT sent for %x", np->inst_name, cp->target, cp->lun, np->msgin[0]);
            // An extended message prints its length byte and at most six more: length 3 prints
            // bytes 1 to 4. Codes 0x20 to 0x2f have one argument byte. The bound keeps the index
            // below 8.
            int n = np->msgin[0] == 0x01 ? 1 + (np->msgin[1] < 6 ? np->msgin[1] : 6) : (np->msgin[0] >= 0x20 && np->msgin[0] <= 0x2f) ? 1 : 0;
            for (int i = 1; i <= n && i < 8; i++) printk("-%x", np->msgin[i]);
            printk(".\n");
            break;
        }
        printk("<6>%s-<%d,%d>: M_IGN_RESIDUE received, but not yet implemented.\n", np->inst_name, cp->target, cp->lun);
        break;
    }
    default: break;
    }
    restart_script(np);
}

// Finished commands are drained first, then fatal conditions are handled, and last the ordinary
// script stops. The order matters because several conditions can be pending at once and most
// branches return after the first.
void ncr_interrupt_service(ncr_ncb* np) {
    u8 istat = INB(np, NR_ISTAT);
    if (istat & ISTAT_INTF) {
        // The flag is cleared before the drain, so a command completing meanwhile raises it again
        // and is not missed. SIGP is written back to keep a pending signal to the script.
        OUTB(np, NR_ISTAT, u8((istat & ISTAT_SIGP) | ISTAT_INTF));
        istat = INB(np, NR_ISTAT);
        ncr_done_queue_drain(np);
    }
    if (!(istat & (ISTAT_SIP | ISTAT_DIP))) return;
    if (istat & ISTAT_ABRT) OUTB(np, NR_ISTAT, ISTAT_ABRT);
    u16 sist = 0;
    u8 dstat = 0;
    // Reading these registers clears the conditions, so they are read once and everything below
    // works on the copies.
    if (istat & ISTAT_SIP) sist = INW(np, NR_SIST);
    if (istat & ISTAT_DIP) dstat = INB(np, NR_DSTAT);
    if ((sist & 0x070e) || (dstat & 0x71)) {
        if (sist & 0x0002) {
            ncr_chip_init(np, 1, np->verbose ? "scsi reset" : nullptr, HS_RESET);
            return;
        }
        if ((sist & 0x0400) && !(dstat & 0x70)) {
            OUTONB(np, NR_CTEST3, 0x04);
            ncr_select_timeout_intr(np);
            return;
        }
        // Limits the register snapshot to one per 1000 jiffies, so a burst of errors does not
        // overwrite the first. The signed difference stays right when jiffies wraps.
        if (long(jiffies - np->regtime) >= 0) {
            np->regtime = jiffies + 1000;
            for (unsigned i = 0; i < sizeof np->regdump; i++) np->regdump[i] = INB(np, i);
            np->regdump_dstat = dstat;
            np->regdump_sist = sist;
        }
        ncr_report_chip_error(np, dstat, sist);
        printk("%s: have to clear fifos.\n", np->inst_name);
        OUTB(np, NR_STEST3, 0x82);
        OUTONB(np, NR_CTEST3, 0x04);
        if (!(sist & 0x0008) && !(dstat & 0x71)) {
            if (sist & 0x0100) {
                printk("%s: handshake timeout\n", np->inst_name);
                ncr_bus_reset_request(np);
                return;
            }
            if (sist & 0x0004) {
                printk("%s: unexpected disconnect\n", np->inst_name);
                // Left while its reselection was being refused: no CCB is connected, and the
                // one DSA still names (the last selected, maybe disconnected) must not be ended.
                static_assert(ncs::entry::resel_bad_lun < ncs::entry::resel_not_found &&
                              ncs::entry::resel_not_found < ncs::entry::resel_no_ccb &&
                              ncs::entry::resel_no_ccb < ncs::entry::resel_no_tagged_ccb &&
                              ncs::entry::resel_no_tagged_ccb < ncs::entry::parity_data_in);
                u32 dsp = INL(np, NR_DSP);
                // Likewise while the tag of a reselection is read: DSA is not yet the CCB's.
                static_assert(ncs::entry::resel_tagged < ncs::entry::resel_untagged);
                // DSP names the next instruction, so a stop in the first instruction at a label
                // shows as label + 8: inside the range, while the label itself is not.
                if ((dsp > ncr_scripth_bus(np, ncs::entry::resel_bad_lun) && dsp <= ncr_scripth_bus(np, ncs::entry::parity_data_in)) ||
                    (dsp > ncr_script_bus(np, ncs::entry::resel_tagged) && dsp <= ncr_script_bus(np, ncs::entry::resel_untagged))) {
                    jump_to(np, ncr_script_bus(np, ncs::entry::start));
                    return;
                }
                OUTB(np, NR_SCRATCHA1, HS_UNEXPECTED);
                jump_to(np, ncr_script_bus(np, ncs::entry::cleanup));
                return;
            }
            printk("%s: unknown interrupt\n", np->inst_name);
            return;
        }
        ncr_bus_reset_request(np);
        return;
    }
    // Both helpers return 0 when they took no action. Control then falls through, and if nothing
    // else is pending the 0x1001 test at the end restarts the script.
    if ((sist & 0x1000) && ncr_bus_mode_intr(np)) return;
    if ((sist & 0x0001) && ncr_parity_intr(np)) return;
    if (sist & 0x0080) {
        ncr_phase_mismatch_intr(np);
        return;
    }
    if (dstat & 0x04) {
        ncr_script_intr(np);
        return;
    }
    if ((dstat & 0x08) || (sist & 0x1001)) {
        restart_script(np);
        return;
    }
    printk("%s: unknown interrupt(s) ignored, ISTAT=%x DSTAT=%x SIST=%x\n", np->inst_name, istat, dstat, sist);
}
