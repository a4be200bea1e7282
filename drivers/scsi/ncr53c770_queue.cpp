// ncr53c770: queuecommand, a Scsi_Cmnd turned into a CCB, per-LUN queues and tags, the done
// queue, completion into the result word, the waiting list and the periodic timer.
#include "ncr53c770.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/system.h>

namespace {

// Takes commands from queuecommand to host_done. A command gets a CCB, which is filled with
// messages, data table and script addresses and passes through the LUN's wait and busy queues to
// the start queue; while the bus settles or no CCB is free, it sits on waiting_list instead. The
// done ring brings CCBs back to ncr_ccb_finish, which sets the result, frees the CCB and starts
// further work. Finished commands collect on done_list, and host_done runs once irq_save_guard is
// released. Both lists share the link in host_private, so a command can be on one at a time.
Scsi_Cmnd*& link_of(Scsi_Cmnd* cmd) { return reinterpret_cast<Scsi_Cmnd*&>(cmd->host_private); }

// A CCB that is reserved but not yet filled has magic 1, so the test for CCB_MAGIC passes over it.
ncr_ccb* ccb_of_cmd(ncr_ncb* np, Scsi_Cmnd* cmd) {
    for (ncr_ccb* cp = np->ccb; cp; cp = cp->link_ccb)
        if (cp->magic == CCB_MAGIC && cp->cmd_ptr == cmd) return cp;
    return nullptr;
}

} // namespace

ncr_lcb* ncr_lun_of(ncr_ncb* np, const ncr_ccb* cp) {
    return cp->target < MAX_TARGET && cp->lun < MAX_LUN ? np->target[cp->target].lp[cp->lun] : nullptr;
}

ncr_ccb* ncr_ccb_from_dsa(ncr_ncb* np, u32 dsa) {
    for (ncr_ccb* cp = np->ccb; cp; cp = cp->link_ccb)
        if (cp->p_ccb == dsa) return cp;
    return nullptr;
}

void ncr_done_list_put(ncr_ncb* np, Scsi_Cmnd* cmd) {
    link_of(cmd) = np->done_list;
    np->done_list = cmd;
}

void ncr_done_list_run(Scsi_Cmnd* list) {
    while (list) {
        // The link is read and cleared before host_done, which may queue the same command again
        // and reuse the field.
        Scsi_Cmnd* next = link_of(list);
        link_of(list) = nullptr;
        if (list->host_done) list->host_done(list);
        list = next;
    }
}

extern "C" int ncr53c770_queuecommand(Scsi_Cmnd* cmd, scsi_done_fn done) {
    ncr_ncb* np = ncr_host_ncb(cmd->host);
    // Cleared first because a refused command goes to ncr_data_unmap, which reads the flag even
    // when nothing was mapped.
    cmd->scratch.data_in_flag = 0;
    cmd->host_done = done;
    link_of(cmd) = nullptr;
    int sts;
    {
        irq_save_guard guard;
        sts = ncr_command_start(np, cmd);
    }
    if (sts) {
        cmd->result = u32(sts) << 16;
        ncr_data_unmap(np->device, cmd);
        done(cmd);
    }
    return sts;
}

// Where a command of n segments enters the data chain: n entries before its end, which
// lies in SCRIPTH for more than the 80 entries of SCRIPT's part.
void ncr_data_pointers(ncr_ncb* np, bool in, int segments, u32* goal, u32* last) {
    *goal = ncr_script_bus(np, in ? ncs::entry::data_in_end : ncs::entry::data_out_end);
    // An entry takes 16 bytes, so 3 segments start 48 bytes before goal. Of 100 segments, 20 do
    // not fit in SCRIPT, and the start lies 320 bytes before the end label in SCRIPTH; goal is the
    // SCRIPT end in both cases.
    if (segments > int(ncs::DATA_IN_ENTRIES))
        *last = ncr_scripth_bus(np, in ? ncs::entry::hdata_in_end : ncs::entry::hdata_out_end) -
                16 * u32(segments - ncs::DATA_IN_ENTRIES);
    else
        *last = *goal - 16 * u32(segments);
}

