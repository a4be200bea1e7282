// 53c7xx: abort and reset entries, halting the chip, bus and hard resets, disabling a host,
// and the diagnostic dumps.
#include "53c7xx.h"
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <asm/delay.h>
#include <asm/page.h>
#include <asm/system.h>

namespace {

Scsi_Cmnd*& outstanding_link(Scsi_Cmnd* c) { return *reinterpret_cast<Scsi_Cmnd**>(&c->scratch.prev_phase); }
Scsi_Cmnd*& issue_link(Scsi_Cmnd* c) { return *reinterpret_cast<Scsi_Cmnd**>(&c->scratch.buffer_bus_addr); }

int abort_connected_left = 5;   // shared by all hosts, never reset

void give_back(NCR53c7x0_host* h, NCR53c7x0_cmd* rec) {
    rec->next = h->free;
    h->free = rec;
}

// Words the dumps read through addresses taken from the chip's registers must be aligned:
// a misaligned load from cache-inhibited memory is an alignment exception on this processor.
bool word_aligned(const volatile void* p) { return (reinterpret_cast<unsigned long>(p) & 3) == 0; }

// How many bytes print_msg reads of the message at m: an extended message as many as its
// length byte gives (and at least its code and the fields it prints), a two-byte one two.
// The length byte itself is only read when it lies before `known` (memory already checked)
// or is checked first.
int message_bytes(const u8* m, const u8* known) {
    if (m[0] == 0x01) {
        if (m + 1 >= known && ncr53c7xx_check_address(reinterpret_cast<unsigned long>(m), 2)) return 2;
        int len = m[1] + 2;
        return len < 7 ? 7 : len;
    }
    return m[0] >= 0x20 && m[0] <= 0x2f ? 2 : 1;
}

bool unfinished(u32 result) { return (result & 0xff) == 0xff || (result & 0xff00) == 0xff00; }

void complete_list(Scsi_Cmnd* list, u32 result, Scsi_Cmnd* timed_out = nullptr) {
    while (list) {
        Scsi_Cmnd* next = outstanding_link(list);
        outstanding_link(list) = nullptr;
        list->result = list == timed_out ? u32(DID_TIME_OUT) << 16 : result;
        if (list->host_done) list->host_done(list);
        list = next;
    }
}

bool connected_to(scsi_host* host, NCR53c7x0_host* h, NCR53c7x0_cmd* rec) {
    return (ncr_read8(host, ISTAT_REG) & 0x08) && ncr_read32(host, DSA_REG) == ncr_phys(rec->dsa) - u32(h->dsa_start);
}

// The target holds the bus with this command and has stopped asking for anything: answering
// "busy" would leave the mid-layer resetting and re-sending it for ever. The chip is stopped
// and sent through the initiator abort instead (ATN, then ABORT once the target takes a
// message); the program's "abort done" interrupt finishes the command, or, when the target
// never takes the message, the time-out's reset that follows does. abort_connected is not
// used: its five calls in the life of the system are for the driver's own faults.
int abort_connected_command(scsi_host* host, NCR53c7x0_host* h, NCR53c7x0_cmd* rec) {
    printk("scsi%d : aborting connected command %ld with an ABORT message\n", host->host_no, long(rec->cmd->pid));
    rec->flags |= CMD_FLAG_ABORTING;
    ncr53c7xx_halt(host);
    if (h->state == STATE_DISABLED) return SCSI_ABORT_ERROR;
    h->dsp = h->script + h->E_initiator_abort / 4;
    h->dsp_changed = 0;
    h->state = STATE_RUNNING;
    ncr_write32(host, DSP_REG, ncr_phys(h->dsp));
    return SCSI_ABORT_PENDING;
}

} // namespace

