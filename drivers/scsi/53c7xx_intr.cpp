// 53c7xx: the interrupt routine, its SCSI, DMA and SCRIPTS-interrupt handlers, the
// phase-mismatch split of an interrupted move, and synchronous negotiation.
#include "53c7xx.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/system.h>

namespace {

// Verdicts of the SCRIPTS-interrupt handler, acted on in ncr53c7xx_dma_intr: SIR_DONE and
// SIR_RESTART let the chip go on, SIR_ABORT aborts the connected command, and other values end in
// ncr53c7xx_fatal.
enum : int { SIR_DONE = 0, SIR_RESTART = 1, SIR_ABORT = 2, SIR_PANIC = 3, SIR_BREAK = 5 };

// Takes the three phase bits read from SBCL; 4 and 5 have no name here and give "unknown".
const char* phase_name(int p) {
    switch (p) {
    case 0: return "DATAOUT";
    case 1: return "DATAIN";
    case 2: return "CMDOUT";
    case 3: return "STATUSIN";
    case 6: return "MSGOUT";
    case 7: return "MSGIN";
    }
    return "unknown";
}

// Takes a byte offset into the host script, hence the division by 4. dsp_changed tells
// ncr53c7xx_intr to restart at h->dsp and not at the address the chip stopped at. When several
// handlers call this in one pass, the last call wins.
void resume_at(NCR53c7x0_host* h, int entry) {
    h->dsp = h->script + entry / 4;
    h->dsp_changed = 1;
}

// May be called several times in one pass of the interrupt loop. Anything that needs the number of
// bytes left in the FIFO has to read it before this runs.
void empty_dma_fifo(scsi_host* host, NCR53c7x0_host* h) {
    // Reading DSTAT clears its interrupt bits in the chip, so the first reader in a pass keeps the
    // value in h->dstat. ncr53c7xx_dma_intr can then still see those bits when this function ran
    // before it.
    if (!h->dstat_valid) {
        h->dstat = ncr_read8(host, DSTAT_REG);
        h->dstat_valid = 1;
    }
    if (!(h->dstat & 0x80)) {
        printk("scsi%d : DMA FIFO not empty\n", host->host_no);
        ncr_write8(host, CTEST8_REG, 0x04);
        // The wait for the chip to drop the bit is bounded, so a chip that doesn't respond cannot
        // hang the interrupt routine.
        for (int i = 0; i < 100000 && (ncr_read8(host, CTEST8_REG) & 0x04); i++) {}
        // Marks the FIFO as empty in the saved copy, so later calls in the same pass skip the
        // clearing.
        h->dstat |= 0x80;
    }
}

void abort_with_message(scsi_host* host, const char* where, int phase) {
    printk("scsi%d : %s : unexpected phase %s.\n", host->host_no, where, phase_name(phase));
    ncr53c7xx_print_lots(host);
    abort_connected(host);
}

// The sync period table: divisor in tenths of the clock, SBCL factor, SXFER period code.
struct sync_row { int div, factor, period; };
// Rows must stay in rising order of div, because the search takes the first one that is large
// enough. Each div is (4 + period) * 10 times 1, 1.5, 2 or 3 for factor 1 to 4: {75, 2, 1} is 5 *
// 10 * 1.5.
constexpr sync_row sync_rows[24] = {
    {40, 1, 0}, {50, 1, 1}, {60, 1, 2}, {70, 1, 3}, {75, 2, 1}, {80, 1, 4}, {90, 1, 5}, {100, 1, 6},
    {105, 2, 3}, {110, 1, 7}, {120, 2, 4}, {135, 2, 5}, {140, 3, 3}, {150, 2, 6}, {160, 3, 4}, {165, 2, 7},
    {180, 3, 5}, {200, 3, 6}, {210, 4, 3}, {220, 3, 7}, {240, 4, 4}, {270, 4, 5}, {300, 4, 6}, {330, 4, 7},
};

// The period the message asks for as a divisor of the chip clock, in tenths.
int sdtr_divisor(NCR53c7x0_host* h, const u8* msg) {
    // The message counts the period in units of 4 ns. A byte of 50 is 200 ns or 5000000 Hz, and a
    // 50 MHz clock then gives 100, a divisor of 10.0. A zero byte is taken as 1 Hz, which avoids
    // dividing by zero and gives a divisor far beyond the table.
    int desire = msg[3] ? 1000000000 / (msg[3] * 4) : 1;
    return int(u64(h->scsi_clock) * 10 / u32(desire));
}

} // namespace

