// The WD33C93 core: queueing, selection (plain or select-and-transfer), programmed-I/O and
// DMA data phases, messages, negotiation, disconnect and reselection, abort and reset. The
// board front ends hand in the chip's two ports and their DMA routines.
#include "wd33c93.h"
#include "wd33c93_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/irq.h>
#include <asm/delay.h>
#include <asm/system.h>

// Runs SCSI commands on the chip, with one command on the bus at a time per host.
// wd33c93_queuecommand puts a command on input_Q, wd33c93_start_next picks one whose target and
// LUN are idle, and wd33c93_interrupt carries it on from phase to phase until it completes or
// disconnects. WD33C93_hostdata keeps an unfinished command in input_Q, selecting, connected or
// disconnected_Q, and a busy bit covers it from its start to its end. This pointer heads the list
// of hosts, which wd33c93_host_init extends and wd33c93_forget shortens.
scsi_host* wd33c93_instance_list;

namespace {

enum : u8 {
    WD_OWN_ID = 0x00, WD_CONTROL = 0x01, WD_TIMEOUT_PERIOD = 0x02, WD_CDB_1 = 0x03, WD_TARGET_LUN = 0x0F,
    WD_COMMAND_PHASE = 0x10, WD_SYNCHRONOUS_TRANSFER = 0x11, WD_TRANSFER_COUNT_MSB = 0x12, WD_DESTINATION_ID = 0x15,
    WD_SOURCE_ID = 0x16, WD_SCSI_STATUS = 0x17, WD_COMMAND = 0x18, WD_DATA = 0x19, WD_QUEUE_TAG = 0x1A,
};
// The wait loops below watch these bits: ASR_INT ends a transfer, and ASR_DBR says that the data
// register holds a byte or wants one.
enum : u8 { ASR_INT = 0x80, ASR_BSY = 0x20, ASR_CIP = 0x10, ASR_DBR = 0x01 };
enum : u8 {
    WD_CMD_RESET = 0x00, WD_CMD_ABORT = 0x01, WD_CMD_ASSERT_ATN = 0x02, WD_CMD_NEGATE_ACK = 0x03,
    WD_CMD_DISCONNECT = 0x04, WD_CMD_SEL_ATN = 0x06, WD_CMD_SEL_ATN_XFER = 0x08, WD_CMD_TRANS_INFO = 0x20,
    WD_CMD_SBT = 0x80,
};
enum : u8 { CTRL_POLLED = 0x0C, CTRL_DMA = 0x8C, OWNID_EAF = 0x08, OWNID_RAF = 0x20, DSTID_DPD = 0x40,
            SRCID_ER = 0x80 };
enum : u8 { MSG_COMPLETE = 0x00, MSG_EXTENDED = 0x01, MSG_SAVE_POINTERS = 0x02, MSG_RESTORE_POINTERS = 0x03,
            MSG_DISCONNECT = 0x04, MSG_REJECT = 0x07, MSG_NOP = 0x08, MSG_SDTR = 0x01, MSG_WDTR = 0x03 };

// Reading the address port gives the auxiliary status, while writing it selects a register.
// Polling the status therefore needs no selection.
inline u8 read_aux_stat(const wd33c93_regs& r) { return *r.sasr; }
// One register write takes two port accesses, so nothing else may touch the chip between them; an
// intervening selection would send the value to the wrong register.
inline void write_reg(const wd33c93_regs& r, u8 reg, u8 v) {
    *r.sasr = reg;
    *r.scmd = v;
}
inline u8 read_reg(const wd33c93_regs& r, u8 reg) {
    *r.sasr = reg;
    return *r.scmd;
}
inline void write_cmd(const wd33c93_regs& r, u8 c) { write_reg(r, WD_COMMAND, c); }

// The chip steps to the next register after a data access, so one selection serves all three
// bytes. The count has 24 bits, high byte first: 4096 goes out as 0x00, 0x10, 0x00, and higher
// bits are dropped.
void write_count(const wd33c93_regs& r, u32 n) {
    *r.sasr = WD_TRANSFER_COUNT_MSB;
    *r.scmd = u8(n >> 16);
    *r.scmd = u8(n >> 8);
    *r.scmd = u8(n);
}

// Read in the same high-to-low order. After a transfer it gives the bytes that did not move, from
// which callers work out how far the data got.
u32 read_count(const wd33c93_regs& r) {
    *r.sasr = WD_TRANSFER_COUNT_MSB;
    u32 v = u32(*r.scmd) << 16;
    v |= u32(*r.scmd) << 8;
    return v | *r.scmd;
}

// The chip holds the bus until the host answers: these waits always end on a working chip,
// and a bounded count keeps a dead one from hanging the kernel.
void wait_int(const wd33c93_regs& r) {
    for (long i = 0; i < 1000000 && !(read_aux_stat(r) & ASR_INT); i++) {}
}

// Fetches a single status or message byte by polling, and gives 0 if none arrives. The interrupt
// that ends the transfer is left unread: callers that go on to issue a command read WD_SCSI_STATUS
// first to clear it.
u8 read_1_byte(const wd33c93_regs& r) {
    u8 x = 0;
    write_reg(r, WD_CONTROL, CTRL_POLLED);
    write_cmd(r, WD_CMD_TRANS_INFO | WD_CMD_SBT);
    u8 asr;
    long i = 0;
    do {
        asr = read_aux_stat(r);
        if (asr & ASR_DBR) x = read_reg(r, WD_DATA);
    } while (!(asr & ASR_INT) && ++i < 1000000);
    return x;
}

// Transfer periods in nanoseconds with their register bits. A row covers the periods above the
// previous row's up to its own; row 0 serves as a lower bound.
struct sx_row { int period; u8 reg_value; };
constexpr sx_row sx_table[] = {{1, 0x20}, {252, 0x20}, {376, 0x30}, {500, 0x40},
                               {624, 0x50}, {752, 0x60}, {876, 0x70}, {1000, 0x00}};

// Opcodes whose data goes to the target.
bool is_dir_out(const Scsi_Cmnd* cmd) {
    switch (cmd->cmnd[0]) {
    case 0x04: case 0x07: case 0x0A: case 0x15: case 0x16: case 0x18: case 0x1D: case 0x24: case 0x2A: case 0x2E:
    case 0x30: case 0x31: case 0x32: case 0x38: case 0x39: case 0x3A: case 0x3B: case 0x3D: case 0x3F: case 0x40:
    case 0x41: case 0x4C: case 0x55: case 0xAA: case 0xAE: case 0xB0: case 0xB1: case 0xB2: case 0xB6: case 0xEA:
        return true;
    // An opcode that is not listed counts as data in, and dest_id tells the chip so.
    default: return false;
    }
}

// The queue link lives inside the command itself, so a command can be on one queue at a time. It
// must be unlinked from one before it joins another.
Scsi_Cmnd*& link(Scsi_Cmnd* c) { return *reinterpret_cast<Scsi_Cmnd**>(&c->host_private); }

// Walks the links rather than the commands, so removing the head needs no special case. The result
// is false if the command is not on this queue, which wd33c93_abort uses to go on searching.
bool unlink_from(Scsi_Cmnd*& head, Scsi_Cmnd* cmd) {
    for (Scsi_Cmnd** p = &head; *p; p = &link(*p)) {
        if (*p == cmd) {
            *p = link(cmd);
            link(cmd) = nullptr;
            return true;
        }
    }
    return false;
}

void append(Scsi_Cmnd*& head, Scsi_Cmnd* cmd) {
    link(cmd) = nullptr;
    Scsi_Cmnd** p = &head;
    while (*p) p = &link(*p);
    *p = cmd;
}

void push_front(Scsi_Cmnd*& head, Scsi_Cmnd* cmd) {
    link(cmd) = head;
    head = cmd;
}

// Despite its name, scratch.phase holds no bus phase here: wd33c93_start_next sets it to 1 if the
// target may disconnect, otherwise 0.
u8 may_disconnect(const Scsi_Cmnd* c) { return u8(c->scratch.phase); }

// One bit per LUN: target 3, LUN 2 clears 0x04 in busy[3]. Until then wd33c93_start_next passes
// over commands for that LUN.
void clear_busy(WD33C93_hostdata* hd, const Scsi_Cmnd* c) { hd->busy[c->target & 7] &= u8(~(1 << (c->lun & 7))); }

// DSTID_DPD announces data in, so the chip can check the direction when it runs the phases on its
// own.
u8 dest_id(const Scsi_Cmnd* c) { return u8((c->target & 7) | (is_dir_out(c) ? 0 : DSTID_DPD)); }

void wd33c93_start_next(scsi_host* host);

// The end of a command: its result from the status and message bytes, then the completion.
void finish(scsi_host* host, Scsi_Cmnd* cmd) {
    u32 v = (cmd->scratch.status_byte & 0xFF) | (cmd->scratch.message_byte & 0xFF) << 8;
    // A REQUEST SENSE that itself ends with a bad status brought no usable sense, so it is marked
    // as a host error.
    if (cmd->cmnd[0] == REQUEST_SENSE && cmd->scratch.status_byte != 0) cmd->result = (v & 0xFFFF) + (DID_ERROR << 16);
    else cmd->result = v | (cmd->result & 0xFFFF0000);
    cmd->host_done(cmd);
    (void)host;
}

// With interrupts masked, the completion and the next start.
void complete(scsi_host* host, Scsi_Cmnd* cmd) {
    // The caller must already have cleared connected and the busy bit; otherwise the start that
    // follows would return at once or pass over this LUN.
    finish(host, cmd);
    wd33c93_start_next(host);
}

// Moves up to cnt bytes by polling and ends when the chip raises its interrupt, which is left for
// the handler. A target that changes phase early just ends the loop sooner, and the count register
// tells how much is left.
void wd33c93_pio_transfer(const wd33c93_regs& r, u8* buf, u32 cnt, int data_in, WD33C93_hostdata* hd) {
    if (hd->args & DB_TRANSFER) printk("(%p,%d,%s:", buf, int(cnt), data_in ? "in" : "out");
    write_reg(r, WD_CONTROL, CTRL_POLLED);
    write_count(r, cnt);
    write_cmd(r, WD_CMD_TRANS_INFO);
    u8 asr;
    long guard = 0;
    u32 i = 0;
    do {
        asr = read_aux_stat(r);
        if (asr & ASR_DBR) {
            if (data_in) {
                u8 b = read_reg(r, WD_DATA);
                // The byte is fetched even when the buffer is full, since the chip waits for the
                // data register to be emptied; it is then dropped.
                if (i < cnt) buf[i++] = b;
            } else {
                write_reg(r, WD_DATA, i < cnt ? buf[i] : 0);
                i++;
            }
        }
    } while (!(asr & ASR_INT) && ++guard < 10000000);
}

// Serves one data phase for the current scatter piece, by DMA if the board accepts it and by
// polling if not. data_ptr and this_residual track the position, so a phase that is cut short
// resumes where it stopped.
void wd33c93_data_transfer(const wd33c93_regs& r, Scsi_Cmnd* cmd, int data_in) {
    scsi_host* host = cmd->host;
    WD33C93_hostdata* hd = wd33c93_data(host);
    // The current piece is used up: on to the next scatter entry.
    if (!cmd->scratch.this_residual && cmd->scratch.sg_left) {
        // sg_left counts the entries after the current one: a list of three starts with 2 and is
        // used up at 0.
        cmd->scratch.sg_left--;
        scsi_sg* sg = wd_sg(cmd) + 1;
        cmd->scratch.sg_entry = u32(uintptr_t(sg));
        cmd->scratch.data_ptr = u32(uintptr_t(sg->address));
        cmd->scratch.this_residual = sg->length;
    }
    // Set again for every data phase, because commands for targets with different agreements take
    // turns on the bus.
    write_reg(r, WD_SYNCHRONOUS_TRANSFER, hd->sync_xfer[cmd->target & 7]);
    if (!cmd->scratch.this_residual) {
        // The target wants more data than the command holds: the surplus goes to a bucket
        // (zeros out), so that the bus moves on, and the command ends as failed.
        static u8 bucket[512];
        if (!data_in) memset(bucket, 0, sizeof bucket);
        wd33c93_pio_transfer(r, bucket, sizeof bucket, data_in, hd);
        cmd->result = (cmd->result & 0xFFFF) | (DID_ERROR << 16);
        hd->pio_cnt++;
        return;
    }
    // A nonzero result from dma_setup means that the board cannot do this transfer, and the bytes
    // are polled instead. With no_dma set the routine is not asked.
    if (hd->no_dma || hd->dma_setup(cmd, data_in)) {
        u32 n = cmd->scratch.this_residual;
        wd33c93_pio_transfer(r, wd_ptr(cmd), n, data_in, hd);
        u32 left = read_count(r);
        if (left > n) left = n;
        // Moves the position on by what really went over: with n = 4096 and left = 1024, the
        // pointer advances 3072 and 1024 bytes stay for the next data phase.
        cmd->scratch.data_ptr += n - left;
        cmd->scratch.this_residual = left;
        hd->pio_cnt++;
        return;
    }
    hd->dma_cnt++;
    write_reg(r, WD_CONTROL, CTRL_DMA);
    write_count(r, cmd->scratch.this_residual);
    if (hd->level2 >= L2_DATA || (hd->level2 == L2_BASIC && !may_disconnect(cmd))) {
        // Written before the command, so that the chip picks the sequence up at the data phase
        // instead of starting with a selection.
        write_reg(r, WD_COMMAND_PHASE, 0x45);
        write_cmd(r, WD_CMD_SEL_ATN_XFER);
        hd->state = WD_S_RUNNING_LEVEL2;
    } else {
        write_cmd(r, WD_CMD_TRANS_INFO);
    }
    // Tells wd33c93_interrupt to stop the DMA and to take the remaining count from the chip.
    hd->dma = D_DMA_RUNNING;
}

// Must be called whenever the bus or a LUN may have become free, as nothing else gets waiting
// commands going. It returns without effect while a command is being selected or is connected.
void wd33c93_start_next(scsi_host* host) {
    WD33C93_hostdata* hd = wd33c93_data(host);
    const wd33c93_regs& r = hd->regp;
    if (hd->args & DB_EXECUTE) printk("EX(");
    if (hd->selecting || hd->connected) {
        if (hd->args & DB_EXECUTE) printk(")EX-0 ");
        return;
    }
    Scsi_Cmnd* prev = nullptr;
    Scsi_Cmnd* cmd = hd->input_Q;
    // Takes the first command whose LUN is idle. Later commands may overtake one that waits for
    // its LUN, but commands for the same LUN keep their order.
    while (cmd && (hd->busy[cmd->target & 7] & (1 << (cmd->lun & 7)))) {
        prev = cmd;
        cmd = link(cmd);
    }
    if (!cmd) {
        if (hd->args & DB_EXECUTE) printk(")EX-1 ");
        return;
    }
    if (prev) link(prev) = link(cmd);
    else hd->input_Q = link(cmd);
    link(cmd) = nullptr;
    hd->cmd_cnt[cmd->target & 7]++;

    write_reg(r, WD_DESTINATION_ID, dest_id(cmd));

    cmd->scratch.phase = 0;
    if (hd->disconnect == WD_DIS_ALWAYS) {
        cmd->scratch.phase = 1;
    } else if (hd->disconnect == WD_DIS_ADAPTIVE) {
        if (cmd->device && cmd->device->type == 1) cmd->scratch.phase = 1;
        else if (hd->disconnected_Q) cmd->scratch.phase = 1;
        else {
            for (Scsi_Cmnd* p = hd->input_Q; p; p = link(p)) {
                if (p->target != cmd->target || p->lun != cmd->lun) {
                    for (Scsi_Cmnd* q = hd->input_Q; q; q = link(q)) q->scratch.phase = 1;
                    cmd->scratch.phase = 1;
                    break;
                }
            }
        }
    }
    if (cmd->scratch.phase) hd->disc_allowed_cnt[cmd->target & 7]++;

    // Reselection is enabled only if this target may leave the bus and come back. The places where
    // a command leaves the bus turn it on again for the other targets.
    write_reg(r, WD_SOURCE_ID, cmd->scratch.phase ? SRCID_ER : 0);
    write_reg(r, WD_TARGET_LUN, u8(cmd->lun));
    write_reg(r, WD_SYNCHRONOUS_TRANSFER, hd->sync_xfer[cmd->target & 7]);
    // Stays set while the command is disconnected too, so a LUN never has two commands open and
    // reselect can find the command by target and LUN alone.
    hd->busy[cmd->target & 7] |= u8(1 << (cmd->lun & 7));

    // Negotiation needs a message after IDENTIFY, which the combined command does not send. The
    // first command to a target is therefore selected plainly, even at higher levels.
    if (hd->level2 <= L2_NONE || hd->sync_stat[cmd->target & 7] == WD_SS_UNSET) {
        hd->selecting = cmd;
        if (hd->sync_stat[cmd->target & 7] == WD_SS_UNSET) hd->sync_stat[cmd->target & 7] = WD_SS_FIRST;
        hd->state = WD_S_SELECTING;
        // With a zero count the chip moves no data by itself, and the phases that follow are
        // reported by interrupts.
        write_count(r, 0);
        write_cmd(r, WD_CMD_SEL_ATN);
    } else {
        // The combined command reports no separate selection, so the command counts as connected
        // at once. A selection time-out tells the two cases apart by the state.
        hd->connected = cmd;
        write_reg(r, WD_COMMAND_PHASE, 0);
        // Without a given length, the opcode's top three bits select it: 0x28 >> 5 is 1, the group
        // of the 10-byte commands.
        u8 len = cmd->cmd_len ? cmd->cmd_len : u8(scsi_command_size[cmd->cmnd[0] >> 5]);
        // There are twelve command registers from WD_CDB_1 on; a thirteenth byte would overwrite
        // WD_TARGET_LUN.
        if (len > 12) len = 12;
        *r.sasr = WD_CDB_1;
        for (u8 i = 0; i < len; i++) *r.scmd = cmd->cmnd[i];
        // During select-and-transfer this register gives the command length. The host's own ID,
        // written to it in wd33c93_chip_reset, was taken over at the reset and is not disturbed.
        write_reg(r, WD_OWN_ID, len);
        // DMA is armed ahead only if the target has to stay on the bus. One that may disconnect
        // could leave the board's DMA tied up while another command runs.
        if (!cmd->scratch.phase && !hd->no_dma && cmd->scratch.this_residual &&
            !hd->dma_setup(cmd, is_dir_out(cmd) ? 0 : 1)) {
            write_count(r, cmd->scratch.this_residual);
            write_reg(r, WD_CONTROL, CTRL_DMA);
            hd->dma = D_DMA_RUNNING;
        } else {
            // A zero count makes the chip stop at the data phase with an interrupt, and
            // wd33c93_data_transfer then sets up the transfer.
            write_count(r, 0);
        }
        hd->state = WD_S_RUNNING_LEVEL2;
        write_cmd(r, WD_CMD_SEL_ATN_XFER);
    }
    if (hd->args & DB_EXECUTE)
        printk("%s%ld)EX-2 ", cmd->scratch.phase ? "d:" : "", long(cmd->pid));
}

// Writes five bytes at m. The period is in units of 4 ns, so 376 ns is sent as 94; offset 0 asks
// for asynchronous transfer.
void sdtr_message(u8* m, u8 period, u8 offset) {
    m[0] = MSG_EXTENDED;
    m[1] = 3;
    m[2] = MSG_SDTR;
    m[3] = period;
    m[4] = offset;
}

// Handles one message byte per call. Single-byte messages are acted on at once, while extended
// ones collect in incoming_msg over several interrupts. The target is held with ACK asserted until
// WD_CMD_NEGATE_ACK, so each path must release it or the bus stands still.
void message_in(scsi_host* host, WD33C93_hostdata* hd, Scsi_Cmnd* cmd, u8 msg) {
    const wd33c93_regs& r = hd->regp;
    if (hd->args & DB_INTR) printk("MSG-IN:%02x ", msg);
    if (hd->incoming_ptr >= sizeof hd->incoming_msg) hd->incoming_ptr = 0;
    hd->incoming_msg[hd->incoming_ptr] = msg;
    // While the first stored byte says extended, the following bytes belong to that message,
    // whatever their own values.
    if (hd->incoming_msg[0] == MSG_EXTENDED) msg = MSG_EXTENDED;
    else hd->incoming_ptr = 0;
    if (cmd) cmd->scratch.message_byte = msg;
    switch (msg) {
    case MSG_COMPLETE:
        write_cmd(r, WD_CMD_NEGATE_ACK);
        // The command is not completed yet: the disconnect interrupt that follows finds this state
        // and finishes it.
        hd->state = WD_S_PRE_CMP_DISC;
        break;
    case MSG_SAVE_POINTERS:
        // No pointers are copied; data_ptr and this_residual already hold the position reached.
        write_cmd(r, WD_CMD_NEGATE_ACK);
        hd->state = WD_S_CONNECTED;
        break;
    case MSG_RESTORE_POINTERS:
        if (hd->level2 >= L2_BASIC) {
            write_reg(r, WD_COMMAND_PHASE, 0x45);
            write_cmd(r, WD_CMD_SEL_ATN_XFER);
            hd->state = WD_S_RUNNING_LEVEL2;
        } else {
            write_cmd(r, WD_CMD_NEGATE_ACK);
            hd->state = WD_S_CONNECTED;
        }
        break;
    case MSG_DISCONNECT:
        write_cmd(r, WD_CMD_NEGATE_ACK);
        // Marks the coming disconnect as temporary, so the handler moves the command to
        // disconnected_Q instead of ending it.
        hd->state = WD_S_PRE_TMP_DISC;
        break;
    case MSG_REJECT:
        printk("-REJ-");
        // A refusal while an offer is out means that the target does not negotiate. The settled
        // state stops further offers, and sync_xfer keeps its earlier value.
        if (cmd && hd->sync_stat[cmd->target & 7] == WD_SS_WAITING) hd->sync_stat[cmd->target & 7] = WD_SS_SET;
        write_cmd(r, WD_CMD_NEGATE_ACK);
        hd->state = WD_S_CONNECTED;
        break;
    case MSG_EXTENDED:
        printk("%02x", hd->incoming_msg[hd->incoming_ptr]);
        // The length byte says how much is still to come; one past the buffer is refused.
        if (hd->incoming_ptr >= 1 &&
            (!hd->incoming_msg[1] || u32(hd->incoming_msg[1]) + 2 > sizeof hd->incoming_msg)) {
            // ATN must be raised before ACK is released; in the other order the target could move
            // on without seeing that a message is waiting for it.
            write_cmd(r, WD_CMD_ASSERT_ATN);
            printk("Rejecting Unknown Extended Message(%02x). ", hd->incoming_msg[2]);
            hd->outgoing_msg[0] = MSG_REJECT;
            hd->outgoing_len = 1;
            hd->incoming_ptr = 0;
            write_cmd(r, WD_CMD_NEGATE_ACK);
            hd->state = WD_S_CONNECTED;
            break;
        }
        // The length byte does not count itself or the first byte. A transfer request 01 03 01 pp
        // oo is complete at index 4, since 4 + 1 = 3 + 2.
        if (hd->incoming_ptr >= 2 && hd->incoming_ptr + 1u == u32(hd->incoming_msg[1]) + 2) {
            u8 code = hd->incoming_msg[2];
            if (code == MSG_SDTR && cmd && hd->incoming_msg[1] == 3) {
                u8 id = cmd->target & 7;
                // An answer may not ask for more than was offered: no offset where none was.
                u8 offered = (hd->no_sync & (1 << id)) ? 0 : 12;
                u8 v = wd33c93_calc_sync_xfer(hd->incoming_msg[3],
                                              hd->incoming_msg[4] < offered ? hd->incoming_msg[4] : offered);
                // WD_SS_WAITING means that this is the reply to an offer of the host, so the
                // values are taken as agreed and no message goes back.
                if (hd->sync_stat[id] != WD_SS_WAITING) {
                    // The target asked first: answer asynchronous at the default period.
                    write_cmd(r, WD_CMD_ASSERT_ATN);
                    sdtr_message(hd->outgoing_msg, u8(hd->default_sx_per / 4), 0);
                    hd->outgoing_len = 5;
                    v = wd33c93_calc_sync_xfer(u8(hd->default_sx_per / 4), 0);
                }
                hd->sync_xfer[id] = v;
                if (hd->args & DB_SYNC) printk("sync_xfer=%02x", v);
                hd->sync_stat[id] = WD_SS_SET;
            } else if (code == MSG_WDTR) {
                write_cmd(r, WD_CMD_ASSERT_ATN);
                printk("sending WDTR ");
                hd->outgoing_msg[0] = MSG_EXTENDED;
                hd->outgoing_msg[1] = 2;
                hd->outgoing_msg[2] = MSG_WDTR;
                // Width 0 keeps the target at 8-bit transfers.
                hd->outgoing_msg[3] = 0;
                hd->outgoing_len = 4;
            } else {
                write_cmd(r, WD_CMD_ASSERT_ATN);
                printk("Rejecting Unknown Extended Message(%02x). ", code);
                hd->outgoing_msg[0] = MSG_REJECT;
                hd->outgoing_len = 1;
            }
            hd->incoming_ptr = 0;
        } else {
            hd->incoming_ptr++;
        }
        write_cmd(r, WD_CMD_NEGATE_ACK);
        hd->state = WD_S_CONNECTED;
        break;
    default:
        printk("Rejecting Unknown Message(%02x) ", msg);
        write_cmd(r, WD_CMD_ASSERT_ATN);
        hd->outgoing_msg[0] = MSG_REJECT;
        hd->outgoing_len = 1;
        write_cmd(r, WD_CMD_NEGATE_ACK);
        hd->state = WD_S_CONNECTED;
        break;
    }
    (void)host;
}

// The target left the bus when the command was not at an end the driver knew of: it is over
// for this nexus, so the host is free for the next one.
void lost_target(scsi_host* host, WD33C93_hostdata* hd, Scsi_Cmnd* cmd) {
    // Cleared before either completion path, since wd33c93_start_next does nothing while connected
    // is set.
    hd->connected = nullptr;
    clear_busy(hd, cmd);
    hd->state = WD_S_UNCONNECTED;
    // A target that went away without a status has not finished the command.
    if (cmd->scratch.status_byte == 0xFF) {
        cmd->result = DID_ERROR << 16;
        cmd->host_done(cmd);
        wd33c93_start_next(host);
    } else {
        complete(host, cmd);
    }
}

// Handles a disconnected target that comes back. Commands that lost the bus to it are dealt with
// first, then target and LUN are found out, and the matching command moves from disconnected_Q to
// connected.
void reselect(scsi_host* host, WD33C93_hostdata* hd, u8 sr) {
    const wd33c93_regs& r = hd->regp;
    if (hd->args & DB_INTR) printk("RESEL%s", sr == 0x81 ? "_AM" : "");
    // The target won the bus before the selection started: at any level the command being
    // selected was never sent, so it goes back to the queue, its negotiation still to do.
    if (Scsi_Cmnd* c = hd->selecting) {
        hd->selecting = nullptr;
        clear_busy(hd, c);
        if (hd->sync_stat[c->target & 7] == WD_SS_FIRST) hd->sync_stat[c->target & 7] = WD_SS_UNSET;
        push_front(hd->input_Q, c);
    }
    if (Scsi_Cmnd* c = hd->level2 > L2_NONE ? hd->connected : nullptr) {
        // Command phase 0 means that the combined command had not got through its selection. The
        // target saw nothing of it, so it can be queued again at the front.
        if (read_reg(r, WD_COMMAND_PHASE) == 0) {
            hd->connected = nullptr;
            clear_busy(hd, c);
            push_front(hd->input_Q, c);
        } else {
            printk("---%02x:%02x:%02x-TROUBLE: Intrusive ReSelect!---", read_aux_stat(r), sr,
                   read_reg(r, WD_COMMAND_PHASE));
            // The chip now talks to the reselecting target: the command it was running is
            // lost to it, so it ends as a reset would end it.
            hd->connected = nullptr;
            clear_busy(hd, c);
            c->result = DID_RESET << 16;
            c->host_done(c);
        }
    }
    u8 id = read_reg(r, WD_SOURCE_ID) & 7;
    u8 lun = 0;
    if (sr == 0x81) {
        // With status 0x81 the chip has already taken in the IDENTIFY byte and offers it in the
        // data register. With 0x80 the byte still has to be fetched by hand in a message-in phase.
        lun = read_reg(r, WD_DATA) & 7;
        if (hd->level2 < L2_RESELECT) write_cmd(r, WD_CMD_NEGATE_ACK);
    } else {
        int i = 0;
        while (!(read_aux_stat(r) & ASR_INT) && i++ < 255) udelay(10);
        // The wait before this is bounded at 255 steps of 10 microseconds, about 2.5 ms.
        if (!(read_aux_stat(r) & ASR_INT)) {
            printk("wd33c93: Reselected without IDENTIFY\n");
        } else {
            u8 s = read_reg(r, WD_SCSI_STATUS);
            if (s == 0x2F || s == 0x4F || s == 0x8F) {
                u8 b = read_1_byte(r);
                if (!(read_aux_stat(r) & ASR_INT)) {
                    udelay(10);
                    if (!(read_aux_stat(r) & ASR_INT)) printk("wd33c93: No int after LUN on RESEL (%02x)\n", b);
                }
                // Reading the status clears the interrupt of the one-byte transfer, so that the
                // next command can be issued.
                s = read_reg(r, WD_SCSI_STATUS);
                if (s != 0x20) printk("wd33c93: Not paused with ACK on RESEL (%02x)\n", s);
                write_cmd(r, WD_CMD_NEGATE_ACK);
                lun = b & 7;
            } else {
                printk("wd33c93: Not MSG_IN on reselect (%02x)\n", s);
            }
        }
    }
    Scsi_Cmnd* prev = nullptr;
    Scsi_Cmnd* cmd = hd->disconnected_Q;
    // Target and LUN are enough to identify it, because the busy bits allow one open command per
    // LUN.
    while (cmd && !(cmd->target == id && cmd->lun == lun)) {
        prev = cmd;
        cmd = link(cmd);
    }
    if (!cmd) {
        printk("---TROUBLE: target %d.%d not in disconnect queue---", id, lun);
        // Nobody waits for this target: tell it to give up, rather than leave it on the bus.
        hd->outgoing_msg[0] = 0x06;
        hd->outgoing_len = 1;
        write_cmd(r, WD_CMD_ASSERT_ATN);
        if (sr == 0x81 && hd->level2 >= L2_RESELECT) write_cmd(r, WD_CMD_NEGATE_ACK);
        hd->state = WD_S_CONNECTED;
        return;
    }
    if (prev) link(prev) = link(cmd);
    else hd->disconnected_Q = link(cmd);
    link(cmd) = nullptr;
    hd->connected = cmd;
    // The register may still describe another command, so target and data direction are set again
    // for this one.
    write_reg(r, WD_DESTINATION_ID, dest_id(cmd));
    if (hd->level2 >= L2_RESELECT) {
        // A zero count brings a data-phase interrupt, after which wd33c93_data_transfer goes on
        // from the saved position.
        write_count(r, 0);
        write_reg(r, WD_COMMAND_PHASE, 0x45);
        write_cmd(r, WD_CMD_SEL_ATN_XFER);
        hd->state = WD_S_RUNNING_LEVEL2;
    } else {
        hd->state = WD_S_CONNECTED;
    }
}

} // namespace

