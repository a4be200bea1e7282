// The 53C9x core: host records, chip identification and set-up, queueing and selection,
// the /proc text and the state dump.
#include "esp.h"
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/delay.h>
#include <asm/mmu.h>
#include <asm/system.h>

esp* esp_chain;
// esp_count follows the records on the chain and numbers the units; esp_in_use grows only once a
// chip has been set up.
int esp_count, esp_in_use, esp_running;

namespace {

struct cmd_name { u8 code; const char* text; };
constexpr cmd_name cmd_names[] = {
    {0x00, "ESP_NOP"}, {0x01, "FIFO_FLUSH"}, {0x02, "RSTESP"}, {0x03, "RSTSCSI"}, {0x40, "RESLCTSEQ"},
    {0x41, "SLCTNATN"}, {0x42, "SLCTATN"}, {0x43, "SLCTATNSTOP"}, {0x44, "ENSLCTRESEL"}, {0x45, "DISSELRESEL"},
    {0x46, "SLCTATN3"}, {0x47, "RESLCTSEQ"}, {0x20, "SNDMSG"}, {0x21, "SNDSTATUS"}, {0x22, "SNDDATA"},
    {0x23, "DISCSEQ"}, {0x24, "TERMSEQ"}, {0x25, "TRGTCMDCOMPSEQ"}, {0x27, "DISC"}, {0x28, "RCVMSG"},
    {0x29, "RCVCMD"}, {0x2a, "RCVDATA"}, {0x2b, "RCVCMDSEQ"}, {0x10, "TRANSINFO"}, {0x11, "INICMDSEQCOMP"},
    {0x12, "MSGACCEPTED"}, {0x18, "TPAD"}, {0x1a, "SATN"}, {0x1b, "RATN"},
};

// The DMA bit is masked off before the search, so 0xc2 is found as 0x42, SLCTATN.
const char* esp_cmd_name(u8 c) {
    for (const cmd_name& n : cmd_names)
        if (n.code == (c & 0x7f)) return n.text;
    return "ESP_Unknown";
}

struct phase_name { u8 code; const char* text; };
constexpr phase_name phase_names[] = {
    {not_issued, "UNISSUED"}, {in_slct_norm, "SLCTNORM"}, {in_slct_stop, "SLCTSTOP"}, {in_slct_msg, "SLCTMSG"},
    {in_slct_tag, "SLCTTAG"}, {in_slct_sneg, "SLCTSNEG"}, {in_datain, "DATAIN"}, {in_dataout, "DATAOUT"},
    {in_data_done, "DATADONE"}, {in_msgin, "MSGIN"}, {in_msgincont, "MSGINCONT"}, {in_msgindone, "MSGINDONE"},
    {in_msgout, "MSGOUT"}, {in_msgoutdone, "MSGOUTDONE"}, {in_cmdbegin, "CMDBEGIN"}, {in_cmdend, "CMDEND"},
    {in_status, "STATUS"}, {in_freeing, "FREEING"}, {in_the_dark, "CLUELESS"}, {in_abortone, "ABORTONE"},
    {in_abortall, "ABORTALL"}, {in_resetdev, "RESETDEV"}, {in_resetbus, "RESETBUS"}, {in_tgterror, "TGTERROR"},
};

// Indexed by the revision, so the order must follow the values ESP100 to FSC; FAS_UNKNOWN has no
// entry and esp_proc_info checks for it.
const char* model_lines[] = {"ESP100 (NCR53C90)\n", "ESP100A (NCR53C90A)\n", "ESP236 (NCR53C9x)\n",
                             "Emulex FAS236\n", "FPESP100A\n", "Generic FAST\n", "QLogic FAS366\n",
                             "Emulex FAS216\n", "Symbios Logic 53C9x-2\n"};

// The queues are linked through host_private, so a command can be on only one of them at a time.
// The new link is cleared first because null marks the end.
void queue_tail(Scsi_Cmnd** q, Scsi_Cmnd* c) {
    c->host_private = nullptr;
    while (*q) q = reinterpret_cast<Scsi_Cmnd**>(&(*q)->host_private);
    *q = c;
}

void queue_head(Scsi_Cmnd** q, Scsi_Cmnd* c) {
    c->host_private = *q;
    *q = c;
}

// Answers null for an empty queue. The link of the command taken is cleared, so it no longer leads
// into the queue it left.
Scsi_Cmnd* queue_pop(Scsi_Cmnd** q) {
    Scsi_Cmnd* c = *q;
    if (c) *q = esp_link(c), c->host_private = nullptr;
    return c;
}

// Points the scratch area at the first piece of data. A board's map hook replaces only the address
// step, and the residual and entry fields are already set when it runs.
void esp_map_buffers(esp* e, Scsi_Cmnd* cmd) {
    scsi_scratch& s = cmd->scratch;
    if (!cmd->use_sg) {
        s.this_residual = cmd->request_bufflen;
        s.sg_left = 0;
        s.sg_entry = u32(uintptr_t(cmd->request_buffer));
        if (e->ops.map_single) e->ops.map_single(e, cmd);
        else s.data_ptr = s.buffer_bus_addr = u32(iopa(reinterpret_cast<unsigned long>(cmd->request_buffer)));
        return;
    }
    scsi_sg* sg = static_cast<scsi_sg*>(cmd->buffer);
    s.sg_entry = u32(uintptr_t(sg));
    // Counts the entries after the current one: a list of three starts with 2 left.
    s.sg_left = cmd->use_sg - 1u;
    s.this_residual = sg->length;
    if (e->ops.map_scatter) e->ops.map_scatter(e, cmd);
    else s.data_ptr = u32(iopa(reinterpret_cast<unsigned long>(sg->address)));
}

void print_cmd_line(Scsi_Cmnd* c) {
    printk("[tgt<%02x> lun<%02x> pphase<%s> cphase<%s>]", unsigned(c->target), unsigned(c->lun),
           esp_phase_name(c->scratch.prev_phase), esp_phase_name(c->scratch.phase));
}

// A chip that cannot be driven is refused rather than stopping the system.
bool family_known(esp* e) {
    if (e->revision == FAS366) {
        printk("esp%d: QLogic FAS366 is not supported, host not used\n", e->unit);
        return false;
    }
    if (e->revision == FAS_UNKNOWN) {
        printk("esp%d: what could it be... I wonder... host not used\n", e->unit);
        return false;
    }
    return true;
}

} // namespace