int ncr_command_start(ncr_ncb* np, Scsi_Cmnd* cmd) {
    int target = int(cmd->target), lun = int(cmd->lun);
    if (target == np->myaddr || target >= MAX_TARGET || lun >= MAX_LUN) return DID_BAD_TARGET;
    ncr_tcb* tp = &np->target[target];
    // Refuses one TEST UNIT READY or INQUIRY and drops the flag, so the next one gets through.
    if ((cmd->cmnd[0] == 0x00 || cmd->cmnd[0] == 0x12) && (tp->usrflag & UF_NOSCAN)) {
        tp->usrflag &= ~UF_NOSCAN;
        return DID_BAD_TARGET;
    }
    // Shortens the settle time to end at least 100 ticks before this command's timeout: with a
    // timeout of 300, at most 200 ticks of settling remain.
    if (np->settle_time && cmd->timeout_per_command >= 100) {
        unsigned long tlimit = jiffies + cmd->timeout_per_command - 100;
        if (long(np->settle_time - tlimit) > 0) np->settle_time = tlimit;
    }
    if (np->settle_time) {
        ncr_waiting_put(np, cmd);
        return 0;
    }
    ncr_ccb* cp = ncr_ccb_take(np, target, lun);
    // Lack of a CCB is not an error: the command is kept, and ncr_ccb_finish tries the waiting
    // list again when another one ends.
    if (!cp) {
        ncr_waiting_put(np, cmd);
        return 0;
    }
    ncr_lcb* lp = tp->lp[lun];
    u8 idmsg = u8(0x80 | lun);
    // Bit 0x40 lets the target disconnect. The fallback np->ccb has no tag and so does not get it.
    if (cp->tag != NO_TAG || (cp != np->ccb && np->disc && !(tp->usrflag & UF_NODISC))) idmsg |= 0x40;
    u8* msgptr = cp->scsi_smsg;
    int msglen = 0;
    msgptr[msglen++] = idmsg;
    if (cp->tag != NO_TAG && lp) {
        u8 order = np->order;
        // Keeps old commands from starving. At intervals of 300 ticks or more, tags_smap records
        // the tags in use, and a completing command clears its bit. A bit still set at the next
        // deadline belongs to a command that has waited that long, so this one goes out ordered
        // and cannot overtake it.
        if (long(jiffies - lp->tags_stime) >= 0) {
            if (lp->tags_smap) {
                order = 0x22;
                if (np->verbose > 2) printk("<6>%s-<%d,%d>: ordered tag forced.\n", np->inst_name, target, lun);
            }
            lp->tags_stime = jiffies + 300;
            lp->tags_smap = lp->tags_umap;
        }
        // With no order configured, reads go out as simple tags and the rest as ordered, so the
        // target may rearrange reads but not move them across a write.
        if (order == 0) order = (cmd->cmnd[0] == 0x08 || cmd->cmnd[0] == 0x28 || cmd->cmnd[0] == 0xa8) ? 0x20 : 0x22;
        msgptr[msglen++] = order;
        // Tags are odd on the bus: 0 is sent as 1 and 5 as 11. The same number indexes jump_ccb.
        msgptr[msglen++] = u8(cp->tag * 2 + 1);
    }
    int segments = 0;
    if (cmd->data_direction != SCSI_DATA_NONE) {
        segments = ncr_data_table_fill(np, cp, cmd);
        if (segments < 0) {
            // The CCB has not reached the start queue yet, so it can be given back directly.
            ncr_ccb_give_back(np, cp);
            return DID_ERROR;
        }
    }
    // Must come before ncr_nego_message_build, because status[2] is chosen from cp->nego further
    // down.
    cp->nego = 0;
    cp->nego_status = 0;
    // One CCB per target negotiates at a time. nego_cp marks it until ncr_ccb_finish clears the
    // mark, and without a LUN block nothing is negotiated.
    if ((!tp->widedone || !tp->period) && !tp->nego_cp && lp) {
        int n = ncr_nego_message_build(np, cp, msgptr + msglen);
        if (n) {
            msglen += n;
            tp->nego_cp = cp;
        }
    }
    u32 goalp, lastp;
    auto chain = [&](bool in, u32& goal, u32& last) { ncr_data_pointers(np, in, segments, &goal, &last); };
    switch (cmd->data_direction) {
    case SCSI_DATA_READ: chain(true, goalp, lastp); cp->savep = lastp; break;
    case SCSI_DATA_WRITE: chain(false, goalp, lastp); cp->savep = lastp; break;
    // Both chains are prepared, since the direction is not known in advance: the in pointers go to
    // goalp and lastp, the out pointers to goalp2 and lastp2, and the script starts at
    // data_unknown.
    case SCSI_DATA_UNKNOWN:
        chain(false, cp->goalp2, cp->lastp2);
        chain(true, goalp, lastp);
        cp->savep = ncr_scripth_bus(np, ncs::entry::data_unknown);
        break;
    default: goalp = lastp = ncr_script_bus(np, ncs::entry::no_data); cp->savep = lastp; break;
    }
    cp->goalp = goalp;
    cp->lastp = lastp;
    cp->start[4] = ncr_script_bus(np, ncs::entry::select);
    cp->restart[4] = ncr_script_bus(np, ncs::entry::resel_dsa);
    cp->select = u32(tp->wval) << 24 | u32(target) << 16 | u32(tp->sval) << 8;
    cp->smsg.addr = vtobus(cp->scsi_smsg);
    cp->smsg.size = u32(msglen);
    int cmd_len = cmd->cmd_len > 16 ? 16 : cmd->cmd_len;
    memcpy(cp->cdb_buf, cmd->cmnd, size_t(cmd_len));
    cp->cmd.addr = vtobus(cp->cdb_buf);
    cp->cmd.size = u32(cmd_len);
    cp->status_in.addr = vtobus(cp->status_byte);
    cp->status_in.size = 1;
    cp->status[0] = 0, cp->status[1] = 0;
    cp->status[2] = cp->nego ? HS_NEGOTIATE : HS_BUSY;
    // Stands for no status received; ncr_ccb_finish turns it into 0 in the low bits of a failed
    // command's result.
    cp->status[3] = S_ILLEGAL;
    cp->auto_sense = 0;
    cp->parked = 0;
    cp->requeue_tries = 0;
    // Together with cmd_ptr, this makes the CCB visible to the searches and to ncr_ccb_finish, so
    // it follows the setup and precedes the queueing.
    cp->magic = CCB_MAGIC;
    cp->cmd_ptr = cmd;
    if (lp) {
        ncr_q_remove(&cp->link_ccbq);
        ncr_q_append(&lp->wait_ccbq, &cp->link_ccbq);
        ncr_lun_start_waiting(np, lp, 2);
    } else {
        // Without a LUN block the CCB is np->ccb, which may not disconnect, so no reselection
        // entry has to be set for it.
        ncr_start_queue_put(np, cp);
    }
    return 0;
}

