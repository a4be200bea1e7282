// ncr53c770: bus reset, host reset and abort for the mid-layer's recovery, and the /proc
// file with its control commands.
#include "ncr53c770.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/delay.h>
#include <asm/system.h>

// Resets the bus, recovers or aborts commands for the mid-layer, and serves the /proc entry. A
// nonzero settle_time, set by the reset, suspends command processing and makes further resets and
// most aborts back off until the periodic timer clears it; zero means no settling, so a sum of 0
// is stored as 1. Reset and abort work under irq_save_guard, collect finished commands on
// done_list and complete them after the guard ends. A write to /proc is parsed in full before
// np->user is filled and applied, so a malformed command changes nothing.
int ncr_bus_reset_now(ncr_ncb* np, int enab_int, int settle) {
    np->settle_time = jiffies + unsigned(settle) * 100;
    if (!np->settle_time) np->settle_time = 1;
    if (np->verbose > 1)
        printk("%s: resetting, command processing suspended for %d seconds\n", np->inst_name, settle);
    OUTB(np, NR_ISTAT, ISTAT_SRST);
    udelay(100);
    OUTB(np, NR_ISTAT, 0);
    udelay(2000);
    if (enab_int) OUTW(np, NR_SIEN, 0x0002);
    OUTB(np, NR_STEST3, 0x80);
    OUTB(np, NR_SCNTL1, 0x08);
    udelay(200);
    int result = 0;
    if (ncr_driver_setup.bus_check) {
        u8 sstat0 = INB(np, NR_SSTAT0), sbcl = INB(np, NR_SBCL);
        u16 sbdl = INW(np, NR_SBDL);
        u32 term = u32(sstat0 & 0x01) << 17 | u32(sbdl & 0xff) << 9 | u32(sstat0 & 0x02) << 7 | sbcl;
        if (np->maxwide) term |= u32(INB(np, NR_SSTAT2) & 0x01) << 26 | u32(sbdl >> 8) << 18;
        if (term != 0x100) {
            printk("%s: suspicious SCSI data while resetting the BUS.\n", np->inst_name);
            printk("%s: %sdp0,d7-0,rst,req,ack,bsy,sel,atn,msg,c/d,i/o = 0x%lx, expecting 0x%lx\n", np->inst_name,
                   np->maxwide ? "dp1,d15-8," : "", static_cast<unsigned long>(term), 0x100ul);
            // The mismatch is reported as a failure for bus_check 1; with other nonzero settings
            // it is just printed.
            if (ncr_driver_setup.bus_check == 1) result = 1;
        }
    }
    OUTB(np, NR_SCNTL1, 0);
    return result;
}

// A request during settling is dropped, so one reset is not extended by the next.
void ncr_bus_reset_request(ncr_ncb* np) {
    if (!np->settle_time) ncr_bus_reset_now(np, 1, ncr_driver_setup.settle);
}

int ncr_host_reset_work(ncr_ncb* np, Scsi_Cmnd* cmd, bool sync_reset) {
    if (np->settle_time) return SCSI_RESET_PUNT;
    ncr_bus_reset_request(np);
    // The search must come before both lists are emptied below, after which the command could no
    // longer be found.
    bool found = ncr_ccb_of_cmd(np, cmd) != nullptr;
    for (Scsi_Cmnd* w = np->waiting_list; w; w = static_cast<Scsi_Cmnd*>(w->host_private))
        if (w == cmd) found = true;
    // Waiting commands are failed first, so that ncr_ccb_finish below finds the waiting list empty
    // and does not try to start them.
    ncr_waiting_process(np, DID_RESET);
    ncr_finish_all_busy(np, HS_RESET);
    // A command the driver did not hold is not completed by the two calls above, so a synchronous
    // reset has to complete it here.
    if (!found && sync_reset) {
        cmd->result = u32(DID_RESET) << 16;
        ncr_done_list_put(np, cmd);
    }
    return SCSI_RESET_SUCCESS;
}