// Finds the first row whose period is not shorter than the one asked for: 376 gives row 2, 377
// gives row 3. Values above 1000, and those of 1 or less, give row 7.
u8 wd33c93_round_period(int period) {
    for (int x = 1; x < 8; x++) {
        if (period <= sx_table[x].period && period > sx_table[x - 1].period) return u8(x);
    }
    return 7;
}

// Joins the period bits and the offset, which is limited to 12. Period 94 is 376 ns, so with
// offset 0 the result is 0x30; period 63 is 252 ns, and with offset 12 it is 0x2C.
u8 wd33c93_calc_sync_xfer(u8 period, u8 offset) {
    u8 v = sx_table[wd33c93_round_period(period * 4)].reg_value;
    return u8(v | (offset > 12 ? 12 : offset));
}

// The row is masked to 0 to 7, so a wild number cannot read past the table.
int wd33c93_sx_period(u8 row) { return sx_table[row & 7].period; }

// Prepares the data position and the status fields, then queues the command and tries to start it.
// done may be called later from the interrupt handler, so the command must stay in place until
// then.
extern "C" int wd33c93_queuecommand(Scsi_Cmnd* cmd, scsi_done_fn done) {
    scsi_host* host = cmd->host;
    WD33C93_hostdata* hd = wd33c93_data(host);
    if (hd->args & DB_QUEUE) printk("Q-%d-%02x-%ld( ", cmd->target, cmd->cmnd[0], long(cmd->pid));
    cmd->host_done = done;
    cmd->result = 0;
    if (cmd->use_sg) {
        scsi_sg* sg = static_cast<scsi_sg*>(cmd->request_buffer);
        cmd->scratch.sg_entry = u32(uintptr_t(sg));
        // The first entry is the current piece, so the number left is one lower.
        cmd->scratch.sg_left = cmd->use_sg - 1u;
        cmd->scratch.data_ptr = u32(uintptr_t(sg->address));
        cmd->scratch.this_residual = sg->length;
    } else {
        cmd->scratch.sg_entry = 0;
        cmd->scratch.sg_left = 0;
        cmd->scratch.data_ptr = u32(uintptr_t(cmd->request_buffer));
        cmd->scratch.this_residual = cmd->request_bufflen;
    }
    // 0xFF stands for "no status received yet". lost_target and the select-and-transfer completion
    // test for it.
    cmd->scratch.status_byte = 0xFF;
    cmd->scratch.message_byte = 0;
    // The queues and the chip's ports are shared with the interrupt handler, so both steps that
    // follow run with interrupts masked.
    irq_save_guard g;
    // A target keeps its sense data only until another command reaches it, so the request for it
    // goes ahead of the queue.
    if (cmd->cmnd[0] == REQUEST_SENSE) push_front(hd->input_Q, cmd);
    else append(hd->input_Q, cmd);
    wd33c93_start_next(host);
    if (hd->args & DB_QUEUE) printk(")Q-%ld ", long(cmd->pid));
    return 0;
}