extern "C" {

int ncr53c7xx_check_address(unsigned long address, int size) {
    unsigned long low = PAGE_OFFSET + 4096, high = reinterpret_cast<unsigned long>(high_memory);
    // Written so that a register's garbage near the top of the address space cannot wrap past it.
    return size >= 0 && address >= low && address <= high && unsigned(size) <= high - address ? 0 : -1;
}

void ncr53c7xx_halt(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    irq_save_guard guard;
    int stage = 0;
    for (int spins = 0; stage < 3 && spins < 1000000; spins++) {
        u8 istat = ncr_read8(host, ISTAT_REG);
        if (istat & 0x02) {
            ncr_read8(host, SSTAT0_REG);
        } else if (istat & 0x01) {
            u8 dstat = ncr_read8(host, DSTAT_REG);
            if (stage == 1) {
                if (dstat & 0x10) {
                    ncr_write8(host, ISTAT_REG, 0);
                    stage = 3;
                } else {
                    printk("<1>scsi%d : could not halt NCR chip\n", host->host_no);
                    ncr_write8(host, ISTAT_REG, 0);
                    h->state = STATE_HALTED;
                    ncr53c7xx_disable(host);
                    return;
                }
            }
        } else if (stage == 0) {
            ncr_write8(host, ISTAT_REG, 0x80);
            stage = 1;
        }
    }
    h->state = STATE_HALTED;
}

void ncr53c7xx_bus_reset(scsi_host* host) {
    irq_save_guard guard;
    ncr_write8(host, SCNTL1_REG, 0x08);
    udelay(25);
    ncr_write8(host, SCNTL1_REG, 0);
}

void ncr53c7xx_hard_reset(scsi_host* host) {
    irq_save_guard guard;
    ncr53c7xx_bus_reset(host);
    ncr53c7xx_reset_state(host);
    ncr_hostdata(host)->soft_reset(host);
}

void ncr53c7xx_fatal(scsi_host* host) {
    {
        irq_save_guard guard;
        ncr53c7xx_halt(host);
        ncr53c7xx_bus_reset(host);
        ncr_hostdata(host)->soft_reset(host);
    }
    ncr53c7xx_disable(host);
}

Scsi_Cmnd* ncr53c7xx_collect_outstanding(scsi_host* host, int free, int issue) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    Scsi_Cmnd* list = nullptr;
    for (NCR53c7x0_cmd *rec = h->running_list, *next; rec; rec = next) {
        next = rec->next;
        Scsi_Cmnd* c = rec->cmd;
        if (c && outstanding_link(c)) {
            printk("scsi%d : loop detected in running list!\n", host->host_no);
            break;
        }
        if (c) {
            outstanding_link(c) = list ? list : c;   // a self-link marks the list's end as taken
            list = c;
            c->host_private = nullptr;
        }
        if (free) give_back(h, rec);
    }
    if (free) {
        h->running_list = nullptr;
        for (int i = 0; i < host->can_queue; i++) h->schedule[2 * i] = h->NOP_insn, h->schedule[2 * i + 1] = 0xdeadbeef;
        h->curr = nullptr;
    }
    if (issue) {
        for (Scsi_Cmnd* c = h->issue_queue; c; c = issue_link(c)) {
            if (outstanding_link(c)) {
                printk("scsi%d : loop detected in issue queue!\n", host->host_no);
                break;
            }
            outstanding_link(c) = list ? list : c;
            list = c;
            if (free && c->host_private) {
                give_back(h, static_cast<NCR53c7x0_cmd*>(c->host_private));
                c->host_private = nullptr;
            }
        }
        if (free) h->issue_queue = nullptr;
    }
    // Self-links ended the chain while it was built; the list ends with a null link.
    for (Scsi_Cmnd* c = list; c;) {
        Scsi_Cmnd* next = outstanding_link(c);
        if (next == c) {
            outstanding_link(c) = nullptr;
            break;
        }
        c = next;
    }
    return list;
}

