// The SCRIPTS engine with the 53C710 register file, on hand-assembled fragments: every
// instruction class, the register states the chip's documentation gives at its stops, the
// bus phases with a real target model, and the guards against runaway programs.
#include "scripts_fragments.h"

using namespace ruze;
using namespace ruze::frag;

namespace {

constexpr uint32_t table = 0x3000;   // DSA base of the tests' table-indirect entries

// IDENTIFY, a CDB and the byte homes of a command: the table of a SELECT FROM / MOVE FROM.
void command_table(Rig& r, unsigned id, std::vector<uint8_t> cdb, uint8_t identify = 0x80) {
    // The select word carries the target as an id bit in bits 16 to 23, so id 0 gives 0x00010000.
    // Bits 8 to 15 are what a table select loads into SXFER; left at zero they ask for
    // asynchronous transfer.
    r.put(table + 0x00, (1u << id) << 16);
    // An entry is two words, byte count then address, and its offset from `table` is the number
    // the fragments pass to move_table. The data entry at 0x18 is not filled here: a test that
    // moves data has to put it before the start.
    r.put(table + 0x08, 1), r.put(table + 0x0c, 0x3100);
    r.mem[0x3100] = identify;
    r.put(table + 0x10, uint32_t(cdb.size())), r.put(table + 0x14, 0x3200);
    memcpy(&r.mem[0x3200], cdb.data(), cdb.size());
    r.put(table + 0x20, 1), r.put(table + 0x24, 0x3300);   // status
    r.put(table + 0x28, 1), r.put(table + 0x2c, 0x3301);   // message
    // Table instructions add their offset to DSA, so DSA must point at the table before the
    // program is started.
    r.chip.write_register32(r_dsa, table);
}

// Select, IDENTIFY, CDB; then whatever `middle` does; status, message, bus free, INT 0x77.
uint32_t load_command(Rig& r, std::initializer_list<Words> middle) {
    // These are three two-word instructions, so `middle` begins at code + 24 = 0x1018. With an
    // empty `middle` the status move follows the CDB directly.
    uint32_t at = r.load(code, {select_atn_table(0, 0x1f00), move_table(8, p_msg_out), move_table(0x10, p_command)});
    at = r.load(at, middle);
    // The message move ends with ACK still asserted on its last byte. The target cannot leave the
    // bus until clear_ack releases it, so wait_disconnect has to come after it.
    return r.load(at, {move_table(0x20, p_status), move_table(0x28, p_msg_in), clear_ack(), wait_disconnect(),
                       interrupt(0x77)});
}

TEST(ScriptsEngine, RegisterFileAfterSoftReset) {
    Rig r;
    // Setting bit 0x40 puts the chip in reset and the second write releases it; the registers are
    // examined after the release.
    r.chip.write_register(r_istat, 0x40);
    r.chip.write_register(r_istat, 0);
    EXPECT_EQ(r.chip.read_register(r_ctest8) & 0xf0, 0x20) << "revision nibble of a 53C710";
    EXPECT_EQ(r.chip.read_register(r_dstat), 0x80) << "DMA FIFO empty and nothing pending";
    EXPECT_EQ(r.chip.read_register(r_sbcl) & 0x20, 0) << "BSY clear on an idle bus";
    EXPECT_EQ(r.chip.read_register(0x0f) & 0xf0, 0) << "SCSI FIFO empty";
    EXPECT_EQ(r.chip.read_register(r_istat), 0);
    EXPECT_FALSE(r.chip.running());
    // Four-byte registers are one little-endian value over their four numbers.
    r.chip.write_register32(r_scratch, 0x11223344);
    EXPECT_EQ(r.chip.read_register(r_scratch), 0x44);
    // Number + 3 holds the high byte of the value and number + 0 the low one, the reverse of the
    // order in which the rig keeps words in host memory.
    EXPECT_EQ(r.chip.read_register(r_scratch + 3), 0x11);
}

TEST(ScriptsEngine, AbortOfAnIdleChipReportsTheAbort) {
    Rig r;
    r.chip.write_register(r_istat, 0x80);
    EXPECT_EQ(r.chip.read_register(r_istat) & 0x03, 0x01) << "DIP";
    // This is asked before DSTAT is read, because that read withdraws the interrupt.
    EXPECT_TRUE(r.chip.interrupting());
    // 0x90 is the FIFO-empty bit 0x80 together with the abort bit 0x10.
    EXPECT_EQ(r.chip.read_register(r_dstat), 0x90);
    EXPECT_FALSE(r.chip.interrupting());
    // The abort bit is taken back by the host; after that ISTAT can read zero.
    r.chip.write_register(r_istat, 0);
    EXPECT_EQ(r.chip.read_register(r_istat), 0);
    EXPECT_EQ(r.chip.read_register(r_dstat), 0x80) << "reading DSTAT cleared the abort";
}

TEST(ScriptsEngine, MemoryMoveThenIntLeavesCodeAndNextAddress) {
    Rig r;
    r.put(0x2000, 0xdeadbeef);
    // The memory move takes three words and the INT two, so `end` is 0x1000 + 12 + 8 = 0x1014. DSP
    // must show that address after the stop, since a host resumes a program by writing DSP back.
    uint32_t end = r.load(code, {memmove(4, 0x2000, 0x2010), interrupt(0x04000000)});
    r.start(code);
    EXPECT_FALSE(r.chip.running());
    EXPECT_EQ(r.word(0x2010), 0xdeadbeefu);
    EXPECT_EQ(r.dsps(), 0x04000000u);
    EXPECT_EQ(r.dsp(), end);
    // ISTAT has to be looked at before DSTAT, whose read clears the condition behind DIP.
    EXPECT_EQ(r.chip.read_register(r_istat) & 0x03, 0x01);
    // FIFO empty (0x80) plus the INT instruction's bit 0x04.
    EXPECT_EQ(r.chip.read_register(r_dstat), 0x84);
    EXPECT_EQ(r.chip.instructions(), 2u);
}

TEST(ScriptsEngine, MemoryMovesReachTheChipsOwnRegisters) {
    Rig r;
    r.put(0x2000, 0x00003000);
    r.put(0x2004, 0x01020304);
    // The window lies beyond the rig's 64 KB, where the rig's DMA callbacks refuse access, so the
    // engine has to serve these addresses itself. A four-byte move carries a register's whole
    // value. A one-byte move meets the big-endian lanes, so register n is found at window + (n ^
    // 3): SXFER, number 5, is read at window + 6.
    r.load(code, {memmove(4, 0x2000, window + r_dsa), memmove(4, 0x2004, window + r_scratch),
                  memmove(4, window + r_dsa, 0x2100), reg_set(r_sxfer, 0x16),
                  memmove(1, window + (r_sxfer ^ 3), 0x2104), interrupt(1)});
    r.start(code);
    EXPECT_EQ(r.chip.read_register32(r_dsa), 0x3000u);
    EXPECT_EQ(r.chip.read_register32(r_scratch), 0x01020304u);
    EXPECT_EQ(r.chip.read_register(r_scratch), 0x04) << "SCRATCH0 is the word's low byte";
    EXPECT_EQ(r.word(0x2100), 0x3000u);
    EXPECT_EQ(r.mem[0x2104], 0x16);
}

TEST(ScriptsEngine, RegisterArithmeticCarriesAcrossScratch) {
    Rig r;
    // SCRATCH = 0x000001F0 + 0x2C with four adds, then AND/OR/XOR/shifts through SFBR.
    r.chip.write_register32(r_scratch, 0x000001f0);
    // Operation 6 adds and leaves a carry, 7 adds with that carry, so the bytes must be handled
    // from low to high with no other add in between. Here 0xf0 + 0x2c = 0x11c leaves 0x1c and a
    // carry, and 0x01 + 0 + 1 = 0x02, which makes 0x21c.
    r.load(code, {reg_op(6, r_scratch, 0x2c), reg_op(7, r_scratch + 1, 0), reg_op(7, r_scratch + 2, 0),
                  reg_op(7, r_scratch + 3, 0), reg_set(r_sfbr, 0xf0), sfbr_to_reg(0x1a), reg_op(4, 0x1a, 0x3c),
                  reg_op(2, 0x1a, 0x01), reg_op(3, 0x1a, 0xff), reg_to_sfbr(0x1a), interrupt(2)});
    r.start(code);
    EXPECT_EQ(r.dsps(), 2u);
    EXPECT_EQ(r.chip.read_register32(r_scratch), 0x0000021cu);
    // Traced: 0xf0 AND 0x3c = 0x30, OR 1 = 0x31, XOR 0xff = 0xce.
    EXPECT_EQ(r.chip.read_register(0x1a), uint8_t(~((0xf0 & 0x3c) | 1)));
    EXPECT_EQ(r.chip.read_register(r_sfbr), r.chip.read_register(0x1a));
    // A subtraction as an add of the two's complement with carry into the upper bytes.
    r.chip.write_register32(r_scratch, 0x00003178);
    // The four immediates form 0xffffff2c, which is -0xd4. 0x78 + 0x2c = 0xa4 without carry, 0x31
    // + 0xff = 0x130 leaves 0x30 and a carry, and the upper bytes wrap to zero: 0x30a4.
    r.load(code, {reg_op(6, r_scratch, 0x2c), reg_op(7, r_scratch + 1, 0xff), reg_op(7, r_scratch + 2, 0xff),
                  reg_op(7, r_scratch + 3, 0xff), interrupt(3)});
    r.chip.write_register(r_dstat, 0);
    // Reading DSTAT clears the INT of the first run, so the stop that follows belongs to the
    // second one.
    r.chip.read_register(r_dstat);
    r.start(code);
    EXPECT_EQ(r.chip.read_register32(r_scratch), 0x00003178u - 0xd4u);
}

TEST(ScriptsEngine, TransferControlTable) {
    // `sfbr` is the byte the data compares look at, and `code` is the INT expected: 0xa when the
    // transfer was taken, 0xb when the program fell through.
    struct Case { const char* what; Words insn; uint8_t sfbr; uint32_t code; };
    const uint32_t taken = 0x1800;
    const Case cases[] = {
        {"JUMP always", jump(taken), 0, 0xa},
        {"JUMP never (the schedule's empty slot)", {0x80000000u, taken}, 0, 0xb},
        {"data compare equal", jump_data(0x04, 0, taken), 0x04, 0xa},
        {"data compare unequal", jump_data(0x04, 0, taken), 0x05, 0xb},
        {"compare ignoring bit 0x80", jump_data(0x01, 0x80, taken), 0x81, 0xa},
        {"jump if false", jump_data(0x02, 0, taken, false), 0x03, 0xa},
        {"phase compare, bus free: IF never matches", jump_if(p_msg_in, taken), 0, 0xb},
    };
    for (const Case& c : cases) {
        // A fresh rig for each case keeps registers and a pending interrupt from leaking into the
        // next one.
        Rig r;
        // SFBR is loaded by the program itself just before the instruction under test. In the
        // masked case 0x81 is compared with 0x01 while bit 0x80 is left out, so the two count as
        // equal.
        r.load(code, {reg_set(r_sfbr, c.sfbr), c.insn, interrupt(0xb)});
        r.load(taken, {interrupt(0xa)});
        r.start(code);
        EXPECT_EQ(r.dsps(), c.code) << c.what;
    }
}

TEST(ScriptsEngine, CallKeepsItsReturnInTemp) {
    Rig r;
    // CALL puts the address after itself, 0x1008, in TEMP, and RETURN jumps to whatever TEMP holds
    // by then. The routine adds 0xfffffff8, which is -8, byte by byte and so returns to 0x1000,
    // the CALL itself.
    uint32_t after = r.load(code, {call(0x1800)});
    r.load(after, {interrupt(0x10)});
    // The called routine steps TEMP back by 8 so the CALL runs again: the second time
    // SCRATCH0 is 1 and the routine returns to the INT.
    r.load(0x1800, {reg_to_sfbr(r_scratch), jump_data(1, 0, 0x1900), reg_set(r_scratch, 1),
                    reg_op(6, r_temp, 0xf8), reg_op(7, r_temp + 1, 0xff), reg_op(7, r_temp + 2, 0xff),
                    reg_op(7, r_temp + 3, 0xff), ret()});
    r.load(0x1900, {ret()});
    r.start(code);
    EXPECT_EQ(r.dsps(), 0x10u);
    // The second CALL wrote TEMP anew, so the routine's subtraction has left no trace in it.
    EXPECT_EQ(r.chip.read_register32(r_temp), after);
}

TEST(ScriptsEngine, SelfModifyingCodeIsFetchedAgain) {
    Rig r;
    // SCRATCH = 0x1800 is stored over the target word of the JUMP that follows.
    r.chip.write_register32(r_scratch, 0x1800);
    // The destination is a placeholder: the JUMP's address, 0x100c, is known only once the move
    // has been laid out. It is filled in below.
    uint32_t j = r.load(code, {memmove(4, window + r_scratch, 0)});
    r.put(code + 8, j + 4);   // the move's destination: the JUMP's second word
    // The target stored at first leads to INT 0x17. That code would mean the engine ran the JUMP
    // from words fetched before the move; 0x18 shows that it read memory again.
    r.load(j, {jump(0x1700)});
    r.load(0x1700, {interrupt(0x17)});
    r.load(0x1800, {interrupt(0x18)});
    r.start(code);
    EXPECT_EQ(r.dsps(), 0x18u);
}

TEST(ScriptsEngine, HostPatchesARunningSchedule) {
    Rig r;
    // Two empty slots, then a wait for reselection whose alternate (SIGP) is the schedule.
    const uint32_t sched = 0x1800, waitr = 0x1900;
    r.load(sched, {{0x80000000u, 0xdeadbeef}, {0x80000000u, 0xdeadbeef}, jump(waitr)});
    r.load(waitr, {wait_reselect(sched), interrupt(0xbad)});
    r.load(0x1a00, {interrupt(0x5107)});
    r.start(sched);
    EXPECT_TRUE(r.chip.waiting_for_reselection());
    uint64_t before = r.chip.instructions();
    // The target word goes in before the opcode, so the slot is at no moment a live JUMP with the
    // old target. Slot 1 starts at sched + 8, and its target is at + 12.
    r.put(sched + 12, 0x1a00);
    r.put(sched + 8, 0x80080000);
    // SIGP makes the waiting instruction take its alternate address, which is the start of the
    // schedule.
    r.chip.write_register(r_istat, 0x20);
    EXPECT_FALSE(r.chip.running());
    EXPECT_EQ(r.dsps(), 0x5107u);
    EXPECT_EQ(r.chip.instructions() - before, 3u) << "slot 0 skipped, slot 1 taken, INT";
    // The read that reports SIGP also clears it, so the two reads must stay in this order.
    EXPECT_EQ(r.chip.read_register(r_ctest2) & 0x40, 0x40) << "SIGP seen by the program";
    EXPECT_EQ(r.chip.read_register(r_ctest2) & 0x40, 0) << "and cleared by the read";
}

TEST(ScriptsEngine, BudgetStopsARunawayScriptAndAbortEndsIt) {
    Rig r;
    // The budget bounds how many instructions run in one go. A JUMP to itself would otherwise keep
    // start() from returning.
    r.chip.set_budget(1000);
    r.load(code, {jump(code)});
    r.start(code);
    EXPECT_TRUE(r.chip.running()) << "the loop has not ended";
    EXPECT_EQ(r.chip.instructions(), 1000u) << "but the emulator got control back";
    // One millisecond of virtual time passes in 10 us steps. The result is false because the chip
    // is still running at the end of it.
    EXPECT_FALSE(r.settle(ps_per_second / 1000));
    EXPECT_GT(r.chip.instructions(), 1000u) << "it goes on in virtual time";
    EXPECT_GE(r.chip.budget_yields(), 2u);
    r.chip.write_register(r_istat, 0x80);
    EXPECT_FALSE(r.chip.running());
    EXPECT_EQ(r.chip.read_register(r_dstat), 0x90);
    uint64_t n = r.chip.instructions();
    r.settle(ps_per_second / 1000);
    EXPECT_EQ(r.chip.instructions(), n);
}

TEST(ScriptsEngine, IllegalInstructionsAndBusFaults) {
    // `dstat` is the cause bit without the FIFO-empty bit: 0x01 for an illegal instruction, 0x20
    // for a bus fault.
    struct Case { const char* what; Words insn; uint8_t dstat; };
    const Case cases[] = {
        {"block move of no bytes", {0x09000000u, data}, 0x01},
        {"block move without its opcode bit", {0x01000010u, data}, 0x01},
        {"transfer control opcode 4", {0xa0080000u, 0}, 0x01},
        {"LOAD/STORE is not a 53C710 form", {0xe1000004u, 0x34, 0x2000}, 0x01},
        {"memory move from outside memory", memmove(4, 0x00fffff0, 0x2000), 0x20},
        {"jump out of memory", jump(0x00ff0000), 0x20},
    };
    for (const Case& c : cases) {
        Rig r;
        // The trailing INT tells a stop from a skip: an engine that passed over the instruction
        // would report 0x84.
        r.load(code, {c.insn, interrupt(0)});
        r.start(code);
        EXPECT_FALSE(r.chip.running()) << c.what;
        EXPECT_EQ(r.chip.read_register(r_dstat), 0x80 | c.dstat) << c.what;
    }
}

TEST(ScriptsEngine, SingleStepStopsAfterEachInstruction) {
    Rig r;
    r.load(code, {reg_set(r_scratch, 1), reg_set(r_scratch, 2), interrupt(9)});
    // Bit 0x10 selects single step; writing DSP then runs one instruction and stops with the step
    // bit 0x08 in DSTAT.
    r.chip.write_register(r_dcntl, 0x10);
    r.start(code);
    EXPECT_EQ(r.chip.read_register(r_dstat), 0x88);
    EXPECT_EQ(r.chip.read_register(r_scratch), 1);
    // Bit 0x04 starts the next instruction, and with 0x10 still set the chip stops again after it.
    // The DSTAT read above has already cleared the previous step's interrupt.
    r.chip.write_register(r_dcntl, 0x14);
    EXPECT_EQ(r.chip.read_register(r_dstat), 0x88);
    EXPECT_EQ(r.chip.read_register(r_scratch), 2);
    // Without the step bit the chip runs on to the INT, so DSTAT shows 0x04 and no longer 0x08.
    r.chip.write_register(r_dcntl, 0x04);
    EXPECT_EQ(r.chip.read_register(r_dstat), 0x84);
    EXPECT_EQ(r.dsps(), 9u);
}

TEST(ScriptsEngine, SelectionOfAnAbsentIdTimesOut) {
    Rig r;
    r.load(code, {select_atn(3, 0x1f00), interrupt(1)});
    r.start(code);
    // The time-out is an event in virtual time, so nothing has ended when start() returns;
    // settle() has to move the clock.
    EXPECT_TRUE(r.chip.running()) << "waiting for an answer";
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.chip.read_register(r_istat) & 0x0b, 0x02) << "SIP, not connected";
    // Reading SSTAT0 clears the selection time-out, which is why the next ISTAT read shows neither
    // SIP nor DIP.
    EXPECT_EQ(r.chip.read_register(r_sstat0), 0x20);
    EXPECT_EQ(r.chip.read_register(r_istat) & 0x03, 0);
}