// Takes one chip interrupt and moves the current command on by one step. The chip's status selects
// the case, and hd->state tells apart cases that share a status, such as the three kinds of
// disconnect.
extern "C" void wd33c93_interrupt(scsi_host* host) {
    WD33C93_hostdata* hd = wd33c93_data(host);
    const wd33c93_regs& r = hd->regp;
    u8 asr = read_aux_stat(r);
    if (!(asr & ASR_INT) || (asr & ASR_BSY)) return;
    hd->int_cnt++;
    Scsi_Cmnd* cmd = hd->connected;
    // Read before the SCSI status, because reading that one acknowledges the interrupt and lets
    // the chip go on.
    u8 phs = read_reg(r, WD_COMMAND_PHASE);
    u8 sr = read_reg(r, WD_SCSI_STATUS);
    if (hd->args & DB_INTR) printk("{%02x:%02x-", asr, sr);
    // The DMA is settled before the status is looked at, because the phase handlers need the right
    // position and may start a new transfer.
    if (hd->dma == D_DMA_RUNNING) {
        if (cmd) {
            if (hd->args & DB_TRANSFER) printk("[%p/%d:", wd_ptr(cmd), int(cmd->scratch.this_residual));
            hd->dma_stop(host, cmd, 1);
            hd->dma = D_DMA_OFF;
            u32 left = read_count(r);
            // Limits a count larger than what was asked for; otherwise the subtraction below would
            // wrap and move the pointer backwards.
            if (left > cmd->scratch.this_residual) left = cmd->scratch.this_residual;
            cmd->scratch.data_ptr += cmd->scratch.this_residual - left;
            cmd->scratch.this_residual = left;
            if (hd->args & DB_TRANSFER) printk("%p/%d]", wd_ptr(cmd), int(cmd->scratch.this_residual));
        } else {
            hd->dma_stop(host, nullptr, 0);
            hd->dma = D_DMA_OFF;
        }
    }
    // An extended message is only whole while the target stays in MESSAGE IN: any other
    // phase, or another nexus, drops its stub, or it would swallow the next message.
    if (sr != 0x1F && sr != 0x4F && sr != 0x8F) hd->incoming_ptr = 0;
    switch (sr) {
    case 0x42: {  // selection time-out
        // A combined command was put in connected at its start, a plain selection in selecting, so
        // the state says which one timed out.
        Scsi_Cmnd* c = hd->state == WD_S_RUNNING_LEVEL2 ? hd->connected : hd->selecting;
        if (hd->state == WD_S_RUNNING_LEVEL2) hd->connected = nullptr;
        else hd->selecting = nullptr;
        hd->state = WD_S_UNCONNECTED;
        if (!c) break;
        clear_busy(hd, c);
        c->result = DID_NO_CONNECT << 16;
        c->host_done(c);
        wd33c93_start_next(host);
        break;
    }
    case 0x11: {  // selected
        Scsi_Cmnd* c = hd->selecting;
        hd->selecting = nullptr;
        hd->connected = c;
        if (!c) {
            hd->state = WD_S_UNCONNECTED;
            break;
        }
        u8 id = c->target & 7;
        // The IDENTIFY byte: 0x80, the LUN, and 0x40 if disconnecting is allowed. LUN 2 with
        // permission gives 0xC2.
        hd->outgoing_msg[0] = u8(0x80 | (c->lun & 7) | (may_disconnect(c) ? 0x40 : 0));
        hd->outgoing_len = 1;
        if (hd->sync_stat[id] == WD_SS_FIRST) {
            printk(" sending SDTR ");
            hd->sync_stat[id] = WD_SS_WAITING;
            // A target barred by no_sync is still sent an offer, but with offset 0, which settles
            // on asynchronous transfer. Others are offered 63 * 4 = 252 ns and offset 12.
            if (hd->no_sync & (1 << id)) sdtr_message(hd->outgoing_msg + 1, u8(hd->default_sx_per / 4), 0);
            else sdtr_message(hd->outgoing_msg + 1, 63, 12);
            // One IDENTIFY byte and five bytes of negotiation. They go out when the target enters
            // the message-out phase.
            hd->outgoing_len = 6;
        }
        hd->state = WD_S_CONNECTED;
        break;
    }
    case 0x16: {  // select-and-transfer done
        // The bus is free, so reselection is allowed again; without it, targets waiting in
        // disconnected_Q could not come back.
        write_reg(r, WD_SOURCE_ID, SRCID_ER);
        if (phs != 0x60) printk("%02x:%02x:%02x-%ld: Unknown SEL_XFER_DONE phase!!---", asr, sr, phs,
                                cmd ? long(cmd->pid) : -1L);
        hd->connected = nullptr;
        hd->state = WD_S_UNCONNECTED;
        if (!cmd) {
            wd33c93_start_next(host);
            break;
        }
        cmd->scratch.message_byte = MSG_COMPLETE;
        // After a combined command the chip leaves the target's status in this register. If the
        // status phase was already read by hand, that value is kept.
        if (cmd->scratch.status_byte == 0xFF) cmd->scratch.status_byte = read_reg(r, WD_TARGET_LUN);
        clear_busy(hd, cmd);
        complete(host, cmd);
        break;
    }
    case 0x18: case 0x48: case 0x88: case 0x19: case 0x49: case 0x89:
        if (!cmd) goto unexpected;
        // The low three bits of the status are the bus phase: 0x18 is data out, 0x19 is data in.
        wd33c93_data_transfer(r, cmd, (sr & 7) == 1);
        // wd33c93_data_transfer may have restarted the combined command and set that state itself;
        // it must not be overwritten.
        if (hd->state != WD_S_RUNNING_LEVEL2) hd->state = WD_S_CONNECTED;
        break;
    case 0x1A: case 0x4A: case 0x8A:  // command phase
        if (!cmd) goto unexpected;
        wd33c93_pio_transfer(r, cmd->cmnd, cmd->cmd_len ? cmd->cmd_len : u8(scsi_command_size[cmd->cmnd[0] >> 5]), 0, hd);
        hd->state = WD_S_CONNECTED;
        break;
    case 0x1B: case 0x4B: case 0x8B:  // status phase
        if (!cmd) goto unexpected;
        cmd->scratch.status_byte = read_1_byte(r);
        if (hd->level2 >= L2_BASIC) {
            // Clears the interrupt left by read_1_byte before the combined command resumes. The
            // chip then takes the final message and the disconnect, and the command ends in case
            // 0x16.
            read_reg(r, WD_SCSI_STATUS);
            hd->state = WD_S_RUNNING_LEVEL2;
            write_reg(r, WD_COMMAND_PHASE, 0x50);
            write_cmd(r, WD_CMD_SEL_ATN_XFER);
        } else {
            hd->state = WD_S_CONNECTED;
        }
        break;
    case 0x1E: case 0x4E: case 0x8E:  // message out
        // The target can ask for a message when none is waiting; a no-operation satisfies it.
        if (!hd->outgoing_len) {
            hd->outgoing_msg[0] = MSG_NOP;
            hd->outgoing_len = 1;
        }
        wd33c93_pio_transfer(r, hd->outgoing_msg, hd->outgoing_len, 0, hd);
        hd->outgoing_len = 0;
        hd->state = WD_S_CONNECTED;
        break;
    case 0x1F: case 0x4F: case 0x8F: {  // message in
        u8 msg = read_1_byte(r);
        // The interrupt of the one-byte read has to be cleared before message_in issues its
        // commands.
        read_reg(r, WD_SCSI_STATUS);
        message_in(host, hd, cmd, msg);
        break;
    }
    case 0x21:  // SAVE DATA POINTER in select-and-transfer
        hd->state = WD_S_RUNNING_LEVEL2;
        write_reg(r, WD_COMMAND_PHASE, 0x41);
        write_cmd(r, WD_CMD_SEL_ATN_XFER);
        break;
    case 0x41:  // unexpected disconnect
        write_reg(r, WD_SOURCE_ID, SRCID_ER);
        if (!cmd) {
            printk(" - Already disconnected! ");
            hd->state = WD_S_UNCONNECTED;
            wd33c93_start_next(host);
            break;
        }
        lost_target(host, hd, cmd);
        break;
    case 0x85:  // disconnect
        write_reg(r, WD_SOURCE_ID, SRCID_ER);
        if (!cmd) {
            printk(" - Already disconnected! ");
            hd->state = WD_S_UNCONNECTED;
            wd33c93_start_next(host);
            break;
        }
        switch (hd->state) {
        case WD_S_PRE_CMP_DISC:
            hd->connected = nullptr;
            clear_busy(hd, cmd);
            hd->state = WD_S_UNCONNECTED;
            complete(host, cmd);
            break;
        case WD_S_PRE_TMP_DISC: case WD_S_RUNNING_LEVEL2:
            // The busy bit stays set, which keeps other commands away from this LUN until the
            // target has come back and finished.
            append(hd->disconnected_Q, cmd);
            hd->connected = nullptr;
            hd->state = WD_S_UNCONNECTED;
            hd->disc_done_cnt[cmd->target & 7]++;
            wd33c93_start_next(host);
            break;
        default:
            printk("*** Unexpected DISCONNECT interrupt! ***");
            lost_target(host, hd, cmd);
            break;
        }
        break;
    case 0x80: case 0x81:
        reselect(host, hd, sr);
        break;
    default:
    unexpected:
        printk("--UNKNOWN INTERRUPT:%02x:%02x:%02x--", asr, sr, phs);
        break;
    }
    if (hd->args & DB_INTR) printk("} ");
}