int ncr_abort_work(ncr_ncb* np, Scsi_Cmnd* cmd) {
    // A waiting command has no CCB and has not reached the chip, so unlinking it is the whole
    // abort.
    if (ncr_waiting_remove(np, cmd)) {
        cmd->result = u32(DID_ABORT) << 16;
        ncr_done_list_put(np, cmd);
        return SCSI_ABORT_SUCCESS;
    }
    ncr_ccb* cp = ncr_ccb_of_cmd(np, cmd);
    if (!cp) return SCSI_ABORT_NOT_RUNNING;
    if (np->settle_time) return SCSI_ABORT_SNOOZE;
    if (cp->parked) {
        // Off the start queue, waiting to be sent again: nothing on the bus to stop.
        cp->status[2] = HS_ABORTED;
        cp->status[3] = S_ILLEGAL;
        ncr_ccb_finish(np, cp);
        return SCSI_ABORT_SUCCESS;
    }
    int ret;
    switch (cp->status[2]) {
    case HS_BUSY:
    case HS_NEGOTIATE:
        printk("%s: abort ccb=%p (cancel)\n", np->inst_name, static_cast<void*>(cp));
        // The CCB may already be in the start queue, so it stays there and its start address is
        // changed: the script runs cancel in place of the selection.
        cp->start[4] = ncr_scripth_bus(np, ncs::entry::cancel);
        ret = SCSI_ABORT_PENDING;
        break;
    case HS_DISCONNECT:
        // A disconnected command can be stopped when its target reselects, so the abort is placed
        // in the restart address.
        cp->restart[4] = ncr_scripth_bus(np, ncs::entry::abort);
        ret = SCSI_ABORT_PENDING;
        break;
    default: ret = SCSI_ABORT_NOT_RUNNING; break;
    }
    // SIGP gets the script's attention, so it follows the change of address.
    OUTB(np, NR_ISTAT, ISTAT_SIGP);
    return ret;
}

extern "C" int ncr53c770_abort(Scsi_Cmnd* cmd) {
    ncr_ncb* np = ncr_host_ncb(cmd->host);
    printk("ncr53c8xx_abort: pid=%lu serial_number=%ld serial_number_at_timeout=%ld\n", static_cast<unsigned long>(cmd->pid),
           long(cmd->serial_number), long(cmd->serial_number_at_timeout));
    int sts;
    Scsi_Cmnd* done;
    {
        irq_save_guard guard;
        // Differing serial numbers mean that the command is no longer in the run that timed out,
        // so nothing is aborted.
        sts = cmd->serial_number != cmd->serial_number_at_timeout ? SCSI_ABORT_NOT_RUNNING : ncr_abort_work(np, cmd);
        done = np->done_list;
        np->done_list = nullptr;
    }
    ncr_done_list_run(done);
    return sts;
}

extern "C" int ncr53c770_reset(Scsi_Cmnd* cmd, unsigned flags) {
    ncr_ncb* np = ncr_host_ncb(cmd->host);
    printk("ncr53c8xx_reset: pid=%lu reset_flags=%x serial_number=%ld serial_number_at_timeout=%ld\n",
           static_cast<unsigned long>(cmd->pid), flags, long(cmd->serial_number), long(cmd->serial_number_at_timeout));
    int sts;
    Scsi_Cmnd* done;
    {
        irq_save_guard guard;
        if (cmd->serial_number != cmd->serial_number_at_timeout) sts = SCSI_RESET_NOT_RUNNING;
        else {
            sts = ncr_host_reset_work(np, cmd, (flags & 3) == SCSI_RESET_SYNCHRONOUS);
            // The whole host was reset, not just this command, and the mid-layer is told so by the
            // extra flag.
            if (sts == SCSI_RESET_SUCCESS) sts |= SCSI_RESET_HOST_RESET;
        }
        done = np->done_list;
        np->done_list = nullptr;
    }
    ncr_done_list_run(done);
    return sts;
}

// ---- /proc/scsi/53c770/<n> ----

namespace {

enum : u8 { UC_SETSYNC = 10, UC_SETTAGS = 11, UC_SETDEBUG = 12, UC_SETORDER = 13, UC_SETWIDE = 14, UC_SETFLAG = 15,
            UC_SETVERBOSE = 17 };

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Length of the keyword `word` at p when it stands there as a whole word, else 0.
int word_at(const char* p, int len, const char* word) {
    int n = int(strlen(word));
    if (len < n || memcmp(p, word, size_t(n))) return 0;
    // Without this test, "settagsx" would pass as "settags".
    if (len > n && !is_space(p[n])) return 0;
    return n;
}

int skip_spaces(const char* p, int len) {
    int i = 0;
    while (i < len && is_space(p[i])) i++;
    return i;
}

// Returns the digits read, or 0 if there are none, if something other than a blank follows, or if
// the value passes 65535. Testing after each digit also keeps v from overflowing.
int get_number(const char* p, int len, u32* out) {
    int i = 0;
    u32 v = 0;
    while (i < len && p[i] >= '0' && p[i] <= '9') {
        v = v * 10 + u32(p[i] - '0');
        if (v > 0xffff) return 0;
        i++;
    }
    if (!i || (i < len && !is_space(p[i]))) return 0;
    *out = v;
    return i;
}

} // namespace