TEST(ScriptsEngine, SelectionTimeOutOffWaitsUntilAborted) {
    Rig r;
    // Bit 0x10 of CTEST7 turns the selection timer off. The chip then keeps waiting through the
    // two virtual seconds settle() allows.
    r.chip.write_register(r_ctest7, 0x10);
    r.load(code, {select_atn(3, 0x1f00), interrupt(1)});
    r.start(code);
    EXPECT_FALSE(r.settle());
    r.chip.write_register(r_istat, 0x80);
    EXPECT_EQ(r.chip.read_register(r_dstat), 0x90);
    // The abort is reported through DSTAT alone; the unfinished selection leaves no SCSI condition
    // behind.
    EXPECT_EQ(r.chip.read_register(r_sstat0), 0);
}

TEST(ScriptsEngine, TestUnitReadyStatusMessageAndBusFree) {
    Rig r;
    command_table(r, 0, {0x00, 0, 0, 0, 0, 0});
    // Both homes start as 0xff because the expected status and message are zero, which untouched
    // memory would also show.
    r.mem[0x3300] = r.mem[0x3301] = 0xff;
    load_command(r, {});
    r.start(code);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.dsps(), 0x77u);
    EXPECT_EQ(r.mem[0x3300], 0x00) << "GOOD";
    EXPECT_EQ(r.mem[0x3301], 0x00) << "COMMAND COMPLETE";
    EXPECT_EQ(r.chip.read_register(r_istat) & 0x08, 0) << "bus free";
    EXPECT_EQ(r.chip.read_register(r_sxfer), 0) << "SXFER from the select word";
}