// Resets the chip, finds out its model and sets the time-out. The caller masks interrupts, since
// the reset raises an interrupt that is polled for and read here.
extern "C" void wd33c93_chip_reset(const wd33c93_regs& r, WD33C93_hostdata* hd) {
    // Written before the reset command, because the chip takes its ID, clock setting and feature
    // bits from this register at that moment.
    write_reg(r, WD_OWN_ID, u8(7 | hd->clock_freq | OWNID_EAF | OWNID_RAF));
    write_reg(r, WD_CONTROL, CTRL_POLLED);
    write_reg(r, WD_SYNCHRONOUS_TRANSFER, wd33c93_calc_sync_xfer(u8(hd->default_sx_per / 4), 0));
    write_cmd(r, WD_CMD_RESET);
    wait_int(r);
    u8 sr = read_reg(r, WD_SCSI_STATUS);
    hd->microcode = read_reg(r, WD_CDB_1);
    if (sr == 0x00) {
        hd->chip = C_WD33C93;
    } else if (sr == 0x01) {
        // The status shows that the advanced features were accepted. Only the B model has a queue
        // tag register, so a test value that reads back tells it from the A model.
        write_reg(r, WD_QUEUE_TAG, 0xA5);
        if (read_reg(r, WD_QUEUE_TAG) == 0xA5) {
            hd->chip = C_WD33C93B;
            write_reg(r, WD_QUEUE_TAG, 0);
        } else {
            hd->chip = C_WD33C93A;
        }
    } else {
        hd->chip = C_UNKNOWN_CHIP;
    }
    write_reg(r, WD_TIMEOUT_PERIOD, 20);
    write_reg(r, WD_CONTROL, CTRL_POLLED);
}