void ncr53c7xx_disable(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    Scsi_Cmnd* list;
    {
        irq_save_guard guard;
        if (h->state != STATE_HALTED) ncr53c7xx_halt(host);
        list = ncr53c7xx_collect_outstanding(host, 1, 1);
        ncr53c7xx_hard_reset(host);
        h->state = STATE_DISABLED;
    }
    printk("scsi%d : nuking commands\n", host->host_no);
    complete_list(list, DID_ERROR << 16);
    printk("scsi%d : done. \n", host->host_no);
    printk("<1>scsi%d : disabled.  Unload and reload\n", host->host_no);
}

void abort_connected(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    if (--abort_connected_left > 0) {
        printk("scsi%d : DANGER : abort_connected() called \n", host->host_no);
        h->dsp = h->script + h->E_initiator_abort / 4;
        h->dsp_changed = 1;
        return;
    }
    ncr53c7xx_disable(host);
}

int ncr53c7xx_abort(Scsi_Cmnd* c) {
    scsi_host* host = c->host;
    if (!host) {
        printk("Bogus SCSI command pid %ld; no host structure\n", long(c->pid));
        return SCSI_ABORT_ERROR;
    }
    NCR53c7x0_host* h = ncr_hostdata(host);
    if (!h) {
        printk("Bogus SCSI host %d; no hostdata\n", host->host_no);
        return SCSI_ABORT_ERROR;
    }
    if (ncr_read8(host, ISTAT_REG) & 0x03) {
        printk("scsi%d : dropped interrupt for command %ld\n", host->host_no, long(c->pid));
        ncr53c7xx_intr(int(host->irq), host, nullptr);
        return SCSI_ABORT_BUSY;
    }
    irq_save_guard guard;
    for (Scsi_Cmnd** link = &h->issue_queue; *link; link = &issue_link(*link)) {
        if (*link != c) continue;
        *link = issue_link(c);
        issue_link(c) = nullptr;
        if (c->host_private) give_back(h, static_cast<NCR53c7x0_cmd*>(c->host_private));
        c->host_private = nullptr;
        c->result = DID_ABORT << 16;
        c->host_done(c);
        printk("scsi%d : found command %ld in Tavek issue queue\n", host->host_no, long(c->pid));
        return SCSI_ABORT_SUCCESS;
    }
    for (NCR53c7x0_cmd** r = &h->running_list; *r; r = &(*r)->next) {
        NCR53c7x0_cmd* rec = *r;
        if (rec->cmd != c) continue;
        if (unfinished(rec->result)) {
            if (!(rec->flags & CMD_FLAG_ABORTING) && connected_to(host, h, rec))
                return abort_connected_command(host, h, rec);
            printk("scsi%d : DANGER : command running, can not abort.\n", host->host_no);
            return SCSI_ABORT_BUSY;
        }
        c->result = rec->result;
        *r = rec->next;
        h->busy[c->target][c->lun]--;
        give_back(h, rec);
        c->host_private = nullptr;
        c->host_done(c);
        printk("scsi%d : found finished command %ld in running list\n", host->host_no, long(c->pid));
        return SCSI_ABORT_NOT_RUNNING;
    }
    auto* rec = static_cast<NCR53c7x0_cmd*>(c->host_private);
    if (rec) {
        give_back(h, rec);
        if (unfinished(rec->result)) {
            printk("scsi%d : did this command ever run?\n", host->host_no);
            c->result = DID_ABORT << 16;
        } else {
            printk("scsi%d : probably lost INTFLY, normal completion\n", host->host_no);
            c->result = rec->result;
            h->busy[c->target][c->lun]--;
        }
        c->host_private = nullptr;
    } else {
        printk("scsi%d : did this command ever run?\n", host->host_no);
        c->result = DID_ABORT << 16;
    }
    c->host_done(c);
    return SCSI_ABORT_NOT_RUNNING;
}