int ncr_user_command_parse(ncr_ncb* np, const char* buffer, int length) {
    const char* p = buffer;
    int len = length;
    if (len > 0 && p[len - 1] == '\n') len--;
    u8 cmd;
    int n;
    if ((n = word_at(p, len, "setsync"))) cmd = UC_SETSYNC;
    else if ((n = word_at(p, len, "settags"))) cmd = UC_SETTAGS;
    else if ((n = word_at(p, len, "setorder"))) cmd = UC_SETORDER;
    else if ((n = word_at(p, len, "setverbose"))) cmd = UC_SETVERBOSE;
    else if ((n = word_at(p, len, "setwide"))) cmd = UC_SETWIDE;
    else if ((n = word_at(p, len, "setdebug"))) cmd = UC_SETDEBUG;
    else if ((n = word_at(p, len, "setflag"))) cmd = UC_SETFLAG;
    else return -EINVAL;
    p += n, len -= n;
    u16 target = 0;
    u32 data = 0;
    if (cmd == UC_SETSYNC || cmd == UC_SETTAGS || cmd == UC_SETWIDE || cmd == UC_SETFLAG) {
        n = skip_spaces(p, len);
        if (!n) return -EINVAL;
        p += n, len -= n;
        // Targets form a bit mask: "all" sets 16 bits, and target 3 gives 0x8. "settags 3 8" thus
        // ends with target 0x8 and data 8.
        if ((n = word_at(p, len, "all"))) target = 0xffff;
        else {
            u32 t;
            if (!(n = get_number(p, len, &t)) || t >= MAX_TARGET) return -EINVAL;
            target = u16(1u << t);
        }
        p += n, len -= n;
    }
    switch (cmd) {
    case UC_SETVERBOSE:
    case UC_SETSYNC:
    case UC_SETTAGS:
    case UC_SETWIDE:
        n = skip_spaces(p, len);
        if (!n) return -EINVAL;
        p += n, len -= n;
        if (!(n = get_number(p, len, &data))) return -EINVAL;
        p += n, len -= n;
        // Both are kept in a byte: a larger value would take effect cut to its low 8 bits.
        if ((cmd == UC_SETSYNC || cmd == UC_SETVERBOSE) && data > 255) {
            printk("%s: %s takes a value of at most 255\n", np->inst_name, cmd == UC_SETSYNC ? "setsync" : "setverbose");
            return -EINVAL;
        }
        break;
    case UC_SETORDER:
        n = skip_spaces(p, len);
        if (!n) return -EINVAL;
        p += n, len -= n;
        if ((n = word_at(p, len, "simple"))) data = 0x20;
        else if ((n = word_at(p, len, "ordered"))) data = 0x22;
        else if ((n = word_at(p, len, "default"))) data = 0;
        else return -EINVAL;
        p += n, len -= n;
        break;
    case UC_SETDEBUG:
    case UC_SETFLAG: {
        static const struct { const char* word; u32 bit; } debug_words[] = {
            {"alloc", 0x1}, {"phase", 0x2}, {"queue", 0x8}, {"result", 0x10}, {"scatter", 0x800}, {"script", 0x40},
            {"tiny", 0x80}, {"timing", 0x100}, {"nego", 0x200}, {"tags", 0x400}};
        static const struct { const char* word; u32 bit; } flag_words[] = {{"trace", 1}, {"no_disc", 2}};
        for (;;) {
            n = skip_spaces(p, len);
            // The end is tested before the missing blank, so a bare "setdebug" is valid and gives
            // data 0, which clears the debug flags.
            if (n == len) break;
            if (!n) return -EINVAL;
            p += n, len -= n;
            bool found = false;
            if (cmd == UC_SETDEBUG) {
                for (const auto& w : debug_words)
                    if ((n = word_at(p, len, w.word))) { data |= w.bit, found = true; break; }
            } else {
                for (const auto& w : flag_words)
                    if ((n = word_at(p, len, w.word))) { data |= w.bit, found = true; break; }
            }
            if (!found) return -EINVAL;
            p += n, len -= n;
        }
        break;
    }
    }
    if (skip_spaces(p, len) != len) return -EINVAL;
    // The guard starts after parsing and covers both the shared np->user and its use, so the
    // interrupt and timer paths do not see a half-applied change.
    irq_save_guard guard;
    np->user.cmd = cmd;
    np->user.target = target;
    np->user.data = data;
    ncr_user_command_apply(np);
    // Returns the whole length, with the newline, so the writer sees its data as fully consumed.
    return length;
}