TEST(ScriptsEngine, MessageInHoldsAckOnItsLastByte) {
    Rig r;
    command_table(r, 0, {0x00, 0, 0, 0, 0, 0});
    r.load(code, {select_atn_table(0, 0x1f00), move_table(8, p_msg_out), move_table(0x10, p_command),
                  move_table(0x20, p_status), move_table(0x28, p_msg_in), interrupt(0x55)});
    r.start(code);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.dsps(), 0x55u);
    // SBCL shows the live bus, here 0x67. The target has dropped REQ but stays in MESSAGE IN, as
    // its last byte is not yet fully acknowledged.
    EXPECT_EQ(r.chip.read_register(r_sbcl), 0x40 | 0x20 | p_msg_in) << "ACK held, BSY, MESSAGE IN, no REQ";
    // The message byte is left in SFBR as well, where a data compare can test it.
    EXPECT_EQ(r.chip.read_register(r_sfbr), 0x00);
    EXPECT_EQ(r.chip.read_register(r_istat) & 0x08, 0x08);
    r.chip.read_register(r_dstat);
    // The new fragment overwrites the old one while the target is still connected. The bus state
    // outlives the INT, so the host can finish the exchange with a second program.
    r.load(code, {clear_ack(), wait_disconnect(), interrupt(0x56)});
    r.start(code);
    EXPECT_EQ(r.dsps(), 0x56u);
    EXPECT_EQ(r.chip.read_register(r_istat) & 0x08, 0);
}