// The step-by-step trace goes to the kernel log at the debug level, in whole lines: on the
// console it would drown everything else, one line per command, interrupt and phase.
// Another subsystem's line still open in the log: the trace waits for it to end.
extern "C" int line_start_pending;

namespace {
// One buffer for all hosts; the functions that use it keep interrupts off while they do.
char trace_line[1024];
size_t trace_len;
}

// Collects text until a line is complete, prints everything up to the last newline and moves the
// rest to the front for the next call.
void esp_trace(const char* fmt, ...) {
    irq_save_guard guard;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(trace_line + trace_len, sizeof trace_line - trace_len, fmt, args);
    va_end(args);
    // vsnprintf answers the length it wanted, not what fitted. With 950 characters held and 100
    // more wanted, 73 are added, giving 1023, so the terminator still fits.
    if (n > 0) trace_len += size_t(n) < sizeof trace_line - trace_len ? size_t(n) : sizeof trace_line - trace_len - 1;
    size_t end = trace_len;
    while (end && trace_line[end - 1] != '\n') end--;
    // An unfinished line waits until 960 characters are held; past that it is printed as it is,
    // with a newline added.
    if (!end && trace_len < sizeof trace_line - 64) return;
    // While another line is open in the log the text is kept, but once 960 characters are reached
    // all of it is dropped to make room.
    if (!line_start_pending) {
        if (trace_len >= sizeof trace_line - 64) trace_len = 0;
        return;
    }
    if (!end) end = trace_len;
    // The terminator may fall on the first character of the next line, so that character is saved
    // and put back before the rest is moved.
    char keep = trace_line[end];
    trace_line[end] = 0;
    printk("<7>%s%s", trace_line, trace_line[end - 1] == '\n' ? "" : "\n");
    trace_line[end] = keep;
    memmove(trace_line, trace_line + end, trace_len - end);
    trace_len -= end;
}

// Does nothing while another line is open in the log; the text then stays for a later call.
void esp_trace_flush() {
    irq_save_guard guard;
    if (!trace_len || !line_start_pending) return;
    trace_line[trace_len] = 0;
    printk("<7>%s\n", trace_line);
    trace_len = 0;
}

const char* esp_phase_name(u32 phase) {
    for (const phase_name& n : phase_names)
        if (n.code == phase) return n.text;
    return "UNKNOWN";
}

void esp_advance_phase(Scsi_Cmnd* cmd, u8 phase) {
    cmd->scratch.prev_phase = cmd->scratch.phase;
    cmd->scratch.phase = phase;
    esp_trace("<%s>", esp_phase_name(phase));
}

// Commands for the chip go through here so that the last 32 are on record; the index wraps from 31
// to 0, and esp_state_print reads the ring backwards.
void esp_cmd(esp* e, u8 cmd) {
    e->command_log[e->command_log_next] = cmd;
    e->command_log_next = (e->command_log_next + 1) & 31;
    esp_write(e, ESP_CMD, cmd);
}