extern "C" {

// Stores a target's transfer settings in the forms the SCRIPTS program uses, and with now set also
// loads them into the chip. The live registers serve the current connection, so now is meant for a
// target that is connected.
void ncr53c7xx_set_sync(scsi_host* host, int target, int sxfer, int scntl3, int now) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    ncr_sync_entry& e = h->sync[target];
    // Target bit in the third byte, SXFER value in the second: target 2 with sxfer 0x68 gives
    // 0x00046800.
    e.select_indirect = (1u << target) << 16 | u32(sxfer & 0xff) << 8;
    e.sscf_710 = u32(scntl3);
    // Three two-word SCRIPTS instructions: write the clock factor to SBCL, write SXFER, return.
    // They load the same two registers as the now branch below, so the two places have to agree.
    e.script[0] = 0x780b0000 | u32(scntl3 & 0xff) << 8;
    e.script[1] = 0;
    e.script[2] = 0x78050000 | u32(sxfer & 0xff) << 8;
    e.script[3] = 0;
    e.script[4] = 0x90080000;
    e.script[5] = 0;
    e.sxfer_sanity = u8(sxfer);
    e.scntl3_sanity = u8(scntl3);
    if (now) {
        ncr_write8(host, SBCL_REG, u8(scntl3));
        ncr_write8(host, SXFER_REG, u8(sxfer));
    }
    if (h->options & OPTION_DEBUG_SYNCHRONOUS)
        printk("scsi%d : target %d sync parameters are sxfer=0x%x, scntl3=0x%x\n", host->host_no, target, sxfer, scntl3);
}

void ncr53c7xx_set_async(scsi_host* host, int target) {
    // A zero offset in the low bits of SXFER selects asynchronous transfer; the clock factor goes
    // back to the saved one.
    ncr53c7xx_set_sync(host, target, 0, ncr_hostdata(host)->saved_scntl3, 1);
    printk("scsi%d : setting target %d to asynchronous SCSI\n", host->host_no, target);
}

void ncr53c7xx_print_sync(const char* prefix, const u8* msg) {
    // An offset of 0 means asynchronous, whatever period the message carries.
    if (!msg[4]) {
        printk("%sasynchronous SCSI\n", prefix);
        return;
    }
    int ns = msg[3] * 4;
    // Whole and hundredths of MHz are cut from this number: a period byte of 75 is 300 ns, 3333333
    // Hz, printed as 3.33MHz. At 200 ns the speed still counts as plain synchronous; FAST starts
    // below that.
    int hz = ns ? 1000000000 / ns : 0;
    bool fast = ns < 200;
    printk("%speriod %dns offset %d %d.%02dMHz %s SCSI%s\n", prefix, ns, msg[4], hz / 1000000, (hz / 10000) % 100,
           fast ? "FAST" : "synchronous", fast ? "-II" : "");
}