int ncr53c7xx_reset(Scsi_Cmnd* c, unsigned) {
    scsi_host* host = c->host;
    NCR53c7x0_host* h = ncr_hostdata(host);
    Scsi_Cmnd* list;
    Scsi_Cmnd* held = nullptr;
    bool disable = false;
    {
        irq_save_guard guard;
        ncr53c7xx_halt(host);
        ncr53c7xx_print_lots(host);
        // The command whose target held the bus until this reset ends as timed out, not as
        // reset: a reset is sent again uncounted, and a target that takes the bus again with
        // every retry would otherwise hold it for good, the other targets' commands timing out
        // behind it.
        for (NCR53c7x0_cmd* rec = h->running_list; rec; rec = rec->next)
            if (rec->cmd && unfinished(rec->result) && connected_to(host, h, rec)) held = rec->cmd;
        ncr53c7xx_bus_reset(host);
        // The issue queue too: the state reset below empties it, and a command left there
        // would be lost with its record, never completed.
        list = ncr53c7xx_collect_outstanding(host, 1, 1);
        bool found = false;
        for (Scsi_Cmnd* l = list; l; l = outstanding_link(l)) found |= l == c;
        if (!found) {
            if (c->host_private) {
                give_back(h, static_cast<NCR53c7x0_cmd*>(c->host_private));
                c->host_private = nullptr;
            } else {
                printk("scsi%d: lost command %ld\n", host->host_no, long(c->pid));
            }
            outstanding_link(c) = list;
            list = c;
        }
        ncr53c7xx_reset_state(host);
        h->soft_reset(host);
        if (h->resets == 0) disable = true;
        else if (h->resets != -1) h->resets--;
    }
    if (disable) ncr53c7xx_disable(host);
    complete_list(list, DID_RESET << 16, held);
    return SCSI_RESET_SUCCESS;
}

int ncr53c7xx_print_insn(scsi_host*, const u32* insn, const char* prefix, int print) {
    if (ncr53c7xx_check_address(reinterpret_cast<unsigned long>(insn), 8)) {
        printk("%s%p: address out of range\n", prefix, static_cast<const void*>(insn));
        return 0;
    }
    if (!word_aligned(insn)) {
        printk("%s%p: address not word aligned\n", prefix, static_cast<const void*>(insn));
        return 0;
    }
    int size = (insn[0] >> 30) == 3 ? 3 : 2;
    if (size == 3 && ncr53c7xx_check_address(reinterpret_cast<unsigned long>(insn), 12)) {
        printk("%s%p: address out of range\n", prefix, static_cast<const void*>(insn));
        return 0;
    }
    if (print) {
        printk("%s0x%lx (virt 0x%p) : 0x%08x 0x%08x (virt 0x%p)", prefix, static_cast<unsigned long>(ncr_phys(insn)),
               static_cast<const void*>(insn), insn[0], insn[1], ncr_virt(insn[1]));
        if (size == 3) printk(" 0x%08x (virt 0x%p)\n", insn[2], ncr_virt(insn[2]));
        else printk("\n");
    }
    return size;
}