TEST(ScriptsEngine, ReadOfFourBlocks) {
    Rig r;
    command_table(r, 0, {0x28, 0, 0, 0, 0, 7, 0, 0, 4, 0});
    // Four blocks of 512 bytes, matching the CDB's count of 4; a table count that differed from
    // what the target sends would end in a phase mismatch.
    r.put(table + 0x18, 2048), r.put(table + 0x1c, data);
    load_command(r, {move_table(0x18, p_data_in)});
    r.start(code);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.dsps(), 0x77u);
    EXPECT_EQ(r.mem[0x3300], 0x00);
    // The disk's blocks are filled with their own number, so byte 100 of the third block in memory
    // must be 7 + 2 = 9.
    for (unsigned b = 0; b < 4; b++) EXPECT_EQ(r.mem[data + 512 * b + 100], 7 + b);
    EXPECT_EQ(r.chip.read_register(r_dfifo), 0);
}

TEST(ScriptsEngine, WriteThenReadBack) {
    Rig r;
    for (unsigned i = 0; i < 512; i++) r.mem[data + i] = uint8_t(i * 7);
    command_table(r, 0, {0x2a, 0, 0, 0, 0, 9, 0, 0, 1, 0});
    r.put(table + 0x18, 512), r.put(table + 0x1c, data);
    load_command(r, {move_table(0x18, p_data_out)});
    r.start(code);
    ASSERT_TRUE(r.settle());
    ASSERT_EQ(r.mem[0x3300], 0x00);
    command_table(r, 0, {0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0});
    // The read goes to another buffer, so equality cannot come from the bytes that were written
    // out. The count at 0x18 is still 512, as command_table leaves that entry alone.
    r.put(table + 0x1c, data + 0x1000);
    load_command(r, {move_table(0x18, p_data_in)});
    // The write's INT is still pending and is cleared before the chip is started again.
    r.chip.read_register(r_dstat);
    r.start(code);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.dsps(), 0x77u);
    EXPECT_EQ(r.mem[0x3300], 0x00);
    EXPECT_EQ(memcmp(&r.mem[data], &r.mem[data + 0x1000], 512), 0);
}