// Picks the settings nearest to what the message asks, applies them, and rewrites msg in place
// with the period and offset chosen. A caller that answers the target sends this same buffer, so
// it must not be sent before this returns.
void ncr53c7xx_set_sync_from_sdtr(scsi_host* host, int target, u8* msg) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    int divisor = sdtr_divisor(h, msg);
    // The largest offset the driver agrees to is 8.
    if (msg[4] > 8) msg[4] = 8;
    // At 50 MHz a period byte of 170 means 680 ns and a divisor of 340, beyond the last row's 330.
    if (divisor > sync_rows[23].div) {
        // Slower than the slowest the chip can do: answering with that would ask the target
        // to go faster than it said it can. Asynchronous instead.
        msg[4] = 0;
        ncr53c7xx_set_async(host, target);
        return;
    }
    if (h->options & OPTION_DEBUG_SDTR)
        printk("scsi%d : optimal synchronous divisor of %d.%01d\n", host->host_no, divisor / 10, divisor % 10);
    // The check above guarantees that the last row is large enough, so it serves as the default
    // and the loop can stop before it. Taking the first row not below the divisor rounds towards a
    // slower transfer: 56 picks the row for 60, and anything under 40 picks the first row.
    int row = 23;
    for (int i = 0; i < 23; i++)
        if (sync_rows[i].div >= divisor) {
            row = i;
            break;
        }
    if (h->options & OPTION_DEBUG_SDTR)
        printk("scsi%d : selected synchronous divisor of %d.%01d\n", host->host_no, sync_rows[row].div / 10,
               sync_rows[row].div % 10);
    // Nanoseconds per clock times the divisor in tenths, divided by 10 and then by the message's 4
    // ns unit. At 50 MHz a request of 28 (112 ns) picks the row for 60, and the byte becomes 20 *
    // 60 / 40 = 30, which is 120 ns.
    msg[3] = u8((1000000000 / h->scsi_clock) * sync_rows[row].div / 40);
    if (h->options & OPTION_DEBUG_SDTR) printk("scsi%d : selected synchronous period of %dns\n", host->host_no, msg[3] * 4);
    // Period code in the high half, offset in the low: code 2 with offset 8 gives 0x28.
    int sxfer = sync_rows[row].period << 4 | msg[4];
    int scntl3 = sync_rows[row].factor;
    if (h->options & OPTION_DEBUG_SDTR) printk("scsi%d : sxfer=0x%x scntl3=0x%x\n", host->host_no, sxfer, scntl3);
    ncr53c7xx_set_sync(host, target, sxfer, scntl3, 1);
    char prefix[48];
    snprintf(prefix, sizeof prefix, "scsi%d : setting target %d to ", host->host_no, target);
    ncr53c7xx_print_sync(prefix, msg);
}

// Counts the bytes of a stopped transfer that are still inside the chip. The registers have to be
// read before empty_dma_fifo clears the FIFO.
int ncr53c7xx_fifo_count(scsi_host* host) {
    int count = (ncr_read8(host, DFIFO_REG) & 0x7f) - (ncr_read32(host, DBC_REG) & 0x7f);
    // Both counters are compared in their low seven bits, so the difference is taken modulo 128:
    // 0x05 - 0x7e is -121, which becomes 7.
    count &= 0x7f;
    // CTEST0 bit 0 gives the direction. When receiving, a synchronous transfer may have several
    // bytes in the SCSI FIFO, counted in the top half of SSTAT2, while an asynchronous one has at
    // most a single byte in the input latch.
    if (ncr_read8(host, CTEST0_REG) & 0x01) {
        if (ncr_read8(host, SXFER_REG) & 0x0f) count += ncr_read8(host, SSTAT2_REG) >> 4;
        else if (ncr_read8(host, SSTAT1_REG) & 0x80) count += 1;
    } else {
        u8 s1 = ncr_read8(host, SSTAT1_REG);
        // When sending, one byte may wait in the output latch and, in synchronous mode only,
        // another in the register behind it.
        if (s1 & 0x20) count += 1;
        if ((ncr_read8(host, SXFER_REG) & 0x0f) && (s1 & 0x40)) count += 1;
    }
    return count;
}