// Returns a reserved CCB, or null if the command must wait. np->ccb stands in for a LUN that has
// no control block or no CCB of its own; if it is in use too, the result is null.
ncr_ccb* ncr_ccb_take(ncr_ncb* np, int target, int lun) {
    ncr_tcb* tp = &np->target[target];
    ncr_lcb* lp = tp->lp[lun];
    ncr_ccb* cp = nullptr;
    u8 tag = NO_TAG;
    if (lp) {
        if (lp->usetags && lp->busyccbs >= lp->maxnxs) return nullptr;
        if (ncr_q_empty(&lp->free_ccbq)) ncr_ccb_create(np, target, lun);
        // Runs before this CCB is counted in busyccbs, because a switch between tagged and
        // untagged needs that count at zero.
        if (lp->queuedepth != lp->numtags) ncr_lun_tags_update(np, target, lun);
        if (!ncr_q_empty(&lp->free_ccbq)) {
            cp = ncr_q_ccb(lp->free_ccbq.next);
            if (cp->queued) {
                printk("<6>%s-<%d,%d>: ccb free list corrupted (@%p)\n", np->inst_name, target, lun, static_cast<void*>(cp));
                return nullptr;
            }
            ncr_q_remove(&cp->link_ccbq);
            ncr_q_append(&lp->wait_ccbq, &cp->link_ccbq);
            lp->busyccbs++;
            // Only a look at the next tag: ia_tag moves on below, once the CCB is known to be
            // free, so a failed take uses up no tag.
            if (lp->usetags) tag = lp->cb_tags[lp->ia_tag];
        } else if (lp->actccbs > 0) {
            return nullptr;
        }
    }
    if (!cp) cp = np->ccb;
    if (cp->magic) {
        if (cp != np->ccb && lp) {
            ncr_q_remove(&cp->link_ccbq);
            ncr_q_append(&lp->free_ccbq, &cp->link_ccbq);
            lp->busyccbs--;
        }
        return nullptr;
    }
    cp->magic = 1;
    if (lp && tag != NO_TAG) {
        // cb_tags is a ring: tags leave at ia_tag and return at if_tag in order of completion, so
        // the tag freed last is reused last.
        lp->ia_tag = u8((lp->ia_tag + 1) % MAX_TAGS);
        lp->tags_umap |= 1u << tag;
    }
    cp->tag = tag;
    cp->target = u8(target);
    cp->lun = u8(lun);
    return cp;
}