void ncr53c7xx_print_dsa(scsi_host* host, u32* dsa, const char* prefix) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    if (ncr53c7xx_check_address(reinterpret_cast<unsigned long>(dsa), h->dsa_end)) {
        printk("scsi%d : bad dsa virt 0x%p\n", host->host_no, static_cast<void*>(dsa));
        return;
    }
    if (!word_aligned(dsa)) {
        printk("scsi%d : dsa virt 0x%p not word aligned\n", host->host_no, static_cast<void*>(dsa));
        return;
    }
    u32 msg_len = dsa[h->dsa_msgout / 4], msg_phys = dsa[h->dsa_msgout / 4 + 1];
    printk("%sscsi%d : dsa at phys 0x%lx (virt 0x%p)\n        + %d : dsa_msgout length = %u, data = 0x%x (virt 0x%p)\n",
           prefix, host->host_no, static_cast<unsigned long>(ncr_phys(dsa)), static_cast<void*>(dsa), h->dsa_msgout,
           msg_len, msg_phys, ncr_virt(msg_phys));
    auto* msg = static_cast<const u8*>(ncr_virt(msg_phys));
    if (msg_len <= 10 && !ncr53c7xx_check_address(reinterpret_cast<unsigned long>(msg), int(msg_len))) {
        for (u32 i = 0; i < msg_len;) {
            // An extended message's length byte says how far print_msg reads: up to 257 bytes.
            if (ncr53c7xx_check_address(reinterpret_cast<unsigned long>(msg + i), message_bytes(msg + i, msg + msg_len))) {
                printk("               message at virt 0x%p runs out of memory\n", static_cast<const void*>(msg + i));
                break;
            }
            printk("               ");
            int n = print_msg(msg + i);
            printk("\n");
            if (n <= 0) break;
            i += u32(n);
        }
    }
    printk("        + %d : select_indirect = 0x%x\n", h->dsa_select, dsa[h->dsa_select / 4]);
    u32 cmnd_phys = dsa[h->dsa_cmnd / 4];
    auto* c = static_cast<Scsi_Cmnd*>(ncr_virt(cmnd_phys));
    if (!cmnd_phys || ncr53c7xx_check_address(reinterpret_cast<unsigned long>(c), int(sizeof(Scsi_Cmnd)))) c = nullptr;
    // The progress lines follow the command's own host and record, so they are only printed
    // for a command that really is this DSA's: a DSA register left pointing anywhere else
    // gives a "command" whose pointers are whatever that memory holds.
    auto* rec = c ? static_cast<NCR53c7x0_cmd*>(c->host_private) : nullptr;
    bool own = c && c->host == host && rec &&
               !ncr53c7xx_check_address(reinterpret_cast<unsigned long>(rec), int(sizeof(NCR53c7x0_cmd))) &&
               rec->cmd == c && ncr_dsa_base(rec, h) == dsa;
    printk("        + %d : dsa_cmnd = 0x%x ", h->dsa_cmnd, cmnd_phys);
    if (c) {
        printk("               result = 0x%x, target = %d, lun = %d, cmd = ", c->result, int(c->target), int(c->lun));
        print_command(c->cmnd);
    } else {
        printk("\n");
    }
    printk("        + %d : dsa_next = 0x%x\n", h->dsa_next, dsa[h->dsa_next / 4]);
    if (c && c->target < 16) {
        const ncr_sync_entry& sync = h->sync[c->target];
        printk("scsi%d target %d : sxfer_sanity = 0x%x, scntl3_sanity = 0x%x\n                   script : ", host->host_no,
               int(c->target), sync.sxfer_sanity, sync.scntl3_sanity);
        for (u32 w : sync.script) printk("0x%x ", w);
        printk("\n");
        if (own) ncr53c7xx_print_progress(c);
    }
}