// Handles a target that changed phase in the middle of a move. The place where the script stopped
// decides the outcome: a data move is split and continued later, the select message and command
// phases resume elsewhere in the script, and any other place aborts the command.
void ncr53c7xx_phase_mismatch(scsi_host* host, NCR53c7x0_cmd* rec) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    u32 dbc = ncr_read32(host, DBC_REG);
    u32* dsp = static_cast<u32*>(ncr_virt(ncr_read32(host, DSP_REG)));
    // DSP already points past the instruction that stopped. A memory move, with both top bits set,
    // is three words long and other instructions are two.
    u32* failing = dsp - ((dbc >> 30) == 3 ? 3 : 2);
    int phase = ncr_read8(host, SBCL_REG) & 7;
    if (!rec) {
        abort_with_message(host, "no current command", phase);
        return;
    }
    // Covers the command's own data moves and also the move inside rec->residual, since a transfer
    // that was split once can be interrupted again.
    if ((failing >= rec->data_transfer_start && failing < rec->data_transfer_end) || failing == rec->residual + 2) {
        // The top byte of DBC holds the opcode. This range admits block moves in the data-out
        // (0x08) and data-in (0x09) phases, with any 24-bit count.
        if (dbc >= 0x08000000 && dbc <= 0x09ffffff) {
            int residual = ncr53c7xx_fifo_count(host);
            if (h->options & OPTION_DEBUG_DISCONNECT)
                printk("scsi%d : handling residual transfer (+ %d bytes from DMA FIFO)\n", host->host_no, residual);
            bool in = (dbc >> 24) == 0x09;
            u32 dnad = ncr_read32(host, DNAD_REG);
            // The residual code is three instructions: a call to other_in or other_out when the
            // phase is not the expected data phase, the rest of the move, and a jump back. If the
            // residual move itself was interrupted, dsp is residual + 4, the jump's own place, so
            // rewriting the jump would make it loop on itself. Only count and address change then.
            if (failing != rec->residual + 2) {
                rec->residual[0] = in ? 0x89030000 : 0x88030000;
                rec->residual[1] = ncr_phys(h->script) + u32(in ? h->E_other_in : h->E_other_out);
                rec->residual[4] = 0x80080000;
                rec->residual[5] = ncr_phys(dsp);
            }
            // Count and address step back together by the bytes left in the chip. With DBC
            // 0x09000200, DNAD 0x101000 and 16 bytes left, the new move is 0x09000210 at 0x100ff0;
            // the opcode in the top byte is unchanged.
            rec->residual[2] = dbc + u32(residual);
            rec->residual[3] = dnad - u32(residual);
            h->dsp = rec->residual;
            h->dsp_changed = 1;
        } else {
            abort_with_message(host, "non-BMI dynamic DSA code", phase);
        }
    } else if (failing == h->script + (h->E_select_msgout + 8) / 4) {
        // Clears the control lines the chip was driving, attention among them, as the message out
        // is over.
        ncr_write8(host, SOCL_REG, 0);
        if (phase == 2) {
            printk("scsi%d : target %d ignored SDTR and went into COMMAND OUT\n", host->host_no, int(rec->cmd->target));
            rec->flags &= ~CMD_FLAG_SDTR;
            // Skips the two-word instruction that follows the failed one. With CMD_FLAG_SDTR
            // cleared, a later SDTR from this target counts as its own request and not as an
            // answer.
            h->dsp = dsp + 2;
            h->dsp_changed = 1;
        } else if (phase == 7) {
            resume_at(h, h->E_msg_in);
        } else {
            abort_with_message(host, "select message out", phase);
        }
    } else if (failing == h->script + h->E_command / 4) {
        // The target left the command phase early, so the script goes on to whatever phase comes
        // next.
        resume_at(h, h->E_data_transfer);
    } else {
        abort_with_message(host, "unknown location", phase);
    }
    // Has to follow the branches above, because the residual count is taken from the FIFO that
    // this clears.
    empty_dma_fifo(host, h);
}

