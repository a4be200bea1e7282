// 53c7xx: building command records, the issue queue and the schedule, and completion.
#include "53c7xx.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <ruze/ruze.h>
#include <asm/system.h>

namespace {

// Set only while ncr53c7xx_run_issue_queue is looping, and shared by all hosts. Callers test it so
// that a host_done callback which queues another command does not start a second runner inside the
// first.
bool runner_active;

// The issue queue has no node of its own: the link is stored over scratch.buffer_bus_addr, so that
// field must not be used for anything else while the command is queued. The outstanding list links
// through scratch.prev_phase instead, which lets a command be on both at once.
Scsi_Cmnd*& issue_link(Scsi_Cmnd* c) { return *reinterpret_cast<Scsi_Cmnd**>(&c->scratch.buffer_bus_addr); }

void complete(Scsi_Cmnd* c) {
    if (c->host_done) c->host_done(c);
}

// Pushes the record on the host's free list by overwriting rec->next, so the record must already
// be unlinked from the running list. Callers clear host_private as well, or the command would
// still point at a record that another command may take.
void give_back(NCR53c7x0_host* h, NCR53c7x0_cmd* rec) {
    rec->next = h->free;
    h->free = rec;
}

// An opcode found in none of the three tables is given data code for both directions by
// ncr53c7xx_build_cmd, so an opcode added here must really move data in that one direction only.
bool data_in_opcode(u8 op) {
    switch (op) {
    case 0x03: case 0x05: case 0x08: case 0x12: case 0x1a: case 0x25: case 0x28: case 0x43: return true;
    }
    return false;
}
bool data_out_opcode(u8 op) { return op == 0x0a || op == 0x15 || op == 0x2a; }
bool no_data_opcode(u8 op) { return op == 0x00 || op == 0x1b || op == 0x1e; }

// Puts a command with a record on a free schedule slot and wakes the chip.
void to_schedule(scsi_host* host, NCR53c7x0_host* h, Scsi_Cmnd* c) {
    auto* rec = static_cast<NCR53c7x0_cmd*>(c->host_private);
    // The command has already left the issue queue and is not yet on the running list, so no list
    // walk would find it. Each failure path here must therefore return the record and complete the
    // command itself.
    if (h->state == STATE_DISABLED) {
        printk("scsi%d : driver disabled\n", host->host_no);
        c->result = DID_BAD_TARGET << 16;
        give_back(h, rec);
        c->host_private = nullptr;
        complete(c);
        return;
    }
    int slot = -1;
    for (int i = 0; i < host->can_queue; i++)
        if (h->schedule[2 * i] == h->NOP_insn) {
            slot = i;
            break;
        }
    if (slot < 0) {
        printk("scsi%d: no free slot\n", host->host_no);
        ncr53c7xx_disable(host);
        c->result = DID_ERROR << 16;
        give_back(h, rec);
        c->host_private = nullptr;
        complete(c);
        return;
    }
    // Marks the target and lun as occupied, which makes run_host hold back further commands for
    // the pair. The count goes with membership of the running list: ncr53c7xx_complete_intfly,
    // ncr53c7xx_finish_abnormal and ncr53c7xx_abort lower it when they unlink a record.
    h->busy[c->target][c->lun]++;
    rec->next = h->running_list;
    h->running_list = rec;
    *ncr_dsa_word(rec, h, h->dsa_jump_dest) = ncr_phys(&h->schedule[2 * slot]);
    // The address word goes in before the opcode word. The chip may be running through the
    // schedule at this moment, and an armed slot with a stale address would send it to the wrong
    // DSA.
    h->schedule[2 * slot + 1] = ncr_phys(rec->dsa);
    h->schedule[2 * slot] = 0x80080000;
    // An idle chip is started at the head of the schedule, not at the slot just filled; the free
    // slots before it hold NOP_insn. A chip already at work is only signalled through ISTAT.
    if (h->idle) {
        h->idle = 0;
        h->state = STATE_RUNNING;
        ncr_write32(host, DSP_REG, ncr_phys(h->schedule));
        if (h->options & OPTION_DEBUG_TRACE) ncr_write8(host, DCNTL_REG, u8(h->saved_dcntl | 0x14));
    } else {
        ncr_write8(host, ISTAT_REG, 0x20);
    }
}

// One pass over one host; true when it changed something.
bool run_host(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    irq_save_guard guard;
    // Takes one command per call and returns true, so the runner keeps calling until the queue of
    // a disabled host is empty.
    if (h->state == STATE_DISABLED) {
        Scsi_Cmnd* c = h->issue_queue;
        if (!c) return false;
        h->issue_queue = issue_link(c);
        c->result = DID_BAD_TARGET << 16;
        if (c->host_private) give_back(h, static_cast<NCR53c7x0_cmd*>(c->host_private));
        c->host_private = nullptr;
        complete(c);
        return true;
    }
    bool changed = false;
    // Walks by the address of the link, so unlinking a command leaves link on its successor.
    // Commands held back because their lun is busy keep their place and do not count as a change;
    // otherwise the runner would spin on them.
    for (Scsi_Cmnd **link = &h->issue_queue, *c; (c = *link);) {
        auto* rec = static_cast<NCR53c7x0_cmd*>(c->host_private);
        if (rec && h->busy[c->target][c->lun]) {
            link = &issue_link(c);
            continue;
        }
        *link = issue_link(c);
        issue_link(c) = nullptr;
        changed = true;
        if (!rec) {
            // A command without a record should already carry a final result. One whose low or
            // second byte is still 0xff, such as the 0xffff set at queueing, never ran; it ends
            // with DID_ERROR and the host is disabled.
            if ((c->result & 0xff) == 0xff || (c->result & 0xff00) == 0xff00) {
                printk("scsi%d : danger: command pid %lu reached the chip without a command record\n",
                       host->host_no, static_cast<unsigned long>(c->pid));
                c->result = DID_ERROR << 16;
                ncr53c7xx_disable(host);
            }
            complete(c);
            continue;
        }
        if (h->options & OPTION_DEBUG_QUEUES)
            printk("scsi%d : moving command for target %d lun %d to start list\n", host->host_no, int(c->target),
                   int(c->lun));
        to_schedule(host, h, c);
    }
    return changed;
}

} // namespace

