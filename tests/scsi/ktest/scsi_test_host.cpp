// The host driver of the emulator's SCSI test host, in the test image only: it lets the
// mid-layer and the disk run before a real adapter exists. Even-numbered boards take the
// old-style completion every built-in adapter uses; odd-numbered ones ask for the error
// handler thread, so that both recovery roads can be driven.
#include <tavek/scsi.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/zorro.h>
#include <tavek/irq.h>
#include <tavek/ioport.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/cache.h>
#include <asm/page.h>
#include <asm/system.h>
#include "scsi_test_host.h"

namespace {

constexpr u32 TESTHOST_ID = 0x52550100;
// The low bit of a board's serial number less this base decides which of the two templates takes
// it.
constexpr u32 SERIAL_BASE = 0x5300;
constexpr int SG_ENTRIES = 64;

enum : u32 {
    R_ID = 0x000, R_CONTROL = 0x00c, R_STATUS = 0x010, R_TARGET = 0x014, R_LUN = 0x018,
    R_CDB_LEN = 0x01c, R_FLAGS = 0x020, R_BUF_ADDR = 0x024, R_BUF_LEN = 0x028, R_GO = 0x02c,
    R_RESULT = 0x030, R_SCSI_STATUS = 0x034, R_MESSAGE = 0x038, R_RESIDUAL = 0x040,
    R_SENSE_LEN = 0x044, R_INT_STATUS = 0x048, R_INT_ACK = 0x04c, R_RESET = 0x050,
    R_ABORT = 0x054, R_DEVICE_RESET = 0x058, R_CDB = 0x100, R_SENSE = 0x200,
};
enum : u32 {
    INT_COMMAND_DONE = 1, INT_RESET_DONE = 2, INT_ABORT_DONE = 4, INT_ABORT_FAILED = 8,
    CONTROL_IRQ_ENABLE = 1, CONTROL_AUTOSENSE = 2, CONTROL_DISCONNECT = 4,
};

// Lives in the host's private data. One command is in flight at a time, so one scatter table is
// enough; current is null exactly when the driver holds no command.
struct board {
    u32 base;  // kernel address of the register window
    Scsi_Cmnd* current;
    scsi_done_fn done;
    alignas(8) u32 table[SG_ENTRIES * 2];
    char slot[8];  // the bus slot name: the Zorro slot the board sits in
};

u32 rd(board* b, u32 off) { return *reinterpret_cast<volatile u32*>(b->base + off); }
void wr(board* b, u32 off, u32 v) { *reinterpret_cast<volatile u32*>(b->base + off) = v; }

board* board_of(scsi_host* h) { return reinterpret_cast<board*>(h->private_data); }

// Codes 0 and 8 both give DID_OK because finish_current reads a target status for them, and that
// status then carries the outcome. Codes without a case, such as 4, become DID_ERROR.
int host_byte_of(u32 result) {
    switch (result) {
    case 0: case 8: return DID_OK;
    case 1: return DID_NO_CONNECT;
    case 2: return DID_RESET;
    case 3: return DID_ABORT;
    case 5: return DID_PARITY;
    case 6: return DID_BAD_TARGET;
    default: return DID_ERROR;
    }
}

// The board reaches memory by physical address, past the CPU's cache, so buffers and table are
// flushed before it starts. A command without data passes length 0 and is skipped.
void flush(const void* p, u32 len) {
    unsigned long a = reinterpret_cast<unsigned long>(p);
    if (len) flush_dcache_range(a, a + len);
}

// The command's end as the board reports it, handed to the mid-layer; none when the board
// had nothing in flight.
void finish_current(board* b) {
    Scsi_Cmnd* cmd = b->current;
    if (!cmd) return;
    // Cleared before done is called, since the completion may send the next command at once and
    // queuecommand refuses while current is set.
    b->current = nullptr;
    u32 result = rd(b, R_RESULT);
    // Status and message exist only when the target got as far as sending them.
    bool answered = result == 0 || result == 8;
    u32 status = answered ? rd(b, R_SCSI_STATUS) & 0xFF : 0;
    u32 message = answered ? rd(b, R_MESSAGE) & 0xFF : 0;
    // Status goes in bits 0-7, message in 8-15, host byte in 16-23. A check condition gives 0x02
    // with DID_OK above it; a target that never answered gives only its host byte.
    cmd->result = status | message << 8 | u32(host_byte_of(result)) << 16;
    cmd->residual = int(rd(b, R_RESIDUAL));
    // On check condition the board has already fetched the sense data, as CONTROL_AUTOSENSE asks.
    // The length is cut to the mid-layer's buffer, and bytes past it keep their old contents.
    if (status == 0x02) {
        u32 n = rd(b, R_SENSE_LEN);
        if (n > SCSI_SENSE_BUFFERSIZE) n = SCSI_SENSE_BUFFERSIZE;
        for (u32 i = 0; i < n; ++i)
            cmd->sense_buffer[i] = *reinterpret_cast<volatile u8*>(b->base + R_SENSE + i);
    }
    b->done(cmd);
}

void interrupt(int, void* dev_id, exception_frame*) {
    auto* h = static_cast<scsi_host*>(dev_id);
    board* b = board_of(h);
    u32 pending = rd(b, R_INT_STATUS);
    if (!(pending & 7)) return;
    // Acknowledged before the command is finished: done may start another one, and a later
    // acknowledge could wipe out that command's own completion bit.
    wr(b, R_INT_ACK, pending);
    if (pending & INT_COMMAND_DONE) finish_current(b);
}

int queuecommand(Scsi_Cmnd* cmd, scsi_done_fn done) {
    board* b = board_of(cmd->host);
    // The registers and the table serve a single command, so a second one is refused before
    // anything of the first is overwritten.
    if (b->current) return 1;
    b->current = cmd;
    b->done = done;
    cmd->host_done = done;
    wr(b, R_TARGET, cmd->target);
    wr(b, R_LUN, cmd->lun);
    // Without a length of its own the command takes the one of its opcode group: 0x28 >> 5 is 1,
    // the group of ten-byte commands.
    u8 len = cmd->cmd_len ? cmd->cmd_len : u8(scsi_command_size[cmd->cmnd[0] >> 5]);
    wr(b, R_CDB_LEN, len);
    for (int i = 0; i < MAX_COMMAND_SIZE; ++i)
        *reinterpret_cast<volatile u8*>(b->base + R_CDB + u32(i)) = cmd->cmnd[i];
    u32 flags = cmd->data_direction == SCSI_DATA_WRITE ? 1 : 0;
    if (cmd->use_sg) {
        auto* sg = static_cast<scsi_sg*>(cmd->request_buffer);
        // The cap keeps the writes inside the table; fill gives the mid-layer the same limit.
        int n = cmd->use_sg < SG_ENTRIES ? cmd->use_sg : SG_ENTRIES;
        for (int i = 0; i < n; ++i) {
            // Each entry is a pair of words, physical address then length, so entry 3 fills words
            // 6 and 7.
            b->table[2 * i] = u32(__pa(sg[i].address));
            b->table[2 * i + 1] = sg[i].length;
            flush(sg[i].address, sg[i].length);
        }
        flush(b->table, u32(n) * 8);
        // Flag bit 1 says the address is that of a table, and the length register then counts
        // entries instead of bytes. Bit 0 marks a write.
        wr(b, R_FLAGS, flags | 2);
        wr(b, R_BUF_ADDR, u32(__pa(b->table)));
        wr(b, R_BUF_LEN, u32(n));
    } else {
        flush(cmd->request_buffer, cmd->request_bufflen);
        wr(b, R_FLAGS, flags);
        wr(b, R_BUF_ADDR, cmd->request_bufflen ? u32(__pa(cmd->request_buffer)) : 0);
        wr(b, R_BUF_LEN, cmd->request_bufflen);
    }
    // Must come last: the board starts on this write, and its interrupt needs current and done
    // already in place.
    wr(b, R_GO, 1);
    return 0;
}

// Waits, masked, for the board to report one of bits; the board always answers in a
// short while of virtual time.
u32 wait_for(board* b, u32 bits) {
    for (int i = 0; i < 1000000; ++i) {
        u32 s = rd(b, R_INT_STATUS);
        if (s & bits) return s;
    }
    return 0;
}

// Old style.
int old_abort(Scsi_Cmnd* cmd) {
    board* b = board_of(cmd->host);
    // The board aborts whatever it is running, so a command that is no longer current must not
    // reach the register. Otherwise current stays set and the interrupt completes the command
    // later, hence the pending answer.
    if (b->current != cmd) return SCSI_ABORT_NOT_RUNNING;
    wr(b, R_ABORT, 1);
    return SCSI_ABORT_PENDING;
}

int old_reset(Scsi_Cmnd* cmd, unsigned) {
    board* b = board_of(cmd->host);
    wr(b, R_RESET, 1);
    return SCSI_RESET_SUCCESS | SCSI_RESET_BUS_RESET;
}

// Newer style: each step finishes before it returns, and the command stays the handler's.
int drop_current(board* b, u32 done_bit) {
    u32 s = wait_for(b, done_bit);
    wr(b, R_INT_ACK, s);
    if (!s || (s & INT_ABORT_FAILED)) return FAILED;
    b->current = nullptr;
    return SUCCESS;
}

int eh_abort(Scsi_Cmnd* cmd) {
    board* b = board_of(cmd->host);
    // A command the board no longer holds needs no abort, so this counts as success.
    if (b->current != cmd) return SUCCESS;
    wr(b, R_ABORT, 1);
    return drop_current(b, INT_ABORT_DONE);
}

int eh_device_reset(Scsi_Cmnd* cmd) {
    board* b = board_of(cmd->host);
    wr(b, R_DEVICE_RESET, cmd->target);
    // A device reset has no bit of its own here: its end is awaited on the abort-done bit.
    return drop_current(b, INT_ABORT_DONE);
}

int eh_bus_reset(Scsi_Cmnd* cmd) {
    board* b = board_of(cmd->host);
    wr(b, R_RESET, 1);
    return drop_current(b, INT_RESET_DONE);
}

const char* info(scsi_host*) { return "SCSI test host"; }

// Registers one host for every matching board whose serial number has the wanted parity and
// returns how many it set up. A board that fails a step is passed over and the search goes on from
// it.
int detect_parity(scsi_host_template* t, u32 parity) {
    int found = 0;
    for (zorro_device* z = nullptr; (z = zorro_find_device(TESTHOST_ID, z));) {
        if (((z->rom.serial_number - SERIAL_BASE) & 1) != parity) continue;
        u32 phys = z->resource.start;
        if (*reinterpret_cast<volatile u32*>(amiga_io(phys) + R_ID) != 0x53435448) continue;
        if (!__request_region(&iomem_resource, phys, 0x10000, "testhost")) continue;
        // The extra size reserves room for the board record behind the host, where board_of finds
        // it.
        scsi_host* h = scsi_register(t, sizeof(board));
        if (!h) continue;
        board* b = board_of(h);
        b->base = amiga_io(phys);
        b->current = nullptr;
        memset(b->slot, 0, sizeof b->slot);
        // Seven characters and the terminator fill slot exactly; the mask keeps the index to two
        // hex digits.
        sprintf(b->slot, "zorro%02x", unsigned(z - zorro_autocon) & 0xFF);
        h->bus_device = b->slot;
        h->base = b->base;
        h->this_id = 7;
        h->max_id = 16;
        h->irq = IRQ_AMIGA_PORTS;
        // Clears all four interrupt bits before enabling, so that nothing left from earlier raises
        // the line.
        wr(b, R_INT_ACK, 0xF);
        // Targets may disconnect: the board waits for their reselection.
        wr(b, R_CONTROL, CONTROL_IRQ_ENABLE | CONTROL_AUTOSENSE | CONTROL_DISCONNECT);
        // The host is the cookie that tells boards apart on the shared line, and release must pass
        // the same pointer to free_irq.
        if (request_irq(IRQ_AMIGA_PORTS, interrupt, irqf_shared, "testhost", h)) {
            scsi_unregister(h);
            continue;
        }
        ++found;
    }
    return found;
}

int detect_old(scsi_host_template* t) { return detect_parity(t, 0); }
int detect_new(scsi_host_template* t) { return detect_parity(t, 1); }

int release(scsi_host* h) {
    // The handler goes first, since it would otherwise reach through a host that is already
    // unregistered.
    free_irq(h->irq, h);
    scsi_unregister(h);
    return 0;
}

scsi_host_template old_template = {
    .proc_name = "testhost",
};
scsi_host_template new_template = {
    .proc_name = "eh_testhost",
};

void fill(scsi_host_template& t, bool new_style) {
    t.name = "SCSI test host";
    t.detect = new_style ? detect_new : detect_old;
    t.release = release;
    t.info = info;
    t.queuecommand = queuecommand;
    // One command at a time, matching the single current pointer of the board.
    t.can_queue = 1;
    t.this_id = 7;
    t.sg_table_size = SG_ENTRIES;
    t.cmd_per_lun = 1;
    t.flags = SHT_CLUSTERING;
    t.bios_param = nullptr;
    if (new_style) {
        t.flags |= SHT_NEW_ERROR_HANDLING;
        t.eh_abort = eh_abort;
        t.eh_device_reset = eh_device_reset;
        t.eh_bus_reset = eh_bus_reset;
        // The board has no stronger reset than that of the bus, so both last steps share one
        // function.
        t.eh_host_reset = eh_bus_reset;
    } else {
        t.abort = old_abort;
        t.reset = old_reset;
    }
}

}  // namespace

void scsi_test_host_boot() {
    if (!zorro_find_device(TESTHOST_ID, nullptr)) return;
    // Both templates hold only their proc name until filled, so this comes before they are handed
    // to the mid-layer. With no board present neither is registered.
    fill(old_template, false);
    fill(new_template, true);
    scsi_register_module(MODULE_SCSI_HA, &old_template);
    scsi_register_module(MODULE_SCSI_HA, &new_template);
}