// Several status bits can be set at once, so each is tested on its own. Where more than one branch
// sets h->dsp, the later one decides where the chip resumes.
void ncr53c7xx_scsi_intr(scsi_host* host, NCR53c7x0_cmd* rec) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    // Reading SSTAT0 clears it in the chip, so the tests below use this one copy.
    u8 sstat0 = ncr_read8(host, SSTAT0_REG);
    if (h->options & OPTION_DEBUG_INTR) printk("scsi%d : SIST0 0x%0x, SIST1 0x%0x\n", host->host_no, sstat0, 0);
    bool fatal = false;
    if (sstat0 & 0x20) {
        fatal = true;
        if (h->options & OPTION_DEBUG_INTR) {
            printk("scsi%d : Selection Timeout\n", host->host_no);
            if (rec) {
                printk("scsi%d : target %d, lun %d, command ", host->host_no, int(rec->cmd->target), int(rec->cmd->lun));
                print_command(rec->cmd->cmnd);
                printk("scsi%d : dsp = 0x%x (virt 0x%p)\n", host->host_no, ncr_read32(host, DSP_REG),
                       ncr_virt(ncr_read32(host, DSP_REG)));
            } else {
                printk("scsi%d : no command\n", host->host_no);
            }
        }
        // While idle stays set, ncr53c7xx_intr does not restart the chip.
        h->idle = 1;
        if (h->test_running) {
            // A timeout during a self-test is recorded as result 3 and no command is finished. The
            // SCRIPTS test interrupts report 1 and 2, so the outcomes stay distinct.
            h->test_running = 0;
            h->test_completed = 3;
        } else if (rec) {
            ncr53c7xx_finish_abnormal(rec, DID_BAD_TARGET << 16);
        }
    }
    if (sstat0 & 0x04) {
        fatal = true;
        if (rec) {
            printk("scsi%d : target %d lun %d unexpected disconnect\n", host->host_no, int(rec->cmd->target),
                   int(rec->cmd->lun));
            ncr53c7xx_print_lots(host);
            ncr53c7xx_finish_abnormal(rec, DID_ERROR << 16);
        } else {
            printk("scsi%d : unexpected disconnect (no command)\n", host->host_no);
        }
        // The bus is already free, so the script goes back to its schedule instead of to an abort.
        h->dsp = h->schedule;
        h->dsp_changed = 1;
    }
    if (sstat0 & 0x01) {
        fatal = true;
        if (rec && rec->cmd) {
            printk("scsi%d : target %d lun %d parity error.\n", host->host_no, int(rec->cmd->target), int(rec->cmd->lun));
            ncr53c7xx_finish_abnormal(rec, DID_PARITY << 16);
        } else {
            printk("scsi%d : parity error\n", host->host_no);
        }
        // The command has been finished with its error; the target may still be connected, so the
        // script goes through its abort code.
        resume_at(h, h->E_initiator_abort);
    }
    if (sstat0 & 0x08) {
        fatal = true;
        printk("scsi%d : gross error, saved2_dsa = 0x%x\n", host->host_no, h->saved2_dsa);
        ncr53c7xx_print_lots(host);
        resume_at(h, h->E_initiator_abort);
    }
    if (sstat0 & 0x80) {
        fatal = true;
        if (h->options & OPTION_DEBUG_INTR) printk("scsi%d : SSTAT0_MA\n", host->host_no);
        ncr53c7xx_phase_mismatch(host, rec);
    }
    if (fatal) empty_dma_fifo(host, h);
}