TEST(ScriptsEngine, PhaseMismatchLeavesExactCountsAndAddresses) {
    Rig r;
    // One block asked of the target, a move of 1000 bytes: it stops after 512.
    command_table(r, 0, {0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0});
    // `mv` is 0x1018 and `after` is 0x1028, so the INT sits at after - 8 and the move at after -
    // 16.
    uint32_t mv = r.load(code, {select_atn_table(0, 0x1f00), move_table(8, p_msg_out), move_table(0x10, p_command)});
    uint32_t after = r.load(mv, {move(1000, data, p_data_in), interrupt(0x99)});
    r.start(code);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.chip.read_register(r_istat) & 0x03, 0x02);
    // Bit 0x80 is the phase mismatch. Reading it clears the interrupt, which lets the same move be
    // started again further down.
    EXPECT_EQ(r.chip.read_register(r_sstat0), 0x80);
    uint32_t dbc = r.chip.read_register32(r_dbc);
    // 488 bytes are left over. DNAD has advanced by the 512 received, so count and address
    // together describe the rest of the transfer.
    EXPECT_EQ(dbc & 0xffffff, 1000u - 512u);
    EXPECT_EQ(dbc >> 24, 0x09u) << "DCMD keeps the move's opcode";
    EXPECT_EQ(r.chip.read_register32(r_dnad), data + 512u);
    EXPECT_EQ(r.dsp(), after - 8) << "past the interrupted move";
    // DFIFO counts along with the low seven bits of DBC; their difference is the number of bytes
    // still in the FIFO. For 488 those bits are 0x68, and both sides must agree.
    EXPECT_EQ(((r.chip.read_register(r_dfifo) & 0x7f) - (dbc & 0x7f)) & 0x7f, 0u) << "no bytes in flight";
    EXPECT_EQ(r.chip.read_register(r_sbcl) & 7, p_status);
    EXPECT_EQ(r.mem[data + 511], 3);
    // A mismatch before the first byte keeps the whole count.
    r.chip.write_register32(r_dsp, after - 16 + 0);   // the same move again, now in STATUS
    // The target is waiting with its status byte, so the move meets the wrong phase at once and
    // nothing is transferred.
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.chip.read_register(r_sstat0), 0x80);
    EXPECT_EQ(r.chip.read_register32(r_dbc) & 0xffffff, 1000u);
}