// Reverses ncr_ccb_take and may run just once for each take: a second call would put the tag into
// the ring twice and lower the counts again.
void ncr_ccb_give_back(ncr_ncb* np, ncr_ccb* cp) {
    ncr_lcb* lp = ncr_lun_of(np, cp);
    if (lp) {
        if (cp->tag == NO_TAG) {
            // A reselection that comes after this point is led to resel_no_ccb, not into a CCB
            // that may by then serve another command.
            lp->jump_ccb_0 = ncr_scripth_bus(np, ncs::entry::resel_no_ccb);
        } else {
            lp->cb_tags[lp->if_tag] = cp->tag;
            lp->if_tag = u8((lp->if_tag + 1) % MAX_TAGS);
            lp->tags_umap &= ~(1u << cp->tag);
            lp->tags_smap &= ~(1u << cp->tag);
            lp->jump_ccb[cp->tag * 2 + 1 < 64 ? cp->tag * 2 + 1 : 63] = ncr_scripth_bus(np, ncs::entry::resel_no_tagged_ccb);
        }
        if (cp != np->ccb) {
            ncr_q_remove(&cp->link_ccbq);
            ncr_q_append(&lp->free_ccbq, &cp->link_ccbq);
            if (lp->busyccbs) lp->busyccbs--;
            if (cp->queued && lp->queuedccbs) lp->queuedccbs--;
        }
    }
    if (cp->queued && np->queuedccbs) np->queuedccbs--;
    cp->status[2] = HS_IDLE;
    cp->magic = 0;
    cp->queued = 0;
    cp->parked = 0;
    cp->cmd_ptr = nullptr;
    // The script addresses stay valid in a free CCB: starting it leads to idle, and reselecting it
    // leads to abort.
    cp->start[4] = ncr_script_bus(np, ncs::entry::idle);
    cp->restart[4] = ncr_scripth_bus(np, ncs::entry::abort);
}

// Sends up to n waiting CCBs, oldest first, while the LUN is below queuedepth: with a depth of 8
// and 7 queued, n = 2 still sends one. A held CCB stops all sending for the LUN.
void ncr_lun_start_waiting(ncr_ncb* np, ncr_lcb* lp, int n) {
    if (lp->held_ccb) return;
    while (n-- > 0 && lp->queuedccbs < lp->queuedepth && !ncr_q_empty(&lp->wait_ccbq)) {
        ncr_ccb* cp = ncr_q_ccb(lp->wait_ccbq.next);
        ncr_q_remove(&cp->link_ccbq);
        ncr_q_append(&lp->busy_ccbq, &cp->link_ccbq);
        lp->queuedccbs++;
        // The reselection entry is set before the CCB is queued, because the target may disconnect
        // and come back as soon as the chip has sent the command.
        u32 restart = cp->p_ccb + ncs::CCB_restart;
        if (cp->tag == NO_TAG) lp->jump_ccb_0 = restart;
        else lp->jump_ccb[cp->tag * 2 + 1] = restart;
        ncr_start_queue_put(np, cp);
    }
}