esp* esp_host_allocate(scsi_host_template* t, void* board_cookie) {
    scsi_host* h = scsi_register(t, ESP_PRIVATE_SIZE);
    // Stopping here means callers get a record in every case and need no null check.
    if (!h) panic("Cannot register ESP SCSI host");
    esp* e = esp_of(h);
    memset(e, 0, sizeof(esp));
    e->host = h;
    e->board_cookie = board_cookie;
    e->unit = esp_count++;
    // Registers lie 4 bytes apart: configuration 1, number 8, is at byte 32, and the last one,
    // number 14, at byte 56.
    e->register_shift = 2;
    // Added at the end, so the chain keeps the order in which hosts were allocated.
    esp** p = &esp_chain;
    while (*p) p = &(*p)->next;
    *p = e;
    e->next = nullptr;
    return e;
}

void esp_host_unlink(esp* e) {
    // Walking the links rather than the records lets the first host be removed like any other. A
    // record that is not on the chain changes nothing, the count included.
    for (esp** p = &esp_chain; *p; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            esp_count--;
            return;
        }
    }
}

// Returns false for a chip of a family this core cannot drive.
bool esp_chip_reset(esp* e) {
    esp_cmd(e, ESP_CMD_RC);
    esp_cmd(e, ESP_CMD_NULL | ESP_CMD_DMA);
    // A FAST chip gets this write between the two DMA NOPs, and its identification is read only
    // after the second one.
    if (e->revision == FAST) esp_write(e, ESP_CFG2, 0x40);
    esp_cmd(e, ESP_CMD_NULL | ESP_CMD_DMA);
    // Nanoseconds at first: at 40 MHz a cycle is 25000 ps, giving 875. The value is worked out
    // afresh at each reset, so the later division by four does not pile up.
    e->max_period = 35 * e->clock_cycle_ps / 1000;
    if (e->revision == FAST) {
        u8 id = esp_read(e, ESP_UID);
        // The upper five bits give the family and the lower three the version: 0x12 is family 2,
        // version 2, a FAS216.
        unsigned family = id >> 3, version = id & 7;
        if (family == 2) e->revision = version == 2 ? FAS216 : FAS236;
        else if (family == 0x0a) e->revision = FAS366;
        else if (family == 0x14) e->revision = version == 2 ? FSC : FAS_UNKNOWN;
        else if (family == 0) e->revision = version == 2 ? FAS100A : FAS_UNKNOWN;
        else e->revision = FAS_UNKNOWN;
        static const char* const names[] = {"", "", "", "Emulex FAS236", "Emulex FPESP100A", "fast",
                                            "QLogic FAS366", "Emulex FAS216", "Symbios Logic 53CF9x-2", "unknown!"};
        printk("esp%d: FAST chip is %s (family=%d, version=%d)\n", e->unit, names[e->revision], int(family),
               int(version));
        e->min_period = e->clock_cycle_ps / 250;
    } else {
        e->min_period = e->clock_cycle_ps / 200;
    }
    // A chip that cannot be driven is left here, before its clock and timing registers are
    // written. The revision stays set for family_known to report.
    if (e->revision == FAS366 || e->revision == FAS_UNKNOWN) return false;
    esp_write(e, ESP_CFACT, e->ccf);
    esp_write(e, ESP_SPER, 0);
    esp_write(e, ESP_SOFF, 0);
    // These mirror what the chip now holds, and esp_load_sync relies on them to skip needless
    // writes. Zero offset means asynchronous transfers.
    e->last_stp = e->last_soff = 0;
    esp_write(e, ESP_TIMEO, u8(e->selection_timeout));
    // Synchronous periods are negotiated in units of 4 ns, so both limits are rounded up to that:
    // 875 ns becomes 219, and 100 ns becomes 25.
    e->max_period = (e->max_period + 3) >> 2;
    e->min_period = (e->min_period + 3) >> 2;
    esp_write(e, ESP_CFG1, e->config1);
    switch (e->revision) {
    case ESP100: break;
    case ESP100A: esp_write(e, ESP_CFG2, e->config2); break;
    case ESP236:
        esp_write(e, ESP_CFG2, e->config2);
        e->last_cfg3 = e->config3[0];
        esp_write(e, ESP_CFG3, e->last_cfg3);
        break;
    case FAS236: case FAS216: case FSC: case FAS100A: {
        esp_write(e, ESP_CFG2, e->config2);
        u8 bit = e->revision == FAS100A ? 0x01 : 0x08;
        // The bit goes into all eight entries because esp_load_sync writes the target's own entry
        // before a selection; set in the first alone, it would be lost with the next target.
        for (u8& c : e->config3) c |= bit;
        e->last_cfg3 = e->config3[0];
        esp_write(e, ESP_CFG3, e->last_cfg3);
        if (e->revision == FAS100A) {
            e->read_assert_delay = 32;
        } else {
            e->read_assert_delay = e->differential ? 0 : 16;
            // A stored factor of 0 means 8. At 40 MHz the timeout becomes 275 * 40000 / (7668 * 8)
            // = 179, in place of the 167 written earlier.
            u32 ccf = e->ccf ? e->ccf : 8;
            e->selection_timeout = 275 * (e->clock_hz / 1000) / (7668 * ccf);
            esp_write(e, ESP_TIMEO, u8(e->selection_timeout));
            if (e->revision == FSC && !e->differential) esp_write(e, ESP_CFG4, 0x04);
        }
        break;
    }
    default: break;
    }
    // Reading the interrupt register clears what the reset may have left pending.
    esp_read(e, ESP_INTRPT);
    udelay(100);
    return true;
}