TEST(ScriptsEngine, UnexpectedDisconnectWhileWaitingForAPhase) {
    Rig r;
    command_table(r, 0, {0x00, 0, 0, 0, 0, 0});
    // No wait_disconnect follows clear_ack, so the program does not expect the bus to go free. The
    // JUMP WHEN waits for a phase that cannot come, and SSTAT0 reports the disconnect with bit
    // 0x04.
    r.load(code, {select_atn_table(0, 0x1f00), move_table(8, p_msg_out), move_table(0x10, p_command),
                  move_table(0x20, p_status), move_table(0x28, p_msg_in), clear_ack(),
                  jump_when(p_status, 0x1f00), interrupt(1)});
    r.start(code);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.chip.read_register(r_sstat0), 0x04);
}

TEST(ScriptsEngine, ParityErrorStopsTheMoveWhenChecked) {
    ScsiTargetConfig cfg;
    cfg.parity_every = 1;
    for (bool check : {true, false}) {
        Rig r(cfg);
        // The two values differ in bit 0x08, which enables the parity check; the target is
        // configured alike in both rounds.
        r.chip.write_register(r_scntl0, check ? 0xcc : 0xc4);
        command_table(r, 0, {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0});
        r.put(table + 0x18, 512), r.put(table + 0x1c, data);
        load_command(r, {move_table(0x18, p_data_in)});
        r.start(code);
        ASSERT_TRUE(r.settle());
        if (check) {
            // With the check on, the move stops at the error and the INT 0x77 at the end is not
            // reached.
            EXPECT_EQ(r.chip.read_register(r_sstat0), 0x01);
        } else {
            EXPECT_EQ(r.dsps(), 0x77u);
            EXPECT_EQ(r.chip.read_register(r_sstat0), 0);
        }
    }
}