// Returns the number of segments, 0 for a command without data, or -1 for a list longer than
// MAX_SCATTER, which is refused before anything is mapped.
int ncr_data_table_fill(ncr_ncb* np, ncr_ccb* cp, Scsi_Cmnd* cmd) {
    cp->data_len = 0;
    if (cmd->use_sg) {
        if (cmd->use_sg > MAX_SCATTER) return -1;
        int n = ncr_data_map_list(np->device, cmd);
        auto* sg = static_cast<scsi_sg*>(cmd->request_buffer);
        // The table is filled against its end because the script chain is also entered n entries
        // before its end: 3 segments start at data[MAX_SCATTER - 3].
        ncr_tblmove* data = &cp->data[MAX_SCATTER - n];
        for (int i = 0; i < n; i++) {
            data[i].addr = sg[i].dma_address;
            data[i].size = sg[i].length;
            cp->data_len += sg[i].length;
        }
        return n;
    }
    if (!cmd->request_bufflen) return 0;
    ncr_tblmove* data = &cp->data[MAX_SCATTER - 1];
    data->addr = ncr_data_map_single(np->device, cmd);
    data->size = cmd->request_bufflen;
    cp->data_len = cmd->request_bufflen;
    return 1;
}

void ncr_lun_tags_update(ncr_ncb* np, int target, int lun) {
    ncr_tcb* tp = &np->target[target];
    ncr_lcb* lp = tp->lp[lun];
    if (!lp || !lp->queuedepth) return;
    scsi_device* dev = nullptr;
    for (scsi_device* d = np->host ? np->host->devices : nullptr; d; d = d->next)
        if (int(d->id) == target && int(d->lun) == lun) dev = d;
    if (!dev || !dev->queue_depth) return;
    // The limits apply in this order, maxtags first and then numtags: with queue_depth 16, maxnxs
    // 64 and both counts at 32, both end at 16.
    if (lp->maxtags > dev->queue_depth) lp->maxtags = dev->queue_depth;
    if (lp->maxtags > lp->maxnxs) lp->maxtags = lp->maxnxs;
    if (lp->numtags > lp->maxtags) lp->numtags = lp->maxtags;
    // Bit 0x02 of inquiry byte 7 is the device's claim to support command queueing. Without it, or
    // with a single tag, the LUN runs untagged.
    u8 reqtags = (lp->inq_byte7 & 0x02) && lp->numtags > 1 ? lp->numtags : 1;
    if (reqtags > lp->maxtags) lp->maxtags = reqtags;
    bool wanttags = reqtags > 1;
    if (lp->usetags == wanttags) {
        if (wanttags) lp->queuedepth = reqtags;
        else lp->queuedepth = 1;
        return;
    }
    // Commands in flight must be reselected the way they were sent, so the switch waits until the
    // LUN has no busy CCB.
    if (lp->busyccbs) return;
    lp->queuedepth = reqtags;
    lp->usetags = wanttags;
    lp->jump_resel[1] = ncr_script_bus(np, wanttags ? ncs::entry::resel_tagged : ncs::entry::resel_untagged);
    // The script's jump source has to match the reselection routine set above: a table indexed by
    // tag, or the single untagged entry.
    lp->p_jump_ccb = wanttags ? vtobus(lp->jump_ccb) : vtobus(&lp->jump_ccb_0);
    if (np->verbose) {
        if (wanttags) printk("<6>%s-<%d,%d>: tagged command queue depth set to %d\n", np->inst_name, target, lun, reqtags);
        else printk("<6>%s-<%d,%d>: tagged command queueing disabled\n", np->inst_name, target, lun);
    }
}