// The script passes the reason for its interrupt in DSPS. A case that wants the script to continue
// elsewhere sets h->dsp; one that doesn't lets it go on after the interrupting instruction.
int ncr53c7xx_dstat_sir_intr(scsi_host* host, NCR53c7x0_cmd* rec) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    u32 code = ncr_read32(host, DSPS_REG);
    if (h->options & OPTION_DEBUG_INTR) printk("scsi%d : DSPS = 0x%x\n", host->host_no, code);
    switch (code) {
    case 0x00000000:
        if (h->options & OPTION_DEBUG_INTR) printk("scsi%d : unexpected phase\n", host->host_no);
        return SIR_ABORT;
    case 0x00020000:
        printk("scsi%d : unexpected reselect LCRC=0x%02x\n", host->host_no, ncr_read8(host, LCRC_REG));
        resume_at(h, h->E_initiator_abort);
        return SIR_DONE;
    case 0x01000000:
        resume_at(h, h->E_reject_message);
        return SIR_DONE;
    case 0x01010000: {
        // Without a command there is no target to store settings for, so the message is refused.
        if (!rec) {
            resume_at(h, h->E_reject_message);
            return SIR_DONE;
        }
        int target = int(rec->cmd->target);
        char prefix[64];
        snprintf(prefix, sizeof prefix, "scsi%d : target %d %s ", host->host_no, target,
                 (rec->flags & CMD_FLAG_SDTR) ? "accepting" : "requesting");
        ncr53c7xx_print_sync(prefix, h->msg_buf);
        // The flag tells an answer to the driver's own SDTR from a request made by the target. An
        // answer is accepted or rejected and needs no SDTR in return; a request gets one.
        if (rec->flags & CMD_FLAG_SDTR) {
            rec->flags &= ~CMD_FLAG_SDTR;
            if (h->msg_buf[4] > 8 || (h->msg_buf[4] && sdtr_divisor(h, h->msg_buf) > sync_rows[23].div)) {
                // An answer beyond the chip's offset or slower than its slowest period cannot
                // be taken as it stands: the chip would run out of step with the target.
                // Refused, both go asynchronous.
                printk("scsi%d : target %d answered SDTR with period %dns offset %d, rejecting\n", host->host_no,
                       target, h->msg_buf[3] * 4, h->msg_buf[4]);
                ncr53c7xx_set_async(host, target);
                resume_at(h, h->E_reject_message);
                return SIR_DONE;
            }
            // An offset of 0 is a valid answer and means the target chose asynchronous transfer.
            if (h->msg_buf[4]) ncr53c7xx_set_sync_from_sdtr(host, target, h->msg_buf);
            else ncr53c7xx_set_async(host, target);
            resume_at(h, h->E_accept_message);
        } else {
            if (h->options & OPTION_SYNCHRONOUS) {
                rec->flags |= CMD_FLAG_DID_SDTR;
                ncr53c7xx_set_sync_from_sdtr(host, target, h->msg_buf);
            } else {
                // With synchronous transfer switched off, the reply is the target's own message
                // with its offset set to 0.
                h->msg_buf[4] = 0;
                ncr53c7xx_set_async(host, target);
            }
            *ncr_dsa_word(rec, h, h->dsa_msgout_other) = 5;
            *ncr_dsa_word(rec, h, h->dsa_msgout_other + 4) = ncr_phys(h->msg_buf);
            // respond_message sends the five bytes at msg_buf through the length and address just
            // stored. The buffer already holds the agreed values, because the settings were worked
            // out first.
            resume_at(h, h->E_respond_message);
        }
        return SIR_DONE;
    }
    case 0x01020000: {
        bool refused_sdtr = false;
        // A rejected message is accepted in either case. If an SDTR was outstanding, the rejection
        // settles on asynchronous transfer, and the general message print is skipped because that
        // case has its own.
        if (h->msg_buf[0] == 0x07) {
            resume_at(h, h->E_accept_message);
            if (rec && (rec->flags & CMD_FLAG_SDTR)) {
                printk("scsi%d : target %d rejected SDTR\n", host->host_no, int(rec->cmd->target));
                rec->flags &= ~CMD_FLAG_SDTR;
                ncr53c7xx_set_async(host, int(rec->cmd->target));
                refused_sdtr = true;
            }
        } else if (h->msg_buf[0] == 0x0f) {
            printk("scsi%d : extended contingent allegiance not supported yet, rejecting\n", host->host_no);
            resume_at(h, h->E_reject_message);
        } else {
            printk("scsi%d : unsupported message, rejecting\n", host->host_no);
            resume_at(h, h->E_reject_message);
        }
        if (!refused_sdtr) {
            printk("scsi%d : received message", host->host_no);
            if (rec) printk(" from target %d lun %d ", int(rec->cmd->target), int(rec->cmd->lun));
            print_msg(h->msg_buf);
            printk("\n");
        }
        return SIR_DONE;
    }
    case 0x02040000:
        h->dsp = h->schedule;
        h->dsp_changed = 1;
        // An abort the time-out asked for ends as aborted, which the mid-layer counts as the
        // time-out it was; one the driver started for a protocol fault is an error.
        if (rec) ncr53c7xx_finish_abnormal(rec, (rec->flags & CMD_FLAG_ABORTING ? DID_ABORT : DID_ERROR) << 16);
        return SIR_DONE;
    // Leaves h->dsp alone, so the script continues where it stopped after the finished commands
    // are collected.
    case 0x02060000:
        ncr53c7xx_complete_intfly(host);
        return SIR_DONE;
    case 0x030b0000:
        printk("scsi%d : int_debug_panic received\n", host->host_no);
        ncr53c7xx_print_lots(host);
        return SIR_PANIC;
    case 0x03000000: return SIR_BREAK;
    case 0x04000000:
    case 0x04010000:
        h->idle = 1;
        // The test number comes from the code itself: 0x04000000 gives 1 and 0x04010000 gives 2.
        h->test_completed = int((code - 0x04000000) >> 16) + 1;
        if (h->options & OPTION_DEBUG_INTR) printk("scsi%d : test%d complete\n", host->host_no, h->test_completed);
        return SIR_DONE;
    }
    // Reached only by debug codes other than 0x03000000 and 0x030b0000, which returned above.
    if ((code & 0xff000000) == 0x03000000) {
        printk("scsi%d : misc debug interrupt 0x%x\n", host->host_no, code);
        return SIR_RESTART;
    }
    printk("scsi%d : unknown user interrupt 0x%x\n", host->host_no, code);
    return SIR_PANIC;
}