// The change to configuration 1 lasts only for the bus reset; the host's own value goes back
// afterwards, and the last read clears an interrupt raised meanwhile. A refused chip gets no bus
// reset.
void esp_bus_reset_at_boot(esp* e) {
    if (e->ops.dma_board_reset) e->ops.dma_board_reset(e);
    if (!esp_chip_reset(e)) return;
    esp_write(e, ESP_CFG1, esp_read(e, ESP_CFG1) | 0x40);
    esp_cmd(e, ESP_CMD_RS);
    udelay(400);
    esp_write(e, ESP_CFG1, e->config1);
    esp_read(e, ESP_INTRPT);
}

bool esp_host_initialize(esp* e) {
    // The clock in steps of 5 MHz, rounded up: 25 MHz gives 5 and 40 MHz gives 8. A clock of 5 MHz
    // or less, or a factor above 8, falls back to 20 MHz and 4.
    u32 f = e->clock_hz <= 5000000 ? 0 : u8((e->clock_hz + 4999999) / 5000000);
    if (f == 0 || f > 8) {
        e->clock_hz = 20000000;
        f = 4;
    }
    // The register form differs from the factor itself: 8 is written as 0, and 1 is raised to 2.
    // The timing sums below keep using f.
    e->ccf = f == 8 ? 0 : f == 1 ? 2 : u8(f);
    e->clock_cycle_ps = 1000000000 / (e->clock_hz / 1000);
    // At 40 MHz this is 7682 * 8 * 25000 / 1000 = 1536400; the product before the division still
    // fits in 32 bits.
    e->clock_tick = 7682 * f * e->clock_cycle_ps / 1000;
    e->selection_timeout = 275 * (e->clock_hz / 1000) / (8192 * f);
    e->default_sync_period = 50;
    printk("SCSI ID %d Clk %dMHz CCF=%d TOut %d ", e->scsi_id, int(e->clock_hz / 1000000), int(f),
           int(e->selection_timeout));
    scsi_host* h = e->host;
    h->base = reinterpret_cast<unsigned long>(e->chip_regs);
    h->this_id = e->scsi_id;
    h->irq = e->irq;
    e->scsi_id_mask = u8(1u << e->scsi_id);
    // With id 7 this gives 0x17.
    e->config1 = u8((e->scsi_id & 7) | 0x10);
    e->config2 = 0x0a;
    // The model is found by seeing which configuration registers hold a value: without
    // configuration 2 it is an ESP100, without configuration 3 an ESP100A. The upper three bits of
    // configuration 2 are ignored in the comparison.
    esp_write(e, ESP_CFG2, 0x0a);
    if ((esp_read(e, ESP_CFG2) & ~0xe0) != 0x0a) {
        printk("NCR53C90(esp100)\n");
        e->revision = ESP100;
    } else {
        e->config2 = 0;
        esp_write(e, ESP_CFG2, 0);
        esp_write(e, ESP_CFG3, 5);
        if (esp_read(e, ESP_CFG3) != 5) {
            printk("NCR53C90A(esp100a)\n");
            e->revision = ESP100A;
        } else {
            memset(e->config3, 0, sizeof e->config3);
            e->last_cfg3 = 0;
            esp_write(e, ESP_CFG3, 0);
            // From here the clock decides, not a register: above 25 MHz the chip counts as FAST,
            // and esp_chip_reset narrows that down by its identification.
            if (f > 5) {
                printk("NCR53C9XF(espfast)\n");
                e->revision = FAST;
                // In units of 4 ns: 25 asks for 100 ns, against 200 ns for the 50 set above.
                e->default_sync_period = 25;
            } else {
                printk("NCR53C9x(esp236)\n");
                e->revision = ESP236;
            }
        }
    }
    e->premature_intr_workaround = 0;
    e->issue_SC = e->current_SC = e->disconnected_SC = nullptr;
    e->targets_present = 0;
    e->resetting_bus = e->negotiating = 0;
    memset(e->command_log, 0, sizeof e->command_log);
    e->command_log_next = 0;
    memset(e->msg_out, 0, sizeof e->msg_out);
    memset(e->msg_in, 0, sizeof e->msg_in);
    e->msg_out_len = e->msg_in_len = e->msg_out_count = e->msg_in_count = 0;
    e->last_msg_out = e->last_msg_in = 0;
    e->last_soff = e->last_stp = e->last_cfg3 = 0xff;
    esp_bus_reset_at_boot(e);
    // The boot reset returns nothing, so a refused chip is recognised by its revision. The host is
    // counted as in use only after this check.
    if (!family_known(e)) return false;
    esp_in_use++;
    return true;
}