void ncr_ccb_finish(ncr_ncb* np, ncr_ccb* cp) {
    if (!cp || cp->magic != CCB_MAGIC || !cp->cmd_ptr) return;
    Scsi_Cmnd* cmd = cp->cmd_ptr;
    // A second call for the same CCB now returns at the test above, so the command cannot be
    // completed twice.
    cp->cmd_ptr = nullptr;
    ncr_tcb* tp = &np->target[cp->target];
    ncr_lcb* lp = ncr_lun_of(np, cp);
    if (tp->nego_cp == cp) tp->nego_cp = nullptr;
    if (cp->auto_sense) cp->status[3] = cp->auto_sense;
    // The LUN's other busy CCBs stay where they are: the program never passes over a queued
    // CCB, so none of them needs starting again, and a disconnected one must not be.
    if (lp && lp->held_ccb == cp) lp->held_ccb = nullptr;
    if (cp->status[0] > 1) printk("<6>%s-<%d,%d>: %d parity error(s).\n", np->inst_name, cp->target, cp->lun, cp->status[0]);
    if (cp->status[1]) {
        switch (cp->status[1]) {
        case 1: printk("<6>%s-<%d,%d>: extraneous data discarded.\n", np->inst_name, cp->target, cp->lun); break;
        case 2: printk("<6>%s-<%d,%d>: illegal scsi phase (4/5).\n", np->inst_name, cp->target, cp->lun); break;
        default: printk("<6>%s-<%d,%d>: extended error %d.\n", np->inst_name, cp->target, cp->lun, cp->status[1]); break;
        }
        // An extended error overrides a normal completion, so the command falls to the default
        // case below and ends with DID_ERROR.
        if (cp->status[2] == HS_COMPLETE) cp->status[2] = HS_FAIL;
    }
    u8 hs = cp->status[2], ss = cp->status[3];
    if (hs == HS_COMPLETE && (ss == S_GOOD || ss == S_COND_MET)) {
        cmd->result = ss;
        if (!lp) lp = ncr_lcb_create(np, cp->target, cp->lun);
        // Either low bit of byte 1 asks for something other than standard inquiry data, which must
        // not be taken as the LUN's description. The resync comes before the processor reads the
        // buffer.
        if (cmd->cmnd[0] == 0x12 && !(cmd->cmnd[1] & 0x3) && cmd->request_bufflen > 6 && !cmd->use_sg) {
            ncr_data_resync(np->device, cmd);
            ncr_lcb_apply_inquiry(np, cp->target, cp->lun, static_cast<const u8*>(cmd->request_buffer));
        }
        tp->bytes += cp->data_len;
        tp->transfers++;
        // The depth climbs slowly: 1000 good commands add one tag, so going from 4 to 8 takes
        // 4000.
        if (lp && lp->usetags && lp->numtags < lp->maxtags && ++lp->num_good >= 1000) {
            lp->num_good = 0;
            lp->numtags++;
            ncr_lun_tags_update(np, cp->target, cp->lun);
        }
    } else if (hs == HS_COMPLETE && ss == S_CHECK_COND) {
        cmd->result = S_CHECK_COND;
        memcpy(cmd->sense_buffer, cp->sense_buf, sizeof cmd->sense_buffer);
    } else if (hs == HS_COMPLETE && ss == S_CONFLICT) {
        cmd->result = S_CONFLICT;
    } else if (hs == HS_COMPLETE && (ss == S_BUSY || ss == S_QUEUE_FULL)) {
        cmd->result = ss;
    } else {
        u32 hb;
        switch (hs) {
        case HS_SEL_TIMEOUT: case HS_TIMEOUT: hb = DID_TIME_OUT; break;
        case HS_RESET: hb = DID_RESET; break;
        case HS_ABORTED: hb = DID_ABORT; break;
        default:
            printk("<6>%s-<%d,%d>: COMMAND FAILED (%x %x) @%p.\n", np->inst_name, cp->target, cp->lun, hs, ss,
                   static_cast<void*>(cp));
            hb = DID_ERROR;
            break;
        }
        // The host code sits above bit 15 and the SCSI status below: a reset command without a
        // status gets DID_RESET << 16.
        cmd->result = hb << 16 | (ss == S_ILLEGAL ? 0 : ss & 0x7f);
    }
    if (tp->usrflag & UF_TRACE) {
        printk("<6>%s-<%d,%d>:  CMD:", np->inst_name, cp->target, cp->lun);
        for (int i = 0; i < cmd->cmd_len; i++) printk(" %x", cmd->cmnd[i]);
        if (hs == HS_COMPLETE) {
            if (ss == S_GOOD) printk("  GOOD");
            else if (ss == S_CHECK_COND) {
                printk("  SENSE:");
                for (int i = 0; i < 14; i++) printk(" %x", cmd->sense_buffer[i]);
            } else printk("  STAT: %x\n", ss);
        } else printk("  HOSTERROR: %x", hs);
        printk("\n");
    }
    // The last use of cp: the calls below may hand this CCB to another command, and they need the
    // room it leaves in the LUN's counts.
    ncr_ccb_give_back(np, cp);
    // A completion makes room in the target's queue for a command it refused.
    if (lp && lp->held_ccb && lp->held_ccb->parked) ncr_ccb_requeue_parked(np, lp->held_ccb);
    if (lp && !ncr_q_empty(&lp->wait_ccbq)) ncr_lun_start_waiting(np, lp, 2);
    if (np->waiting_list) ncr_waiting_process(np, 0);
    ncr_data_unmap(np->device, cmd);
    // The command is just collected here, as this runs under the caller's guard; host_done follows
    // from ncr_done_list_run.
    ncr_done_list_put(np, cmd);
}