namespace {

// The move address of the data-code segment (a CALL and a block move, four words) that
// `pointer` lies in. Each direction's code is walked from where the DSA points to it, since
// the data-in code is followed by the data-out code at a distance that is no multiple of a
// segment, and nothing is read past the end of the record's data code. 0 when the pointer
// is in no segment.
u32 segment_move_address(NCR53c7x0_host* h, NCR53c7x0_cmd* rec, u32 pointer) {
    u32 begin = ncr_phys(rec->data_transfer_start), end = ncr_phys(rec->data_transfer_end);
    if (pointer < begin || pointer >= end) return 0;
    const int directions[2] = {h->dsa_datain, h->dsa_dataout};
    for (int field : directions) {
        u32 at = *ncr_dsa_word(rec, h, field);
        if (at < begin || at >= end || (at - begin) % 4 || pointer < at) continue;
        for (; end - at >= 16; at += 16) {
            const u32* seg = rec->data_transfer_start + (at - begin) / 4;
            u8 call = u8(seg[0] >> 24), move = u8(seg[2] >> 24);
            if ((call != 0x88 && call != 0x89) || (move != 0x08 && move != 0x09)) break;
            if (pointer < at + 16) return seg[3];
        }
    }
    return 0;
}

// The byte offset into the command's data at which a pointer into its data code (or the
// residual fragment a disconnect left) would go on: where that segment's move address lies
// in the buffer or the scatter list. -1 when the pointer is not in data code.
long data_offset(NCR53c7x0_host* h, NCR53c7x0_cmd* rec, u32 pointer) {
    Scsi_Cmnd* c = rec->cmd;
    u32 entry = ncr_phys(h->script);
    if (pointer >= entry + u32(h->E_data_transfer) && pointer <= entry + u32(h->E_dataout_dispatch)) return 0;
    u32 move_addr;
    if (pointer == ncr_phys(rec->residual) || pointer == ncr_phys(rec->residual + 2)) {
        move_addr = rec->residual[3];
    } else {
        move_addr = segment_move_address(h, rec, pointer);
        if (!move_addr) return -1;
    }
    if (rec->bounce.len && move_addr >= ncr_phys(rec->bounce.buf) &&
        move_addr <= ncr_phys(rec->bounce.buf) + rec->bounce.len)
        return long(move_addr - ncr_phys(rec->bounce.buf));
    int pieces = c->use_sg ? c->use_sg : 1;
    long before = 0;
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
        if (move_addr >= addr && move_addr < addr + len) return before + long(move_addr - addr);
        before += long(len);
    }
    return -1;
}

} // namespace

void ncr53c7xx_print_progress(Scsi_Cmnd* c) {
    scsi_host* host = c->host;
    auto* rec = static_cast<NCR53c7x0_cmd*>(c->host_private);
    if (!host || !rec) return;
    NCR53c7x0_host* h = ncr_hostdata(host);
    printk("\nNCR53c7x0_cmd fields:\n");
    printk("  bounce.len=0x%x, addr=0x%0x, buf[]=0x%02x %02x %02x %02x\n", rec->bounce.len, rec->bounce.addr,
           rec->bounce.buf[0], rec->bounce.buf[1], rec->bounce.buf[2], rec->bounce.buf[3]);
    printk("  result=%04x, cdb[0]=0x%02x\n", rec->result, rec->cmnd[0]);
    u32 dsp = ncr_read32(host, DSP_REG);
    u32 dcmd = ncr_read32(host, DBC_REG) >> 24;
    u32 active = dsp - (dcmd >= 0xc0 ? 12 : 8);
    const struct {
        const char* what;
        u32 pointer;
    } pointers[2] = {{"saved", rec->saved_data_pointer}, {"active", active}};
    for (const auto& p : pointers) {
        long offset = data_offset(h, rec, p.pointer);
        if (offset >= 0) {
            printk("scsi%d : %s data pointer at offset %ld\n", host->host_no, p.what, offset);
            continue;
        }
        printk("scsi%d : can't determine %s data pointer offset\n", host->host_no, p.what);
        const u32* insn = static_cast<const u32*>(ncr_virt(rec->saved_data_pointer));
        int size = ncr53c7xx_print_insn(host, insn, "", 1);
        if (size) ncr53c7xx_print_insn(host, insn + size, "", 1);
    }
}