TEST(ScriptsEngine, DisconnectAndReselection) {
    ScsiTargetConfig cfg;
    cfg.disconnect = true;
    Rig r(cfg);
    // Identify byte 0xc0 has bit 0x40 set, which permits the target to disconnect; with the
    // default 0x80 it would have to stay.
    command_table(r, 0, {0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0}, 0xc0);
    r.put(table + 0x18, 512), r.put(table + 0x1c, data);
    // One home serves two messages, DISCONNECT before the bus goes free and IDENTIFY after
    // reselection. The first has to be checked before virtual time moves on.
    r.put(table + 0x30, 1), r.put(table + 0x34, 0x3302);
    const uint32_t resel = 0x1400, fail = 0x1f00;
    // After the CDB: DISCONNECT, then wait; when reselected the IDENTIFY, then the data.
    r.load(code, {select_atn_table(0, fail), move_table(8, p_msg_out), move_table(0x10, p_command),
                  move_table(0x30, p_msg_in), clear_ack(), wait_disconnect(), wait_reselect(fail),
                  jump(resel)});
    // After reselection the IDENTIFY arrives first and its ACK must be released before the target
    // can go on to DATA IN.
    uint32_t tail = r.load(resel, {move_table(0x30, p_msg_in), clear_ack(), move_table(0x18, p_data_in)});
    r.load(tail, {move_table(0x20, p_status), move_table(0x28, p_msg_in), clear_ack(), wait_disconnect(),
                  interrupt(0x77)});
    r.load(fail, {interrupt(0xfa11)});
    r.start(code);
    EXPECT_TRUE(r.chip.waiting_for_reselection());
    EXPECT_EQ(r.mem[0x3302], 0x04) << "DISCONNECT";
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.dsps(), 0x77u);
    EXPECT_EQ(r.chip.read_register(r_lcrc), 0x81) << "initiator id bit and target id bit";
    EXPECT_EQ(r.mem[0x3302], 0x80) << "IDENTIFY of LUN 0";
    EXPECT_EQ(r.mem[data + 300], 2);
    EXPECT_EQ(r.mem[0x3300], 0x00);
}

TEST(ScriptsEngine, RejectedMessageGoesOutWithAtn) {
    // The target starts an SDTR after the CDB; the fragment rejects it while ACK is held.
    ScsiTargetConfig cfg;
    cfg.sdtr_period = 25;
    Rig r(cfg);
    command_table(r, 0, {0x00, 0, 0, 0, 0, 0});
    r.mem[0x3400] = 0x07;
    // Five bytes hold an SDTR: 0x01, length 3, code 0x01, period, offset. The period therefore
    // lands at 0x3310 + 3.
    r.put(table + 0x30, 5), r.put(table + 0x34, 0x3310);
    // ATN is raised before ACK is released, so the target sees it as the message ends and turns to
    // MESSAGE OUT for the reject byte.
    load_command(r, {move_table(0x30, p_msg_in), set_atn(), clear_ack(), move(1, 0x3400, p_msg_out)});
    r.start(code);
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.dsps(), 0x77u);
    EXPECT_EQ(r.mem[0x3310], 0x01);
    EXPECT_EQ(r.mem[0x3313], 25);
    EXPECT_EQ(r.mem[0x3300], 0x00);
    auto* t = r.bus.target(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sync_offset(), 0) << "the rejected SDTR left the target asynchronous";
}

} // namespace