extern "C" {

// Fills a record with the DSA block and, directly behind it, the data code made for this command.
// Returns null when no record can be allocated. The script finds everything through the DSA words,
// so each address stored in them must be a physical one.
NCR53c7x0_cmd* ncr53c7xx_build_cmd(Scsi_Cmnd* c) {
    scsi_host* host = c->host;
    NCR53c7x0_host* h = ncr_hostdata(host);
    NCR53c7x0_cmd* rec = allocate_cmd(c);
    if (!rec) return nullptr;
    memcpy(rec->cmnd, c->cmnd, 12);
    rec->result = c->result;
    rec->bounce.len = 0;
    u8 op = c->cmnd[0];
    bool in = false, out = false;
    if (data_in_opcode(op)) in = true;
    else if (data_out_opcode(op)) out = true;
    else if (!no_data_opcode(op)) {
        printk("scsi%d : datain+dataout for command ", host->host_no);
        print_command(c->cmnd);
        in = out = true;
    }
    // Counted in two-word instructions: each segment needs two and the closing jump to the
    // other-transfer code one, which leaves two spare. Three segments give 2 * 3 + 3 = 9 slots or
    // 18 words, of which 3 * 4 + 2 = 14 are written.
    int slots = c->use_sg ? 2 * c->use_sg + 3 : 5;
    int in_slots = in ? slots : 0, out_slots = out ? slots : 0;
    u32 prog = ncr_phys(h->script);
    rec->saved_data_pointer = prog + u32(h->E_data_transfer);
    rec->flags = 0;
    rec->next = nullptr;
    rec->cmd = c;
    rec->dsa_next_addr = ncr_phys(rec->dsa) + u32(h->dsa_next - h->dsa_start);
    // Biased back by dsa_start, so that offsets such as dsa_next can be added to it directly. The
    // reconnect list holds addresses in this form, while the schedule holds the unbiased address
    // of rec->dsa.
    rec->dsa_addr = ncr_phys(rec->dsa) - u32(h->dsa_start);
    u32* code = rec->dsa + (h->dsa_end - h->dsa_start) / 4;
    int total = in_slots + out_slots < 2 ? 2 : in_slots + out_slots;
    rec->data_transfer_start = code;
    rec->data_transfer_end = code + total * 2;
    u32* in_code = code;
    u32* out_code = code + in_slots * 2;
    // Has to come before the single words are set below, since anything it writes into them
    // afterwards would replace this command's values.
    h->dsa_fixup(rec);
    auto dsa = [&](int offset) -> u32& { return *ncr_dsa_word(rec, h, offset); };
    dsa(h->dsa_next) = 0;
    dsa(h->dsa_cmnd) = ncr_phys(c);
    int target = int(c->target);
    // The select word must hold the target's bit from bit 16 up and the sxfer value in bits 8 to
    // 15. Target 3 with sxfer 0x11 gives 0x00081100.
    if ((h->options & OPTION_DEBUG_SYNCHRONOUS) &&
        h->sync[target].select_indirect != ((1u << target) << 16 | u32(h->sync[target].sxfer_sanity) << 8)) {
        printk("scsi%d :  sanity check failed select_indirect=0x%x\n", host->host_no, h->sync[target].select_indirect);
        ncr53c7xx_fatal(host);
    }
    dsa(h->dsa_select) = h->sync[target].select_indirect;
    // Messages: IDENTIFY, then an SDTR when one is due.
    static const u8 sdtr[5] = {0x01, 0x03, 0x01, 50, 8}, async_sdtr[5] = {0x01, 0x03, 0x01, 0, 0};
    u32 count = 1;
    // A pending request wins over the talked_to test and is used once: the bit is cleared so that
    // the next command does not negotiate again. The guard covers the clearing because the mask is
    // shared by all targets. The count of 6 is one IDENTIFY byte plus five SDTR bytes.
    if (h->initiate_sdtr & (1 << target)) {
        memcpy(rec->select + 1, sdtr, 5);
        count = 6;
        rec->flags |= CMD_FLAG_SDTR;
        irq_save_guard guard;
        h->initiate_sdtr &= u16(~(1 << target));
    } else if ((h->talked_to & (1 << target)) || (h->options & OPTION_NO_ASYNC)) {
        count = 1;
    } else {
        memcpy(rec->select + 1, async_sdtr, 5);
        count = 6;
        rec->flags |= CMD_FLAG_SDTR;
    }
    // Set only after the test above; set earlier, the first command to a target would never send
    // its asynchronous SDTR.
    h->talked_to |= u16(1 << target);
    // The lun sits in the low three bits: lun 2 gives 0xc2 when disconnecting is allowed and 0x82
    // when it is not.
    rec->select[0] = u8(((h->options & OPTION_DISCONNECT) ? 0xc0 : 0x80) | (c->lun & 7));
    dsa(h->dsa_msgout) = count;
    dsa(h->dsa_msgout + 4) = ncr_phys(rec->select);
    dsa(h->dsa_cmdout) = c->cmd_len;
    dsa(h->dsa_cmdout + 4) = ncr_phys(rec->cmnd);
    u32 other = prog + u32(h->E_other_transfer);
    // A direction the command does not use points at the script's other-transfer code, so a data
    // phase in that direction still has somewhere to go.
    dsa(h->dsa_dataout) = out ? ncr_phys(out_code) : other;
    dsa(h->dsa_datain) = in ? ncr_phys(in_code) : other;
    dsa(h->dsa_msgin) = 1;
    // The message byte lands at offset 2 of rec->result and the status byte at offset 3, which are
    // bits 8 to 15 and 0 to 7 of the word. Both start as 0xff, and the completion code takes a
    // command as finished only when neither is 0xff any more.
    dsa(h->dsa_msgin + 4) = ncr_phys(&rec->result) + 2;
    dsa(h->dsa_status) = 1;
    dsa(h->dsa_status + 4) = ncr_phys(&rec->result) + 3;
    dsa(h->dsa_msgout_other) = 1;
    dsa(h->dsa_msgout_other + 4) = ncr_phys(&h->NCR53c7xx_msg_nop);
    if (h->options & OPTION_DEBUG_DSA)
        for (int off = h->dsa_next; off < h->dsa_end; off += 4)
            printk("scsi : dsa %s symbol %s(%d) word %d now 0x%x\n", "tmp->dsa", "dsa", off, off / 4, dsa(off));
    // The data code: per segment a CALL to other in/out unless in the phase, then the move.
    for (int dir = 0; dir < 2; dir++) {
        bool want_in = dir == 0;
        if ((want_in && !in) || (!want_in && !out)) continue;
        u32* p = want_in ? in_code : out_code;
        int pieces = c->use_sg ? c->use_sg : 1;
        for (int i = 0; i < pieces; i++) {
            u32 addr, len;
            if (c->use_sg) {
                scsi_sg* sg = static_cast<scsi_sg*>(c->request_buffer) + i;
                addr = ncr_phys(sg->address);
                len = sg->length;
            } else {
                addr = c->request_buffer ? ncr_phys(c->request_buffer) : 0;
                len = c->request_bufflen;
            }
            // An empty segment gets no code at all, so a command with no data holds just the
            // closing jump.
            if (!len) continue;
            // Start and length must both be multiples of 16 for the cache calls below. A 36-byte
            // read fails the test (36 & 15 is 4) and goes through the bounce buffer. Scatter
            // lists, two-way commands and lengths above 256 are only reported and use their own
            // address.
            if ((addr & 15) || (len & 15)) {
                if (c->use_sg) printk("53c7xx: Non-aligned buffer with use_sg\n");
                else if (in && out) printk("53c7xx: Non-aligned buffer with datain && dataout\n");
                else if (len > 256) printk("53c7xx: Non-aligned transfer > 256 bytes\n");
                else {
                    // Through the record's bounce buffer, which lives in cache-inhibited memory.
                    if (want_in) {
                        // A nonzero length tells ncr53c7xx_complete_intfly to copy the data back
                        // to addr. For output it stays 0, as the bytes are copied into the buffer
                        // here, before the transfer.
                        rec->bounce.len = len;
                        rec->bounce.addr = addr;
                        rec->bounce.buf[0] = 0xff, rec->bounce.buf[1] = 0xfe, rec->bounce.buf[2] = 0xfd, rec->bounce.buf[3] = 0xfc;
                    } else {
                        memcpy(rec->bounce.buf, ncr_virt(addr), len);
                    }
                    addr = ncr_phys(rec->bounce.buf);
                }
            }
            if (want_in) {
                // Cached contents of the input buffer are dropped so that the processor will read
                // what the chip stored. Output needs the reverse: cached data is pushed to memory
                // before the chip fetches it. The length shares a word with the move opcode and
                // must fit in the low 24 bits.
                cache_clear(addr, int(len));
                *p++ = 0x89030000;
                *p++ = prog + u32(h->E_other_in);
                *p++ = 0x09000000 | len;
                *p++ = addr;
            } else {
                cache_push(addr, int(len));
                *p++ = 0x88030000;
                *p++ = prog + u32(h->E_other_out);
                *p++ = 0x08000000 | len;
                *p++ = addr;
            }
        }
        *p++ = 0x80080000;
        *p++ = other;
    }
    return rec;
}

// Returns 0 even for a refused command; the refusal is reported through done, which is then called
// before this function returns. Accepted commands are queued with a record and started from the
// issue queue.
int ncr53c7xx_queuecommand(Scsi_Cmnd* c, scsi_done_fn done) {
    scsi_host* host = c->host;
    NCR53c7x0_host* h = ncr_hostdata(host);
    {
        irq_save_guard guard;
        issue_link(c) = nullptr;
        c->scratch.sg_entry = 0;
        c->host_private = nullptr;
        c->host_done = done;
        bool bad = (h->options & (OPTION_DEBUG_INIT_ONLY | OPTION_DEBUG_PROBE_ONLY)) ||
                   ((h->options & OPTION_DEBUG_TARGET_LIMIT) && !(h->debug_lun_limit[c->target] & (1 << c->lun))) ||
                   c->target > host->max_id || int(c->target) == host->this_id || h->state == STATE_DISABLED;
        const char* why = nullptr;
        if (bad) {
            printk("scsi%d : disabled or bad target %d lun %d\n", host->host_no, int(c->target), int(c->lun));
            why = "bad";
        } else if ((h->options & OPTION_DEBUG_NCOMMANDS_LIMIT) && h->debug_count_limit == 0) {
            printk("scsi%d : maximum commands exceeded\n", host->host_no);
            why = "limit";
        } else if ((h->options & OPTION_DEBUG_READ_ONLY) && (c->cmnd[0] == 0x0a || c->cmnd[0] == 0x2a)) {
            printk("scsi%d : WRITE attempted with NO_WRITE debugging flag set\n", host->host_no);
            why = "write";
        }
        if (why) {
            c->result = DID_BAD_TARGET << 16;
            done(c);
            return 0;
        }
        // A limit of -1 means no limit and is never counted down. Refused commands have returned
        // by now and do not use up the count.
        if ((h->options & OPTION_DEBUG_NCOMMANDS_LIMIT) && h->debug_count_limit != -1) h->debug_count_limit--;
        // Must precede the build, which copies this value into rec->result as the mark of an
        // unfinished command.
        c->result = 0xffff;
        c->host_private = ncr53c7xx_build_cmd(c);
        // Opcode 0x03 goes to the head of the queue, ahead of commands already waiting; the rest
        // are appended and keep their order.
        if (!h->issue_queue || c->cmnd[0] == 0x03) {
            issue_link(c) = h->issue_queue;
            h->issue_queue = c;
        } else {
            Scsi_Cmnd* t = h->issue_queue;
            while (issue_link(t)) t = issue_link(t);
            issue_link(t) = c;
        }
    }
    if (!runner_active) ncr53c7xx_run_issue_queue();
    return 0;
}

void ncr53c7xx_run_issue_queue() {
    {
        irq_save_guard guard;
        if (runner_active) return;
        runner_active = true;
    }
    // Every pass that calls host_done reports a change, so commands queued by those callbacks are
    // picked up by a further round over the hosts.
    for (bool changed = true; changed;) {
        changed = false;
        for (scsi_host* host = ncr53c7xx_first_host; host && host->hostt == ncr53c7xx_the_template; host = host->next)
            changed |= run_host(host);
    }
    runner_active = false;
}

// One interrupt may stand for several finished commands, so the whole running list is searched by
// result, not by anything the chip names.
void ncr53c7xx_complete_intfly(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    if (h->options & OPTION_DEBUG_INTR) printk("scsi%d : INTFLY\n", host->host_no);
    int finished = 0;
    {
        irq_save_guard guard;
        for (bool again = true; again;) {
            again = false;
            for (NCR53c7x0_cmd **link = &h->running_list, *rec; (rec = *link); link = &rec->next) {
                Scsi_Cmnd* c = rec->cmd;
                if (!c) {
                    printk("scsi%d : weird.  NCR53c7x0_cmd has no Scsi_Cmnd\n", host->host_no);
                    continue;
                }
                c->result = rec->result;
                // For example 0xffff or 0x00ff is still unfinished, while 0x0002 has both its
                // message and status bytes and is completed.
                if ((c->result & 0xff) == 0xff || (c->result & 0xff00) == 0xff00) continue;
                if (rec->bounce.len) memcpy(ncr_virt(rec->bounce.addr), rec->bounce.buf, rec->bounce.len);
                *link = rec->next;
                h->busy[c->target][c->lun]--;
                give_back(h, rec);
                c->host_private = nullptr;
                if (h->options & OPTION_DEBUG_INTR) {
                    printk("scsi%d : command complete : pid %lu, id %d,lun %d result 0x%x ", host->host_no,
                           static_cast<unsigned long>(c->pid), int(c->target), int(c->lun), c->result);
                    print_command(c->cmnd);
                }
                finished++;
                // The record is unlinked and returned first, because host_done may queue a new
                // command that reuses it and changes the running list. For the same reason the
                // search then starts again from the head.
                complete(c);
                again = true;
                break;
            }
        }
    }
    if (!finished) printk("scsi%d : WARNING : INTFLY with no completed commands.\n", host->host_no);
    else if (!runner_active) ncr53c7xx_run_issue_queue();
}

// Ends one command with the given result wherever it stands: its schedule slot, the chip's
// reconnect list and the running list are all cleared of it before the record is freed. The record
// must still have its command.
void ncr53c7xx_finish_abnormal(NCR53c7x0_cmd* rec, u32 result) {
    Scsi_Cmnd* c = rec->cmd;
    scsi_host* host = c->host;
    NCR53c7x0_host* h = ncr_hostdata(host);
    {
        irq_save_guard guard;
        bool in_schedule = false;
        u32 begin = ncr_phys(rec->dsa);
        for (int i = 0; i < host->can_queue; i++)
            if (h->schedule[2 * i] != h->NOP_insn && h->schedule[2 * i + 1] == begin) {
                // Restoring NOP_insn is also what makes the slot free again for to_schedule.
                h->schedule[2 * i] = h->NOP_insn;
                h->schedule[2 * i + 1] = 0xdeadbeef;
                in_schedule = true;
            }
        u32 base = rec->dsa_addr, *link = &h->reconnect_dsa_head;
        // The links are physical addresses kept in each DSA's dsa_next word, so each is translated
        // before it is followed. The step limit ends the walk if the list has become circular.
        for (int steps = 0; *link; steps++) {
            if (steps > host->can_queue) {
                printk("scsi%d: loop detected in ncr reconncect list\n", host->host_no);
                break;
            }
            if (*link == base) {
                if (in_schedule)
                    printk("scsi%d: scsi %ld in ncr issue array and reconnect lists\n", host->host_no, long(c->pid));
                else
                    *link = *static_cast<u32*>(ncr_virt(base + u32(h->dsa_next)));
                break;
            }
            link = static_cast<u32*>(ncr_virt(*link + u32(h->dsa_next)));
        }
        int steps = 0;
        for (NCR53c7x0_cmd** r = &h->running_list; *r; r = &(*r)->next) {
            if (++steps > host->can_queue) {
                printk("scsi%d: loop detected in host running list for scsi pid %ld\n", host->host_no, long(c->pid));
                break;
            }
            if (*r == rec) {
                *r = rec->next;
                h->busy[c->target][c->lun]--;
                break;
            }
        }
        give_back(h, rec);
        c->host_private = nullptr;
        c->result = result;
        complete(c);
    }
    // The lun may have just become free, so commands held back for it get their chance now.
    if (!runner_active) ncr53c7xx_run_issue_queue();
}

} // extern "C"