void ncr_ccb_requeue_skipped(ncr_ncb* np, ncr_ccb* cp) {
    ncr_lcb* lp = ncr_lun_of(np, cp);
    cp->status[2] &= ~HS_SKIPMASK;
    cp->start[4] = ncr_script_bus(np, ncs::entry::select);
    if (lp && cp != np->ccb) {
        ncr_q_remove(&cp->link_ccbq);
        // Goes to the head of the wait queue, ahead of commands that came later, and leaves the
        // queued counts because it will be sent afresh.
        ncr_q_prepend(&lp->wait_ccbq, &cp->link_ccbq);
        if (cp->queued && lp->queuedccbs) lp->queuedccbs--;
    }
    if (cp->queued) {
        cp->queued = 0;
        if (np->queuedccbs) np->queuedccbs--;
    }
}

// held_ccb is not cleared here, so ncr_lun_start_waiting still sends nothing else to the LUN while
// this CCB is tried again.
void ncr_ccb_requeue_parked(ncr_ncb* np, ncr_ccb* cp) {
    ncr_lcb* lp = ncr_lun_of(np, cp);
    cp->parked = 0;
    ncr_start_queue_put(np, cp);
    if (lp) lp->queuedccbs++;
}

// ccb_done_ic is the entry consumed last, so reading starts one further on, wraps at DONE_ENTRIES
// and stops at the first DONE_EMPTY.
void ncr_done_queue_drain(ncr_ncb* np) {
    unsigned i = np->ccb_done_ic;
    for (;;) {
        unsigned j = (i + 1) % ncs::DONE_ENTRIES;
        u32 dsa = np->ccb_done[j];
        if (dsa == DONE_EMPTY) break;
        np->ccb_done[j] = DONE_EMPTY;
        // Script entries are 20 bytes with the jump address at offset 16. The plug is set behind
        // the entry just emptied before the old one is opened, and the barrier keeps that order,
        // so the chip does not find the ring without a plug.
        np->scripth0[(ncs::entry::done_queue + 20 * j + 16) / 4] = ncr_scripth_bus(np, ncs::entry::done_plug);
        ncr_mb();
        np->scripth0[(ncs::entry::done_queue + 20 * i + 16) / 4] = ncr_script_bus(np, ncs::entry::done_end);
        ncr_ccb* cp = ncr_ccb_from_dsa(np, dsa);
        if (cp) {
            if (cp->status[2] & HS_DONEMASK) ncr_ccb_finish(np, cp);
            else if (cp->status[2] & HS_SKIPMASK) ncr_ccb_requeue_skipped(np, cp);
        }
        i = j;
    }
    np->ccb_done_ic = i;
}

void ncr_finish_all_busy(ncr_ncb* np, u8 code) {
    // Finishing a CCB does not take it off the link_ccb chain, so the walk can go on from it.
    for (ncr_ccb* cp = np->ccb; cp; cp = cp->link_ccb) {
        if (cp->magic != CCB_MAGIC || !cp->cmd_ptr) continue;
        cp->status[2] = code;
        cp->status[3] = S_ILLEGAL;
        ncr_ccb_finish(np, cp);
    }
}

void ncr_waiting_put(ncr_ncb* np, Scsi_Cmnd* cmd) {
    link_of(cmd) = nullptr;
    Scsi_Cmnd** pp = &np->waiting_list;
    while (*pp) pp = &link_of(*pp);
    *pp = cmd;
}