int esp_queue(Scsi_Cmnd* cmd, scsi_done_fn done) {
    esp* e = esp_of(cmd->host);
    cmd->host_done = done;
    cmd->scratch.phase = not_issued;
    if (e->ops.board_led_on) e->ops.board_led_on(e);
    esp_trace("esp_queue: target=%d lun=%d ", int(cmd->target), int(cmd->lun));
    esp_trace("N<%02x,%02x>", unsigned(cmd->target), unsigned(cmd->lun));
    esp_map_buffers(e, cmd);
    // Saved right after mapping, so a restore that comes before any later save goes back to the
    // start of the data.
    esp_pointers_save(e, cmd);
    cmd->scratch.status_byte = 1;
    cmd->scratch.message_byte = 0xff;
    cmd->scratch.prev_phase = 0;
    // Sense data belongs to the command that just failed, and another command reaching the target
    // first could wipe it out, so this request goes ahead of the queue.
    if (cmd->cmnd[0] == REQUEST_SENSE) {
        esp_trace("RQSENSE\n");
        queue_head(&e->issue_SC, cmd);
    } else {
        esp_trace("\n");
        queue_tail(&e->issue_SC, cmd);
    }
    // Started at once only when no command is on the bus and no bus reset is under way; otherwise
    // it waits on issue_SC.
    if (!e->current_SC && !e->resetting_bus) esp_exec_cmd(e);
    esp_trace_flush();
    return 0;
}

// Refuses every command without queueing it; work is taken through esp_queue.
int esp_command(Scsi_Cmnd* cmd) {
    printk("esp%d: esp_command() called...\n", esp_of(cmd->host)->unit);
    return -1;
}

// Gives back the saved-pointer entry as well, so a command cannot be restored after this. The hook
// is chosen by use_sg, the same test esp_map_buffers makes.
void esp_unmap_buffers(esp* e, Scsi_Cmnd* cmd) {
    for (esp_saved_pointers& s : e->saved_pointers)
        if (s.cmd == cmd) s.cmd = nullptr;
    if (cmd->use_sg) {
        if (e->ops.unmap_scatter) e->ops.unmap_scatter(e, cmd);
    } else if (e->ops.unmap_single) {
        e->ops.unmap_single(e, cmd);
    }
}

namespace {

// Looks through the command on the bus and both queues, which together are all the commands the
// host holds.
bool on_a_queue(esp* e, Scsi_Cmnd* cmd) {
    if (e->current_SC == cmd) return true;
    Scsi_Cmnd* const queues[] = {e->issue_SC, e->disconnected_SC};
    for (Scsi_Cmnd* q : queues)
        for (Scsi_Cmnd* c = q; c; c = esp_link(c))
            if (c == cmd) return true;
    return false;
}

// The command's own entry, else a free one, else one of a command the host no longer holds.
esp_saved_pointers* saved_slot(esp* e, Scsi_Cmnd* cmd) {
    esp_saved_pointers* free = nullptr;
    for (esp_saved_pointers& s : e->saved_pointers) {
        if (s.cmd == cmd) return &s;
        if (!s.cmd && !free) free = &s;
    }
    if (free) return free;
    // Reached only when all eight entries belong to other commands. The entry of one that has left
    // the host may be reused; null comes back only if all eight are still held.
    for (esp_saved_pointers& s : e->saved_pointers)
        if (!on_a_queue(e, s.cmd)) return &s;
    return nullptr;
}

} // namespace

// Records where the data transfer stands, overwriting what was saved earlier for the same command;
// without an entry to use, nothing is saved.
void esp_pointers_save(esp* e, Scsi_Cmnd* cmd) {
    esp_saved_pointers* s = saved_slot(e, cmd);
    if (!s) return;
    s->cmd = cmd;
    s->p = {cmd->scratch.data_ptr, cmd->scratch.sg_entry, cmd->scratch.this_residual, cmd->scratch.sg_left};
}