// Sets up one host: defaults first, then the options that may change them, then the chip reset,
// which uses the results. The board's front end supplies the ports, the clock setting and its two
// DMA routines.
extern "C" void wd33c93_host_init(scsi_host* host, wd33c93_regs regs, wd33c93_dma_setup_fn setup,
                                  wd33c93_dma_stop_fn stop, u8 clock_freq) {
    WD33C93_hostdata* hd = wd33c93_data(host);
    memset(hd, 0, sizeof *hd);
    hd->regp = regs;
    hd->clock_freq = clock_freq;
    hd->dma_setup = setup;
    hd->dma_stop = stop;
    hd->dma_bounce_buffer = nullptr;
    hd->dma_bounce_len = 0;
    // Starts the targets asynchronous: 376 / 4 = 94 with offset 0 gives 0x30 for each.
    for (int i = 0; i < 8; i++) hd->sync_xfer[i] = wd33c93_calc_sync_xfer(376 / 4, 0);
    hd->level2 = L2_BASIC;
    hd->disconnect = WD_DIS_ADAPTIVE;
    hd->default_sx_per = 376;
    // One bit per target: offers are made with offset 0 unless an option clears the bit.
    hd->no_sync = 0xFF;
    hd->proc = 0xBF;
    hd->state = WD_S_UNCONNECTED;
    hd->dma = D_DMA_OFF;
    wd33c93_apply_options(host, hd);
    hd->next = wd33c93_instance_list;
    wd33c93_instance_list = host;
    {
        irq_save_guard g;
        wd33c93_chip_reset(hd->regp, hd);
    }
    static const char* const names[] = {"WD33c93", "WD33c93A", "WD33c93B"};
    printk("wd33c93-%d: chip=%s/%d no_sync=0x%x no_dma=%d", host->host_no,
           hd->chip <= C_WD33C93B ? names[hd->chip] : "unknown", hd->microcode, hd->no_sync, hd->no_dma);
    printk(" debug_flags=0x%02x\n", hd->args);
    wd33c93_print_setup_args();
    printk("           Version %s - %s, Compiled %s at %s\n", WD33C93_VERSION, WD33C93_DATE, __DATE__, __TIME__);
}