void ncr53c7xx_print_queues(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    printk("scsi%d : issue queue\n", host->host_no);
    int n = 0;
    for (Scsi_Cmnd* c = h->issue_queue; c; c = issue_link(c)) {
        if (++n > host->can_queue + 1) {
            printk("scsi%d : loop detected in issue queue\n", host->host_no);
            break;
        }
        if (!c->host_private)
            printk("scsi%d : scsi pid %ld for target %d lun %d has no NCR53c7x0_cmd\n", host->host_no, long(c->pid),
                   int(c->target), int(c->lun));
        else
            ncr53c7xx_print_dsa(host, ncr_dsa_base(static_cast<NCR53c7x0_cmd*>(c->host_private), h), "");
    }
    printk("scsi%d : schedule dsa array :\n", host->host_no);
    for (int i = 0; i < host->can_queue; i++)
        if (h->schedule[2 * i] != h->NOP_insn)
            ncr53c7xx_print_dsa(host, static_cast<u32*>(ncr_virt(h->schedule[2 * i + 1] + 0x178)), "");
    printk("scsi%d : end schedule dsa array\n", host->host_no);
    printk("scsi%d : reconnect_dsa_head :\n", host->host_no);
    n = 0;
    for (u32 d = h->reconnect_dsa_head; d; d = *static_cast<u32*>(ncr_virt(d + u32(h->dsa_next)))) {
        if (++n > host->can_queue + 1) {
            printk("scsi%d: possible loop in ncr reconnect list\n", host->host_no);
            break;
        }
        auto* p = static_cast<u32*>(ncr_virt(d));
        if (ncr53c7xx_check_address(reinterpret_cast<unsigned long>(p), h->dsa_end) || !word_aligned(p)) {
            printk("scsi%d: bad DSA pointer 0x%p", host->host_no, static_cast<void*>(p));
            break;
        }
        ncr53c7xx_print_dsa(host, p, "");
    }
    printk("scsi%d : end reconnect_dsa_head\n", host->host_no);
}

void ncr53c7xx_print_lots(scsi_host* host) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    u32 dbc = ncr_read32(host, DBC_REG), dnad = ncr_read32(host, DNAD_REG), dsa = ncr_read32(host, DSA_REG);
    u32 dsps = ncr_read32(host, DSPS_REG), temp = ncr_read32(host, TEMP_REG);
    u8 sbcl = ncr_read8(host, SBCL_REG);
    static const char* const phases[8] = {"DATAOUT", "DATAIN", "CMDOUT", "STATUSIN", "unknown", "unknown", "MSGOUT", "MSGIN"};
    printk("scsi%d : DCMD|DBC=0x%x, DNAD=0x%x (virt 0x%p)\n         DSA=0x%lx (virt 0x%p)\n         DSPS=0x%x, TEMP=0x%x (virt 0x%p), DMODE=0x%x\n         SXFER=0x%x, SCNTL3=0x%x\n         %s%s%sphase=%s, %d bytes in SCSI FIFO\n         SCRATCH=0x%x, saved2_dsa=0x%0lx\n",
           host->host_no, dbc, dnad, ncr_virt(dnad), static_cast<unsigned long>(dsa), ncr_virt(dsa), dsps, temp,
           ncr_virt(temp), ncr_read8(host, DMODE_REG), ncr_read8(host, SXFER_REG), sbcl, (sbcl & 0x20) ? "BSY " : "",
           (sbcl & 0x10) ? "SEL " : "", (sbcl & 0x80) ? "REQ " : "", phases[sbcl & 7], ncr_read8(host, SSTAT2_REG) >> 4,
           ncr_read32(host, SCRATCH_REG), static_cast<unsigned long>(h->saved2_dsa));
    u32 dsp = ncr_read32(host, DSP_REG);
    printk("scsi%d : DSP 0x%lx (virt 0x%p) ->\n", host->host_no, static_cast<unsigned long>(dsp), ncr_virt(dsp));
    ncr53c7xx_print_insn(host, static_cast<u32*>(ncr_virt(dsp)), "", 1);
    if (ncr_read8(host, ISTAT_REG) & 0x08) {
        printk("scsi%d : connected (SDID=0x%x)\n", host->host_no, ncr_read8(host, SDID_REG));
        ncr53c7xx_print_dsa(host, static_cast<u32*>(ncr_virt(dsa)), "");
    }
    ncr53c7xx_print_queues(host);
}

} // extern "C"