// A command with no saved entry keeps its present pointers.
void esp_pointers_restore(esp* e, Scsi_Cmnd* cmd) {
    for (const esp_saved_pointers& s : e->saved_pointers) {
        if (s.cmd != cmd) continue;
        cmd->scratch.data_ptr = s.p.data_ptr;
        cmd->scratch.sg_entry = s.p.sg_entry;
        cmd->scratch.this_residual = s.p.residual;
        cmd->scratch.sg_left = s.p.sg_left;
        return;
    }
}

// Brings the chip to the target's transfer settings, and writes nothing if the last target used
// the same ones. One difference rewrites them all. Configuration 3 is left alone on ESP100 and
// ESP100A.
void esp_load_sync(esp* e, Scsi_Cmnd* cmd) {
    scsi_device* d = cmd->device;
    unsigned t = cmd->target & 7;
    if (e->last_soff != d->sync_max_offset || e->last_stp != d->sync_min_period ||
        (e->revision > ESP100A && e->last_cfg3 != e->config3[t])) {
        e->last_soff = d->sync_max_offset;
        esp_write(e, ESP_SOFF, e->last_soff);
        e->last_stp = d->sync_min_period;
        esp_write(e, ESP_SPER, e->last_stp);
        if (e->revision > ESP100A) {
            e->last_cfg3 = e->config3[t];
            esp_write(e, ESP_CFG3, e->last_cfg3);
        }
    }
}

void esp_exec_cmd(esp* e) {
    // With a disconnected command about, a pending interrupt may be its target coming back, so the
    // new command stays on issue_SC and no selection is started.
    if (e->disconnected_SC && e->ops.dma_irq_pending(e)) return;
    Scsi_Cmnd* sp = queue_pop(&e->issue_SC);
    // An empty queue is a caller's slip: there is simply nothing to start.
    if (!sp) return;
    e->current_SC = sp;
    e->msg_out_len = 0;
    e->negotiating = 0;
    scsi_device* d = sp->device;
    u8 lun = u8(sp->lun & 7);
    unsigned target = sp->target & 7;
    u8* p = e->command_buffer;
    // Only commands of 6, 10 or 12 bytes go out together with the selection. For other lengths the
    // selection stops after the message byte, and the pointer and count set here say what is still
    // to be sent.
    bool slow = !(sp->cmd_len == 6 || sp->cmd_len == 10 || sp->cmd_len == 12);
    e->slow_command = slow;
    if (slow) e->slow_command_left = sp->cmd_len, e->slow_command_ptr = sp->cmnd;
    u8 the_esp_command;
    // Sync has been settled with this device, so only an identify byte leads: 0xc0 plus the LUN
    // when it may disconnect, 0x80 plus the LUN when not. LUN 2 with disconnection gives 0xc2.
    if (d->sync_negotiate) {
        *p++ = u8((d->may_disconnect ? 0xc0 : 0x80) | lun);
        if (e->slow_command) {
            esp_advance_phase(sp, in_slct_stop);
            the_esp_command = ESP_CMD_SELAS | ESP_CMD_DMA;
        } else {
            esp_advance_phase(sp, in_slct_norm);
            the_esp_command = ESP_CMD_SELA | ESP_CMD_DMA;
        }
    } else if (!(e->targets_present & (1u << target)) || !d->may_disconnect) {
        printk("esp: Selecting device for first time. target=%d lun=%d\n", int(target), int(lun));
        // Takes effect with a later command: the identify byte below still forbids disconnecting.
        // Once the target is marked present, the next command can then reach the negotiation
        // branch.
        if (!d->slow_handshake && !d->may_disconnect) d->may_disconnect = 1;
        *p++ = u8(0x80 | lun);
        e->last_msg_out = 0x08;
        esp_advance_phase(sp, in_slct_norm);
        the_esp_command = ESP_CMD_SELA | ESP_CMD_DMA;
        // Until a negotiation succeeds the device is driven asynchronously, and esp_load_sync
        // below passes these zeros to the chip.
        d->sync_max_offset = d->sync_min_period = 0;
    } else {
        bool toshiba = d->type == 5 && !strncmp(d->vendor, "TOSHIBA", 7);
        u8 period = u8(e->default_sync_period), offset = 15;
        if (d->slow_handshake) period = offset = 0;
        if (toshiba) {
            printk("esp%d: Disabling sync for buggy Toshiba CDROM.\n", e->unit);
            period = offset = 0;
        }
        // The synchronous transfer request: extended message, three bytes long, code 1, then
        // period and offset. Usually it asks for an offset of 15; an offset of 0 asks for
        // asynchronous transfers.
        e->msg_out[0] = 0x01, e->msg_out[1] = 0x03, e->msg_out[2] = 0x01;
        e->msg_out[3] = period, e->msg_out[4] = offset;
        e->msg_out_len = 5;
        // Set as the request goes out, so the next command for this device takes the first branch
        // and does not negotiate again.
        d->sync_negotiate = 1;
        e->negotiating = 1;
        // Devices of SCSI level 2 or below lose disconnection unless they are tapes (type 1). The
        // setting stays with the device, so later commands identify with 0x80 too.
        if ((d->scsi_level <= 2 && d->type != 1) || toshiba || d->slow_handshake) {
            printk("<6>esp%d: Disabling DISCONNECT for target %d lun %d\n", e->unit, int(target), int(lun));
            d->may_disconnect = 0;
            *p++ = u8(0x80 | lun);
        } else {
            *p++ = u8(0xc0 | lun);
        }
        // The selection must stop after the identify byte so that the five message bytes can
        // follow. Even a 6-byte command therefore has to be sent separately afterwards.
        e->slow_command = 1;
        e->slow_command_left = sp->cmd_len;
        e->slow_command_ptr = sp->cmnd;
        esp_advance_phase(sp, in_slct_msg);
        the_esp_command = ESP_CMD_SELAS | ESP_CMD_DMA;
    }
    // A 10-byte command makes 11 bytes with the identify byte, and the longest, 12 bytes, makes
    // 13, which fits the boards' 16-byte buffers. A slow command leaves the identify byte alone in
    // the buffer.
    if (!e->slow_command)
        for (unsigned i = 0; i < sp->cmd_len && i < MAX_COMMAND_SIZE; i++) *p++ = sp->cmnd[i];
    // Register 4 has two roles: written it names the target to select, read it gives the status.
    esp_write(e, ESP_BUSID, u8(target));
    // Must come before the selection command, since the chip may go straight on to data with
    // whatever settings it holds.
    esp_load_sync(e, sp);
    unsigned n = unsigned(p - e->command_buffer);
    e->selection_bytes = u8(n);
    if (e->pio_commands) {
        // Bytes left in the FIFO would otherwise go out ahead of the identify byte. The processor
        // fills the FIFO itself, so the command is sent without the DMA bit: 0xc2 becomes 0x42.
        esp_cmd(e, ESP_CMD_FLUSH);
        for (unsigned i = 0; i < n; i++) esp_write(e, ESP_FDATA, e->command_buffer[i]);
        esp_cmd(e, the_esp_command & ~ESP_CMD_DMA);
    } else {
        esp_write(e, ESP_TCLOW, u8(n));
        esp_write(e, ESP_TCMED, 0);
        e->ops.dma_init_write(e, e->command_buffer_bus, int(n));
        esp_cmd(e, the_esp_command);
    }
}