// The outcome depends on where the command is. A queued command is simply removed, a connected one
// is stopped on the chip, one being selected or disconnected is left to finish by itself, and one
// found nowhere counts as already over.
extern "C" int wd33c93_abort(Scsi_Cmnd* cmd) {
    scsi_host* host = cmd->host;
    WD33C93_hostdata* hd = wd33c93_data(host);
    const wd33c93_regs& r = hd->regp;
    disable_irq(host->irq);
    irq_save_guard g;
    if (unlink_from(hd->input_Q, cmd)) {
        cmd->result = DID_ABORT << 16;
        printk("scsi%d: Abort - removing command %ld from input_Q. ", host->host_no, long(cmd->pid));
        // The line is enabled before host_done, here and below, so that the completion does not
        // run with the host's interrupt shut off.
        enable_irq(host->irq);
        cmd->host_done(cmd);
        return SCSI_ABORT_SUCCESS;
    }
    if (hd->connected == cmd) {
        printk("scsi%d: Aborting connected command %ld - ", host->host_no, long(cmd->pid));
        printk("stopping DMA - ");
        // The DMA is stopped before the chip is told to abort, so that the board no longer moves
        // data for a command that is ending.
        if (hd->dma == D_DMA_RUNNING) {
            hd->dma_stop(host, cmd, 0);
            hd->dma = D_DMA_OFF;
        }
        printk("sending wd33c93 ABORT command - ");
        write_reg(r, WD_CONTROL, CTRL_POLLED);
        write_cmd(r, WD_CMD_ABORT);
        printk("flushing fifo - ");
        long timeout = 1000000;
        u8 asr;
        do {
            asr = read_aux_stat(r);
            // Bytes left in the chip are read and dropped, since it does not raise its interrupt
            // while they wait. The countdown ends the loop on a chip that stays silent.
            if (asr & ASR_DBR) read_reg(r, WD_DATA);
        } while (!(asr & ASR_INT) && --timeout > 0);
        u8 sr = read_reg(r, WD_SCSI_STATUS);
        printk("asr=%02x, sr=%02x, %ld bytes un-transferred (timeout=%ld) - ", asr, sr, long(read_count(r)), timeout);
        printk("sending wd33c93 DISCONNECT command - ");
        write_cmd(r, WD_CMD_DISCONNECT);
        timeout = 1000000;
        asr = read_aux_stat(r);
        while ((asr & ASR_CIP) && --timeout > 0) asr = read_aux_stat(r);
        sr = read_reg(r, WD_SCSI_STATUS);
        printk("asr=%02x, sr=%02x.", asr, sr);
        clear_busy(hd, cmd);
        hd->state = WD_S_UNCONNECTED;
        hd->connected = nullptr;
        cmd->result = DID_ABORT << 16;
        // state, connected and the busy bit have just been cleared, so a waiting command can take
        // the bus before this one is reported.
        wd33c93_start_next(host);
        enable_irq(host->irq);
        cmd->host_done(cmd);
        return SCSI_ABORT_SUCCESS;
    }
    if (hd->selecting == cmd) {
        // The chip owns a selection until it ends: its time-out or the target's answer
        // settles the command, and a reset clears it if neither comes.
        printk("scsi%d: Abort - command %ld is being selected - returning ABORT_SNOOZE. ", host->host_no,
               long(cmd->pid));
        enable_irq(host->irq);
        return SCSI_ABORT_SNOOZE;
    }
    // The target still holds this command and is off the bus, so nothing is sent. The command ends
    // when the target reselects or when the host is reset.
    for (Scsi_Cmnd* c = hd->disconnected_Q; c; c = link(c)) {
        if (c == cmd) {
            printk("scsi%d: Abort - command %ld found on disconnected_Q - ", host->host_no, long(cmd->pid));
            printk("returning ABORT_SNOOZE. ");
            enable_irq(host->irq);
            return SCSI_ABORT_SNOOZE;
        }
    }
    wd33c93_start_next(host);
    enable_irq(host->irq);
    printk("scsi%d: warning : SCSI command probably completed successfully         before abortion. ",
           host->host_no);
    return SCSI_ABORT_NOT_RUNNING;
}