bool ncr_waiting_remove(ncr_ncb* np, Scsi_Cmnd* cmd) {
    for (Scsi_Cmnd** pp = &np->waiting_list; *pp; pp = &link_of(*pp))
        if (*pp == cmd) {
            *pp = link_of(cmd);
            link_of(cmd) = nullptr;
            return true;
        }
    return false;
}

void ncr_waiting_process(ncr_ncb* np, u32 reason) {
    Scsi_Cmnd* list = np->waiting_list;
    // The list is detached first because ncr_command_start may put a command back on waiting_list;
    // walking the live list could then go on without end.
    np->waiting_list = nullptr;
    while (list) {
        Scsi_Cmnd* cmd = list;
        list = link_of(cmd);
        link_of(cmd) = nullptr;
        int sts = reason ? int(reason) : ncr_command_start(np, cmd);
        if (sts) {
            cmd->result = u32(sts) << 16;
            ncr_data_unmap(np->device, cmd);
            ncr_done_list_put(np, cmd);
        }
    }
}

void ncr_periodic_work(ncr_ncb* np) {
    unsigned long now = jiffies;
    // Returning before mod_timer lets the timer run out, and stage 2 records that this has
    // happened.
    if (np->release_stage) {
        if (np->release_stage == 1) np->release_stage = 2;
        return;
    }
    mod_timer(&np->timer, now + 20);
    if (np->settle_time) {
        // The signed difference keeps the comparison right when jiffies wraps.
        if (long(np->settle_time - now) <= 0) {
            if (np->verbose > 1) printk("%s: command processing resumed\n", np->inst_name);
            np->settle_time = 0;
            np->disc = 1;
            ncr_waiting_process(np, 0);
        }
        return;
    }
    for (ncr_ccb* cp = np->ccb; cp; cp = cp->link_ccb)
        if (cp->parked && cp->magic == CCB_MAGIC) ncr_ccb_requeue_parked(np, cp);
    if (now - np->lasttime > 400) np->lasttime = now;
}

void ncr53c770_timeout(unsigned long data) {
    auto* np = reinterpret_cast<ncr_ncb*>(data);
    Scsi_Cmnd* done;
    {
        irq_save_guard guard;
        ncr_periodic_work(np);
        // The list is detached under the guard and run after it, so host_done can queue new
        // commands without altering the list being walked.
        done = np->done_list;
        np->done_list = nullptr;
    }
    ncr_done_list_run(done);
}

void ncr53c770_intr(int, void* dev_id, exception_frame*) {
    auto* np = static_cast<ncr_ncb*>(dev_id);
    Scsi_Cmnd* done;
    {
        irq_save_guard guard;
        ncr_interrupt_service(np);
        done = np->done_list;
        np->done_list = nullptr;
    }
    ncr_done_list_run(done);
}

void ncr_set_queue_depths(scsi_host* host, scsi_device* devlist) {
    ncr_ncb* np = ncr_host_ncb(host);
    for (scsi_device* d = devlist; d; d = d->next) {
        if (d->host != host || d->id >= MAX_TARGET || d->lun >= MAX_LUN) continue;
        ncr_tcb* tp = &np->target[d->id];
        ncr_lcb* lp = tp->lp[d->lun];
        int numtags = ncr_driver_setup.tags;
        if (numtags > tp->usrtags) numtags = tp->usrtags;
        if (!d->tags_supported) numtags = 1;
        // The mid-layer's depth is at least 2 even for an untagged LUN: a tag count of 1 gives
        // queue_depth 2 but numtags 1. It is set before ncr_lun_tags_update, which uses it as a
        // cap.
        int depth = numtags < 2 ? 2 : numtags > MAX_TAGS ? MAX_TAGS : numtags;
        d->queue_depth = u8(depth);
        if (!lp) continue;
        lp->numtags = lp->maxtags = u8(numtags < 1 ? 1 : numtags);
        ncr_lun_tags_update(np, int(d->id), int(d->lun));
    }
}

ncr_ccb* ncr_ccb_of_cmd(ncr_ncb* np, Scsi_Cmnd* cmd) { return ccb_of_cmd(np, cmd); }