int esp_proc_info(char* buffer, char** start, long offset, int length, int host_no, int write) {
    if (write) return -EINVAL;
    esp* e = esp_chain;
    while (e && e->host->host_no != host_no) e = e->next;
    if (!e) return -EINVAL;
    // The report is short; build it whole, then hand back the window asked for.
    static char report[2048];
    int n = 0;
    auto put = [&](const char* fmt, auto... a) {
        // snprintf answers the length it wanted, so the total is held to the buffer's size and
        // later calls add nothing once it is full.
        if (n < int(sizeof report)) n += snprintf(report + n, sizeof report - size_t(n), fmt, a...);
        if (n > int(sizeof report)) n = int(sizeof report);
    };
    put("%s", "ESP Host Adapter:\n");
    put("%s", "\tESP Model\t\t");
    put("%s", e->revision <= FSC ? model_lines[e->revision] : "Unknown!\n");
    put("%s", "\tLive Targets\t\t[ ");
    for (int i = 0; i < 15; i++)
        if (e->targets_present & (1u << i)) put("%d ", i);
    put("%s", "]\n\n");
    put("%s", "Target #\tconfig3\t\tSync Capabilities\tDisconnect\n");
    for (int i = 0; i < 15; i++) {
        if (!(e->targets_present & (1u << i))) continue;
        // A target may be marked live with no device record; it is then listed with zeros and no
        // disconnection.
        scsi_device* d = e->host->devices;
        while (d && d->id != unsigned(i)) d = d->next;
        put("%d\t\t", i);
        // There are eight configuration 3 entries but fifteen rows are possible, so the higher
        // targets show 0.
        put("%08lx\t", (unsigned long)(i < 8 ? e->config3[i] : 0));
        put("[%02lx,%02lx]\t\t\t", (unsigned long)(d ? d->sync_max_offset : 0),
            (unsigned long)(d ? d->sync_min_period : 0));
        put("%s\n", d && d->may_disconnect ? "yes" : "no");
    }
    if (offset < 0 || length < 0) return 0;
    // Cuts the window to the text there is: with 300 characters, offset 256 and length 100, it
    // ends at 300 and 44 is returned. An offset at or past the end returns 0.
    int end = n < offset + length ? n : int(offset + length);
    if (end > offset) memcpy(buffer + offset, report + offset, size_t(end - offset));
    if (start) *start = buffer + offset;
    return end > offset ? end - int(offset) : 0;
}