void ncr53c7xx_dma_intr(scsi_host* host, NCR53c7x0_cmd* rec) {
    NCR53c7x0_host* h = ncr_hostdata(host);
    if (!h->dstat_valid) {
        h->dstat = ncr_read8(host, DSTAT_REG);
        h->dstat_valid = 1;
    }
    u8 dstat = h->dstat;
    if (h->options & OPTION_DEBUG_INTR) printk("scsi%d : DSTAT=0x%x\n", host->host_no, dstat);
    u32 dbc = ncr_read32(host, DBC_REG);
    u32* dsp = static_cast<u32*>(ncr_virt(ncr_read32(host, DSP_REG)));
    // Same step back as in ncr53c7xx_phase_mismatch: three words for a memory move, two otherwise.
    u32* failing = dsp - ((dbc >> 30) == 3 ? 3 : 2);
    if (dstat & 0x10) {
        printk("<1>scsi%d : unexpected abort interrupt at\n         ", host->host_no);
        ncr53c7xx_print_insn(host, failing, "<1>s ", 1);
        ncr53c7xx_fatal(host);
    }
    if (dstat & 0x08) {
        // Tracing needs nothing here, since ncr53c7xx_intr prints the next instruction and sets
        // single stepping again at each restart.
        if (h->options & OPTION_DEBUG_TRACE) {
        } else if (h->options & OPTION_DEBUG_SINGLE) {
            ncr53c7xx_print_insn(host, failing, "s ", 1);
            // The register is read, changed and written back, so the guard is held across both
            // accesses.
            irq_save_guard guard;
            ncr_write8(host, DCNTL_REG, u8((ncr_read8(host, DCNTL_REG) & ~0x10) | 0x04));
        } else {
            printk("<1>scsi%d : unexpected single step interrupt at\n         ", host->host_no);
            ncr53c7xx_print_insn(host, failing, "<1>", 1);
            ncr53c7xx_fatal(host);
        }
    }
    if (dstat & 0x01) {
        u32* select = h->script + h->E_select / 4;
        u32* select_end = h->script + (h->E_select_msgout + 32) / 4;
        // An illegal instruction is expected when selection times out, so one between select and
        // eight words past select_msgout is ignored, as is one during test 2.
        if ((failing >= select && failing < select_end) || h->test_running == 2) {
            if (h->options & OPTION_DEBUG_INTR) printk("scsi%d : ignoring DSTAT_IID for SSTAT_STO\n", host->host_no);
        } else if (dbc == 0x48000000 && (ncr_read8(host, SBCL_REG) & 0x80)) {
            // The target raised REQ before the script reached its WAIT DISCONNECT. The flag limits
            // the message to one print per host. h->dsp stays as it is, so the script carries on
            // after that instruction.
            if (!(h->options & OPTION_NO_PRINT_RACE)) {
                printk("scsi%d: REQ before WAIT DISCONNECT IID\n", host->host_no);
                h->options |= OPTION_NO_PRINT_RACE;
            }
        } else {
            printk("<1>scsi%d : illegal instruction\n", host->host_no);
            ncr53c7xx_print_lots(host);
            ncr53c7xx_fatal(host);
        }
    }
    if (dstat & 0x20) {
        printk("<1>scsi%d : BUS FAULT reason = %s\n", host->host_no, "Unknown");
        ncr53c7xx_print_lots(host);
        ncr53c7xx_fatal(host);
    }
    if (dstat & 0x04) {
        if (h->options & OPTION_DEBUG_INTR) printk("scsi%d : DSTAT_SIR\n", host->host_no);
        // Called through a field of the host, so the handler can differ between hosts.
        int r = h->dstat_sir_intr(host, rec);
        if (r == SIR_ABORT) {
            abort_connected(host);
        } else if (r != SIR_DONE && r != SIR_RESTART) {
            printk("<1>scsi%d : failure at ", host->host_no);
            ncr53c7xx_print_insn(host, failing, "<1>", 1);
            if (r == SIR_PANIC) printk("<1>          dstat_sir_intr() returned SPECIFIC_INT_PANIC\n");
            else printk("<1>          dstat_sir_intr() returned unknown value %d\n", r);
            ncr53c7xx_fatal(host);
        }
    }
}