// Resets the chip and ends all commands the host held. Agreements with the targets are forgotten,
// so the next command to each of them negotiates again.
extern "C" int wd33c93_reset(Scsi_Cmnd* cmd, unsigned) {
    scsi_host* host = cmd->host;
    WD33C93_hostdata* hd = wd33c93_data(host);
    printk("scsi%d: reset. ", host->host_no);
    disable_irq(host->irq);
    // Called without a command and with status 0: the transfer is given up, and no position is
    // brought up to date.
    hd->dma_stop(host, nullptr, 0);
    for (int i = 0; i < 8; i++) {
        hd->busy[i] = 0;
        hd->sync_xfer[i] = wd33c93_calc_sync_xfer(376 / 4, 0);
        hd->sync_stat[i] = WD_SS_UNSET;
    }
    hd->outgoing_len = 0;
    // Every command the chip held is lost with the reset: each ends with a reset result, so
    // that none is left waiting for a completion that can no longer come.
    Scsi_Cmnd* dropped = nullptr;
    // Empties a queue into dropped. Each command is taken off before it is pushed, because both
    // lists use the same link field.
    auto take_all = [&dropped](Scsi_Cmnd*& head) {
        while (Scsi_Cmnd* c = head) {
            head = link(c);
            push_front(dropped, c);
        }
    };
    {
        irq_save_guard g;
        take_all(hd->input_Q);
        take_all(hd->disconnected_Q);
        if (hd->connected) push_front(dropped, hd->connected);
        if (hd->selecting) push_front(dropped, hd->selecting);
        hd->connected = hd->selecting = nullptr;
        hd->state = WD_S_UNCONNECTED;
        hd->dma = D_DMA_OFF;
        hd->incoming_ptr = 0;
        wd33c93_chip_reset(hd->regp, hd);
        // The chip's own reset interrupt has been read; nothing of it is left for the handler.
        read_reg(hd->regp, WD_SCSI_STATUS);
    }
    cmd->result = DID_RESET << 16;
    // The completions run from a private list after the guard has ended. A completion may queue a
    // new command, which then enters clean queues instead of the list being walked.
    while (Scsi_Cmnd* c = dropped) {
        dropped = link(c);
        // Cleared before host_done, after which the command may be reused and must not be touched.
        link(c) = nullptr;
        c->result = DID_RESET << 16;
        c->host_done(c);
    }
    enable_irq(host->irq);
    return SCSI_RESET_SNOOZE;
}

extern "C" void wd33c93_release() {}

// Takes the host out of the instance list. This has to happen before its memory is freed, because
// the link to the next host lies in its own data. A host that is not listed changes nothing.
extern "C" void wd33c93_forget(scsi_host* host) {
    for (scsi_host** p = &wd33c93_instance_list; *p; p = &wd33c93_data(*p)->next) {
        if (*p == host) {
            *p = wd33c93_data(host)->next;
            return;
        }
    }
}

// Gives the bytes left in the chip's current transfer. It selects a chip register to do so, so it
// must not run between another caller's selection and data access.
extern "C" u32 wd33c93_transfer_count(scsi_host* host) { return read_count(wd33c93_data(host)->regp); }