// The flag names for the status start at bit 3, because the lower three bits hold the bus phase. A
// status of 0x91 prints as DATA-IN with TCOUNT_ZERO and IRQ.
void esp_print_regs(u8 ireg, u8 sreg, u8 seqreg) {
    static const char* const ibits[] = {"SLCT_NATN ", "SLCT_ATN ", "RSLCT ", "FDONE ", "BSERV ", "DISCNCT ",
                                        "ILL_CMD ", "SCSI_BUS_RESET "};
    printk("INTREG< ");
    for (int i = 0; i < 8; i++)
        if (ireg & (1u << i)) printk("%s", ibits[i]);
    printk(">");
    printk(" ");
    static const char* const phases[] = {"DATA-OUT", "DATA-IN", "COMMAND", "STATUS", "unknown", "unknown",
                                         "MSG-OUT", "MSG_IN"};
    printk("STATUS<");
    printk("%s,", phases[sreg & 7]);
    static const char* const sbits[] = {"TRANS_DONE,", "TCOUNT_ZERO,", "P_ERROR,", "SPAM,", "IRQ,"};
    for (int i = 0; i < 5; i++)
        if (sreg & (0x08u << i)) printk("%s", sbits[i]);
    printk(">");
    printk(" ");
    static const char* const steps[] = {"SLCT_ARB_CMPLT", "1BYTE_MSG_SENT", "NOT_IN_CMD_PHASE", "CMD_BYTES_LOST",
                                        "CMD_SENT_OK"};
    printk("STEP<%s>", seqreg < 5 ? steps[seqreg] : "UNKNOWN");
    printk("\n");
}

void esp_state_print(esp* e) {
    printk("esp%d: dumping state\n", e->unit);
    e->ops.dma_show_state(e);
    printk("esp%d: SW [sreg<%02x> sstep<%02x> ireg<%02x>]\n", e->unit, e->sreg, e->seqreg, e->ireg);
    // The interrupt register is read last, because reading it clears the latched status and step.
    // A dump therefore uses up an interrupt that was still pending.
    u8 s = esp_read(e, ESP_STATUS), q = esp_read(e, ESP_SSTEP), i = esp_read(e, ESP_INTRPT);
    printk("esp%d: HW reread [sreg<%02x> sstep<%02x> ireg<%02x>]\n", e->unit, s, q, i);
    printk("esp%d: last ESP cmds [", e->unit);
    for (int k = 1; k <= 4; k++) {
        // Newest first; the mask carries the index back over the start, so with the next slot at 0
        // the last command is found at 31.
        u8 c = e->command_log[(e->command_log_next - k) & 31];
        printk("<");
        printk("%s%s", esp_cmd_name(c), (c & ESP_CMD_DMA) ? "+DMA" : "");
        printk(">");
    }
    printk("]\n");
    if (e->current_SC) {
        printk("esp%d: current command ", e->unit);
        print_cmd_line(e->current_SC);
    }
    printk("\n");
    printk("esp%d: disconnected ", e->unit);
    for (Scsi_Cmnd* c = e->disconnected_SC; c; c = esp_link(c)) print_cmd_line(c);
    printk("\n");
}

// Polls the status only and leaves the interrupt register unread, so the interrupt is still there
// for the caller to handle. A limit of 1000 reads waits a little over 2 ms; a limit of 0 answers
// false at once.
bool esp_wait_intr(esp* e, unsigned long reads) {
    for (unsigned long i = 0; i < reads; i++) {
        if (esp_read(e, ESP_STATUS) & ESP_STAT_INTR) return true;
        udelay(2);
    }
    return false;
}

// Queue helpers for the other files of the core.
void esp_queue_tail(Scsi_Cmnd** q, Scsi_Cmnd* c) { queue_tail(q, c); }
void esp_queue_head(Scsi_Cmnd** q, Scsi_Cmnd* c) { queue_head(q, c); }
Scsi_Cmnd* esp_queue_pop(Scsi_Cmnd** q) { return queue_pop(q); }