void ncr_user_command_apply(ncr_ncb* np) {
    for (int t = 0; t < MAX_TARGET; t++) {
        // Commands without a target leave the mask at 0, so this loop passes over them and the
        // second switch does the work.
        if (!(np->user.target & (1u << t))) continue;
        ncr_tcb* tp = &np->target[t];
        switch (np->user.cmd) {
        case UC_SETSYNC:
            tp->usrsync = u8(np->user.data);
            ncr_sync_limits_reset(np, t);
            break;
        case UC_SETTAGS:
            tp->usrtags = u8(np->user.data > MAX_TAGS ? MAX_TAGS : np->user.data);
            for (int l = 0; l < MAX_LUN; l++) {
                ncr_lcb* lp = tp->lp[l];
                if (!lp) continue;
                // A setting of 0 becomes one tag, which ncr_lun_tags_update treats as untagged; it
                // also lowers a value above the device's queue depth.
                lp->numtags = lp->maxtags = tp->usrtags ? tp->usrtags : 1;
                ncr_lun_tags_update(np, t, l);
            }
            break;
        case UC_SETWIDE:
            tp->usrwide = u8(np->user.data > np->maxwide ? np->maxwide : np->user.data);
            ncr_sync_limits_reset(np, t);
            break;
        // The flags are replaced, not added to: "setflag 2 trace" clears no_disc for target 2.
        case UC_SETFLAG: tp->usrflag = u8(np->user.data); break;
        }
    }
    switch (np->user.cmd) {
    case UC_SETDEBUG: ncr_debug = np->user.data; break;
    case UC_SETORDER: np->order = u8(np->user.data); break;
    case UC_SETVERBOSE: np->verbose = u8(np->user.data); break;
    }
}

namespace {

// length is the end position in the whole text, not the size of buffer. pos counts the text
// produced so far, including what lies before offset and is not stored.
struct info_window { char* buffer; int length, offset, pos; };

void info_line(info_window& w, const char* fmt, ...) __printf(2, 3);
void info_line(info_window& w, const char* fmt, ...) {
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had, so a cut line must be limited to
    // the 127 characters really in the array.
    if (n > int(sizeof line) - 1) n = int(sizeof line) - 1;
    for (int i = 0; i < n && w.pos < w.length; i++, w.pos++)
        if (w.pos >= w.offset) w.buffer[w.pos - w.offset] = line[i];
}

} // namespace

extern "C" int ncr53c770_proc_info(char* buffer, char** start, long offset, int length, int host_no, int write) {
    scsi_host* host = nullptr;
    for (scsi_host* h = ncr_first_host; h; h = h->next)
        if (h->hostt == ncr_first_template && h->host_no == host_no) {
            host = h;
            break;
        }
    if (!host) return -EINVAL;
    ncr_ncb* np = ncr_host_ncb(host);
    if (write) return ncr_user_command_parse(np, buffer, length);
    // The window is written from the start of buffer, not at offset within it, and the reader has
    // to be told.
    if (start) *start = buffer;
    // The window covers the read's offset and length, so that a reader taking the file in
    // small pieces gets all of it.
    info_window w{buffer, int(offset) + length, int(offset), 0};
    info_line(w, "  Chip NCR53C%s, device id 0x%x, revision id 0x%x\n", np->chip_name, np->device_id, np->revision_id);
    info_line(w, "  On Zorro board at 0x%lx, IRQ %d\n", np->paddr, int(host->irq));
    info_line(w, "  Synchronous period factor %d, max commands per lun %d\n", int(np->minsync), MAX_TAGS);
    if (ncr_debug || ncr_driver_setup.verb > 1)
        info_line(w, "  Debug flags 0x%x, verbosity level %d\n", ncr_debug, int(np->verbose));
    // With 160 characters of text, a read of 50 at offset 100 stops at pos 150 and returns 50; the
    // next, at 150, returns 10, and one at 160 returns 0 to mark the end.
    return w.pos > w.offset ? w.pos - w.offset : 0;
}