// Loops until the chip shows neither a SCSI nor a DMA interrupt. Each pass finds the command
// concerned, runs the handlers and restarts the script. The handlers speak to this loop through
// h->dsp, dsp_changed, idle and state, which is why the per-pass fields are reset first.
void ncr53c7xx_intr(int, void* dev_id, exception_frame*) {
    auto* host = static_cast<scsi_host*>(dev_id);
    NCR53c7x0_host* h = ncr_hostdata(host);
    for (u8 istat; (istat = ncr_read8(host, ISTAT_REG)) & 0x03;) {
        h->dsp_changed = 0;
        h->dstat_valid = 0;
        h->state = STATE_HALTED;
        if (ncr_read8(host, SSTAT2_REG) & 0xf0) printk("scsi%d : SCSI FIFO not empty\n", host->host_no);
        NCR53c7x0_cmd* rec = nullptr;
        if (h->options & 0x8) {
            rec = h->curr;
        } else {
            u32 dsa = ncr_read32(host, DSA_REG);
            // dsa_start is -0x178, so a command whose code copy lies at 0x200000 matches a DSA
            // value of 0x200178. If none matches, rec stays null and the handlers have to cope
            // with that.
            for (NCR53c7x0_cmd* r = h->running_list; r; r = r->next)
                if (ncr_phys(r->dsa) - u32(h->dsa_start) == dsa) {
                    rec = r;
                    break;
                }
        }
        if (h->options & OPTION_DEBUG_INTR) {
            if (rec) {
                printk("scsi%d : interrupt for pid %lu, id %d, lun %d ", host->host_no,
                       static_cast<unsigned long>(rec->cmd->pid), int(rec->cmd->target), int(rec->cmd->lun));
                print_command(rec->cmd->cmnd);
            } else {
                printk("scsi%d : no active command\n", host->host_no);
            }
        }
        // The SCSI side goes first: a phase mismatch has to measure the FIFO before anything
        // clears it, and DSTAT bits read on the way are kept for the DMA handler.
        if (istat & 0x02) {
            if (h->options & OPTION_DEBUG_INTR) printk("scsi%d : ISTAT_SIP\n", host->host_no);
            ncr53c7xx_scsi_intr(host, rec);
        }
        if (istat & 0x01) {
            if (h->options & OPTION_DEBUG_INTR) printk("scsi%d : ISTAT_DIP\n", host->host_no);
            ncr53c7xx_dma_intr(host, rec);
        }
        empty_dma_fifo(host, h);
        // A handler that set idle or moved state away from STATE_HALTED keeps the chip from being
        // restarted here.
        if (!h->idle && h->state == STATE_HALTED) {
            // No handler chose a new place, so the script continues from the chip's own address.
            if (!h->dsp_changed) h->dsp = static_cast<u32*>(ncr_virt(ncr_read32(host, DSP_REG)));
            h->state = STATE_RUNNING;
            if (h->options & OPTION_DEBUG_TRACE) {
                ncr53c7xx_print_insn(host, h->dsp, "t ", 1);
                ncr_write8(host, DCNTL_REG, u8(h->saved_dcntl | 0x14));
            }
            // Writing DSP starts the chip, so state, the trace print and DCNTL have to be settled
            // before it.
            ncr_write32(host, DSP_REG, ncr_phys(h->dsp));
        }
    }
}

} // extern "C"
