// The SCRIPTS engine with the 53C770 register file: the forms the 53C710 lacks (relative
// addresses, INT on the fly, the table SELECT that loads SCNTL3, encoded ids, carry), memory
// moves into the registers and the on-chip RAM, SIST and the bus reset the host makes.
#include "scripts_fragments.h"

using namespace ruze;
using namespace ruze::frag;

namespace {

// Register numbers of the 53C770 (the 53C8xx layout) where they differ from the 53C710's.
enum : uint32_t { s_scntl1 = 0x01, s_scntl3 = 0x03, s_sxfer = 0x05, s_sdid = 0x06, s_gpreg = 0x07, s_ssid = 0x0a,
                  s_sstat0 = 0x0d, s_istat = 0x14, s_ctest5 = 0x22, s_sien0 = 0x40, s_sien1 = 0x41,
                  s_sist0 = 0x42, s_sist1 = 0x43, s_stime0 = 0x48, s_scratchb = 0x5c };

// DSA points here, so the offsets given to select_table and move_table count from 0x3000.
constexpr uint32_t table = 0x3000;
// Alternate address for selections that should succeed. A program that strays here stops with DSPS
// 0xfa11, which no test expects, so the failure shows which way it went.
constexpr uint32_t fail = 0x1f00;

struct Rig770 : Rig {
    explicit Rig770(const ScsiTargetConfig& config = {}) : Rig(config, ScriptsChip::ncr53c770) { load(fail, {interrupt(0xfa11)}); }
    // Reading SIST clears what was latched, so call this once for each interrupt and keep the
    // value if it is needed twice. SIST1 is the high byte: a selection time-out reads as 0x0400, a
    // bus reset as 0x0002.
    uint16_t sist() { return uint16_t(chip.read_register(s_sist1) << 8 | chip.read_register(s_sist0)); }
};

// The id goes into bits 16 and up as a number, where the 53C710 takes a bit mask: id 9 with ATN
// gives 0x41090000. Bit 24 asks for ATN.
Words select_id(uint32_t id, uint32_t alt, bool atn = true) { return {(atn ? 0x41000000u : 0x40000000u) | id << 16, alt}; }
// Bit 25 makes the low bits an offset from DSA. The word found there supplies SCNTL3, the id and
// SXFER together.
Words select_table(uint32_t off, uint32_t alt, bool atn = true) { return {(atn ? 0x43000000u : 0x42000000u) | off, alt}; }
// The displacement counts from the end of this 8-byte instruction and is cut to 24 bits of two's
// complement. A jump at 0x1808 back to 0x1700 has -0x110, stored as 0xfffef0.
Words jump_rel(int32_t d) { return {0x80880000u, uint32_t(d) & 0xffffff}; }
Words call_rel(int32_t d) { return {0x88880000u, uint32_t(d) & 0xffffff}; }
// Bit 20 is all that sets this apart from a plain INT, 0x98080000, which would halt the program.
Words intfly(uint32_t code) { return {0x98180000u, code}; }
// Bit 21 tests the carry instead of phase or data, and bit 19 asks for it to be set.
Words jump_carry(uint32_t a) { return {0x80280000u, a}; }
Words set_carry() { return {0x58000400u, 0}; }
Words clear_carry() { return {0x60000400u, 0}; }

// A command table whose selection word carries SCNTL3, the encoded id and SXFER.
void command_table(Rig770& r, unsigned id, std::vector<uint8_t> cdb, uint8_t identify = 0x80, uint32_t sel = 0) {
    // The word holds SCNTL3 in its top byte, then the id, then SXFER, with the low byte unused
    // here. The id is ORed in, so sel must leave bits 16 to 23 clear. 0x95002500 with id 0 means
    // SCNTL3 0x95 and SXFER 0x25.
    r.put(table + 0x00, sel | id << 16);
    // From here each entry is a byte count followed by an address, 8 bytes in all. Offsets 0x18
    // and 0x30 are left unset for tests that need a data or an extra message entry.
    r.put(table + 0x08, 1), r.put(table + 0x0c, 0x3100);
    r.mem[0x3100] = identify;
    r.put(table + 0x10, uint32_t(cdb.size())), r.put(table + 0x14, 0x3200);
    memcpy(&r.mem[0x3200], cdb.data(), cdb.size());
    r.put(table + 0x20, 1), r.put(table + 0x24, 0x3300);
    r.put(table + 0x28, 1), r.put(table + 0x2c, 0x3301);
    r.chip.write_register32(r_dsa, table);
}

TEST(ScriptsEngine770, RelativeJumpsAndCalls) {
    Rig770 r;
    // 0x1000 skips the INT at 0x1008; 0x1010 calls 0x1800 relatively; that routine jumps
    // back relatively to a RETURN at 0x1700.
    r.load(code, {jump_rel(8), interrupt(0xbad), call_rel(0x1800 - 0x1018), interrupt(0x10)});
    // The displacement is taken from 0x1810 because reg_set fills the first 8 bytes and the jump
    // itself the next 8.
    r.load(0x1800, {reg_set(r_scratch, 0x5a), jump_rel(0x1700 - 0x1810)});
    r.load(0x1700, {ret()});
    r.start(code);
    EXPECT_EQ(r.dsps(), 0x10u);
    EXPECT_EQ(r.chip.read_register(r_scratch), 0x5a);
    EXPECT_EQ(r.chip.read_register32(r_temp), 0x1018u) << "the relative CALL's return";
    // The 53C710 knows no relative form: the same words jump to the absolute displacement.
    Rig old;
    // Taken as relative, this displacement would lead to 0x1008 + 0x1800 = 0x2808, so arriving at
    // 0x1800 proves the absolute reading.
    old.load(code, {jump_rel(0x1800), interrupt(0xbad)});
    old.load(0x1800, {interrupt(0x710)});
    old.start(code);
    EXPECT_EQ(old.dsps(), 0x710u);
}

TEST(ScriptsEngine770, IntOnTheFlyLetsTheProgramGoOn) {
    Rig770 r;
    // The wait is the second instruction, so its displacement counts from code + 16. Bit 26 of its
    // first word marks the alternate as relative.
    r.load(code, {intfly(5), {0x54000000u, 0x1800 - (code + 16)}});   // WAIT RESELECT, relative alternate
    r.load(0x1800, {interrupt(6)});
    r.start(code);
    EXPECT_TRUE(r.chip.waiting_for_reselection()) << "the program went on past INTFLY";
    EXPECT_EQ(r.chip.read_register(s_istat) & 0x07, 0x04) << "INTF, neither SIP nor DIP";
    EXPECT_TRUE(r.chip.interrupting());
    EXPECT_EQ(r.chip.read_register(r_dstat), 0x80) << "no SCRIPTS interrupt in DSTAT";
    // INTF is cleared by writing a one to it, not by reading ISTAT. The interrupt line drops with
    // it while the program stays in its wait.
    r.chip.write_register(s_istat, 0x04);   // written back: seen
    EXPECT_EQ(r.chip.read_register(s_istat) & 0x04, 0);
    EXPECT_FALSE(r.chip.interrupting());
    EXPECT_TRUE(r.chip.waiting_for_reselection());
    // SIGP sends the wait to its alternate at 0x1800. The INT there halts the program, so this
    // time DIP is set and INTF stays clear.
    r.chip.write_register(s_istat, 0x20);   // SIGP wakes the wait
    EXPECT_EQ(r.dsps(), 6u);
    EXPECT_EQ(r.chip.read_register(s_istat) & 0x07, 0x01);
}

TEST(ScriptsEngine770, TableSelectLoadsScntl3IdAndSxfer) {
    struct Case { bool atn; uint32_t phase; };
    for (Case c : {Case{true, p_msg_out}, Case{false, p_command}}) {
        SCOPED_TRACE(c.atn ? "with ATN" : "without ATN");
        Rig770 r;
        command_table(r, 0, {0, 0, 0, 0, 0, 0}, 0x80, 0x95002500);
        // With ATN the target asks for message out first, without it for the command. Any other
        // phase falls through to INT 0xbad.
        r.load(code, {select_table(0, fail, c.atn), jump_when(c.phase, 0x1800), interrupt(0xbad)});
        r.load(0x1800, {interrupt(1)});
        r.start(code);
        ASSERT_TRUE(r.settle());
        EXPECT_EQ(r.dsps(), 1u) << "the target went to the phase ATN asks for";
        EXPECT_EQ(r.chip.read_register(s_scntl3), 0x95);
        EXPECT_EQ(r.chip.read_register(s_sxfer), 0x25);
        EXPECT_EQ(r.chip.read_register(s_sdid), 0x00);
        EXPECT_EQ(r.chip.read_register(s_istat) & 0x08, 0x08) << "connected";
        EXPECT_EQ(r.chip.read_register(s_scntl1) & 0x10, 0x10) << "SCNTL1 shows the connection";
    }
}

TEST(ScriptsEngine770, EncodedIdTimesOutOrWaitsByStime0) {
    Rig770 r;
    r.load(code, {select_id(9, fail), interrupt(1)});
    r.start(code);
    // No unit answers at id 9, but the selection stays pending until the time-out, so the program
    // still counts as running here. The time-out halts it with SIP and does not take the
    // alternate.
    EXPECT_TRUE(r.chip.running());
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.chip.read_register(s_sdid), 9) << "an id number, not a bit";
    EXPECT_EQ(r.chip.read_register(s_istat) & 0x0b, 0x02);
    EXPECT_TRUE(r.chip.interrupting());
    EXPECT_EQ(r.sist(), 0x0400) << "STO in SIST1";
    EXPECT_FALSE(r.chip.interrupting());
    EXPECT_EQ(r.chip.read_register(s_istat) & 0x03, 0) << "reading SIST cleared it";

    Rig770 off;
    // Zero in STIME0 turns the time-out off, so the selection would wait for ever and settle()
    // gives up.
    off.chip.write_register(s_stime0, 0);
    off.load(code, {select_id(9, fail), interrupt(1)});
    off.start(code);
    EXPECT_FALSE(off.settle()) << "no selection time-out";
    // ABRT is the way out of the endless selection. It reports through DSTAT, where 0x90 is the
    // abort bit with the FIFO-empty bit, and leaves SIST at zero.
    off.chip.write_register(s_istat, 0x80);
    EXPECT_EQ(off.chip.read_register(r_dstat), 0x90);
    EXPECT_EQ(off.sist(), 0);
}

TEST(ScriptsEngine770, CopiesIntoRegistersKeepTheirLanesAndTemp) {
    Rig770 r;
    // Memory is big-endian, so 0x33 lies at 0x2000 and 0x26 at 0x2002. The bytes 0xaa and 0x11
    // beside them must not reach any register.
    r.put(0x2000, 0x33aa2611);   // SCNTL3 value at +0, SXFER value at +2
    r.put(0x2004, 0x00003000);
    // The copies run in a called routine: its RETURN needs TEMP after three memory moves.
    uint32_t after = r.load(code, {call(0x1800)});
    r.load(after, {interrupt(0x20)});
    // Single bytes go to r ^ 3, which puts SCNTL3 at +0 and SXFER at +6, so source and destination
    // agree in their low two address bits. Whole words such as DSA need no swap.
    r.load(0x1800, {memmove(1, 0x2000, window + (s_scntl3 ^ 3)), memmove(1, 0x2002, window + (s_sxfer ^ 3)),
                    memmove(4, 0x2004, window + r_dsa), memmove(4, window + r_dsa, 0x2100), ret()});
    r.start(code);
    EXPECT_EQ(r.dsps(), 0x20u);
    EXPECT_EQ(r.chip.read_register(s_scntl3), 0x33);
    EXPECT_EQ(r.chip.read_register(s_sxfer), 0x26);
    // GPREG shares a register word with SXFER, so a copy that wrote the whole word would show
    // here.
    EXPECT_EQ(r.chip.read_register(s_gpreg), 0) << "one byte only";
    EXPECT_EQ(r.chip.read_register32(r_dsa), 0x3000u);
    EXPECT_EQ(r.word(0x2100), 0x3000u);
    EXPECT_EQ(r.chip.read_register32(r_temp), after);
}

TEST(ScriptsEngine770, MemoryMoveWhoseLowBitsDifferIsRefused) {
    struct Case { const char* what; uint32_t src, dst; };
    const Case cases[] = {
        {"into SCNTL3 from an odd byte", 0x2001, window + (s_scntl3 ^ 3)},
        {"memory to memory, two bytes apart", 0x2000, 0x2102},
    };
    // The low two address bits are 1 against 0 in the first case and 0 against 2 in the second.
    // The move must be refused before it stores a single byte.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig770 r;
        r.put(0x2000, 0x11223344);
        r.load(code, {memmove(4, c.src, c.dst), interrupt(1)});
        r.start(code);
        EXPECT_FALSE(r.chip.running());
        EXPECT_EQ(r.chip.read_register(r_dstat), 0x81) << "illegal instruction";
        EXPECT_EQ(r.chip.read_register(s_scntl3), 0);
        EXPECT_EQ(r.word(0x2100), 0u);
        // A memory move is three words long, so DSP has already passed it when the chip halts.
        EXPECT_EQ(r.dsp(), code + 12);
    }
}

TEST(ScriptsEngine770, OnChipRamHoldsAProgram) {
    constexpr uint32_t ram = 0x20000;   // beyond the rig's host memory
    Rig770 r;
    r.chip.set_onchip_ram(ram, 0x1000);
    // load() returns the address after the last word, so end - 0x1800 is the program's length: two
    // instructions, 16 bytes. That is why DSP ends at ram + 0x110.
    uint32_t end = r.load(0x1800, {reg_set(r_scratch, 0x42), interrupt(0x33)});
    r.load(code, {memmove(end - 0x1800, 0x1800, ram + 0x100), jump(ram + 0x100)});
    r.start(code);
    EXPECT_EQ(r.dsps(), 0x33u);
    EXPECT_EQ(r.chip.read_register(r_scratch), 0x42);
    EXPECT_EQ(r.dsp(), ram + 0x110) << "run from the RAM";
    EXPECT_EQ(r.chip.onchip_ram()[0x100], 0x78) << "stored as the words' big-endian bytes";
    // A move that runs off the RAM's end, and a fetch beyond it, are bus faults.
    struct Case { const char* what; Words insn; };
    // The RAM is 0x1000 bytes long. Eight bytes from 0xffc would end at 0x1004, four past it, and
    // the jump fetches from the first address beyond.
    const Case faults[] = {
        {"move across the end", memmove(8, 0x1800, ram + 0xffc)},
        {"jump past the RAM", jump(ram + 0x1000)},
    };
    for (const Case& c : faults) {
        SCOPED_TRACE(c.what);
        // Reading DSTAT clears what the previous stop left, so the bus fault bit seen below
        // belongs to this case.
        r.chip.read_register(r_dstat);
        r.load(code, {c.insn, interrupt(1)});
        r.start(code);
        EXPECT_EQ(r.chip.read_register(r_dstat) & 0x20, 0x20);
    }
}

TEST(ScriptsEngine770, BusResetIsLatchedWhileMasked) {
    Rig770 r;
    r.chip.write_register(s_sien0, 0);
    r.chip.write_register(s_sien1, 0);
    r.load(code, {wait_reselect(fail)});
    r.start(code);
    ASSERT_TRUE(r.chip.waiting_for_reselection());
    // RST stays asserted until SCNTL1 is written back to zero. That leaves time to sample SSTAT0
    // and SBCL while the line is active.
    r.chip.write_register(s_scntl1, 0x08);
    EXPECT_FALSE(r.chip.running()) << "the reset halts the program";
    EXPECT_EQ(r.chip.read_register(s_sstat0) & 0x02, 0x02) << "RST on the bus";
    EXPECT_EQ(r.chip.read_register(r_sbcl), 0) << "no other control line";
    EXPECT_EQ(r.chip.read_register(s_istat) & 0x03, 0x02) << "SIP for the masked reset";
    EXPECT_FALSE(r.chip.interrupting()) << "but no interrupt line";
    r.chip.write_register(s_scntl1, 0);
    EXPECT_EQ(r.chip.read_register(s_sstat0) & 0x02, 0);
    // The latch outlives the release of RST and goes away with this read, which also clears SIP.
    // Without it the second reset below could not be told from the first.
    EXPECT_EQ(r.sist(), 0x0002);
    EXPECT_EQ(r.chip.read_register(s_istat) & 0x03, 0);
    // Enabled, the same reset raises the line.
    r.chip.write_register(s_sien0, 0x02);
    r.chip.write_register(s_scntl1, 0x08);
    r.chip.write_register(s_scntl1, 0);
    EXPECT_TRUE(r.chip.interrupting());
    EXPECT_EQ(r.sist(), 0x0002);
    EXPECT_FALSE(r.chip.interrupting());
}

TEST(ScriptsEngine770, ReadModifyWriteCarryAndHighRegisters) {
    Rig770 r;
    r.chip.write_register(s_gpreg, 0x1f);
    // GPREG goes 0x1f AND 0xef = 0x0f, OR 0x10 = 0x1f, OR SFBR 0x40 = 0x5f. Bit 23 in 0x7a870000
    // takes the operand from SFBR instead of the instruction, so SFBR has to be loaded just before
    // it.
    r.load(code, {{0x7c07ef00u, 0}, reg_to_sfbr(s_gpreg), {0x7a071000u, 0}, reg_set(r_sfbr, 0x40),
                  {0x7a870000u, 0}, reg_set(s_scratchb, 0x12), set_carry(), jump_carry(0x1800), interrupt(0xbad)});
    r.load(0x1800, {clear_carry(), jump_carry(fail), interrupt(0x30)});
    r.start(code);
    EXPECT_EQ(r.dsps(), 0x30u) << "taken on carry set, not taken on carry clear";
    EXPECT_EQ(r.chip.read_register(s_gpreg), 0x10 | 0x0f | 0x40) << "AND 0xEF, OR 0x10, OR SFBR";
    EXPECT_EQ(r.chip.read_register(r_sfbr), 0x40);
    EXPECT_EQ(r.chip.read_register(s_scratchb), 0x12);
}

TEST(ScriptsEngine770, DataComparesOfTheReselectionChains) {
    struct Case { const char* what; Words insn; uint8_t sfbr; bool taken; };
    const uint32_t to = 0x1800;
    // The low byte is the value compared with SFBR and the next byte masks out bits to ignore.
    // With mask 0xfc, 0x85 leaves 1 and matches, while 0x86 leaves 2 and does not. The first two
    // words have bit 19 clear, so they jump when the comparison fails.
    const Case cases[] = {
        {"JUMP IF NOT 0x80 + 3, id 3", {0x80040083u, to}, 0x83, false},
        {"JUMP IF NOT 0x80 + 3, id 2", {0x80040083u, to}, 0x82, true},
        {"IF (lun & 3) = 1, lun 5", jump_data(1, 0xfc, to), 0x85, true},
        {"IF (lun & 3) = 1, lun 6", jump_data(1, 0xfc, to), 0x86, false},
    };
    for (const Case& c : cases) {
        Rig770 r;
        r.load(code, {reg_set(r_sfbr, c.sfbr), c.insn, interrupt(0xb)});
        r.load(to, {interrupt(0xa)});
        r.start(code);
        EXPECT_EQ(r.dsps(), c.taken ? 0xau : 0xbu) << c.what;
    }
}

TEST(ScriptsEngine770, ReselectionNamesTheTargetInSsid) {
    ScsiTargetConfig cfg;
    cfg.disconnect = true;
    Rig770 r(cfg);
    // 0xc0 is IDENTIFY with the disconnect bit, which permits the target to leave the bus. The
    // command reads one block from block 2.
    command_table(r, 0, {0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0}, 0xc0);
    r.put(table + 0x18, 512), r.put(table + 0x1c, data);
    // A separate byte for the messages around the disconnect, so that they do not overwrite the
    // final message at 0x3301.
    r.put(table + 0x30, 1), r.put(table + 0x34, 0x3302);
    const uint32_t resel = 0x1400;
    // The seventh instruction waits for reselection at 0x1030, hence the displacement from 0x1038.
    // Once reselected, the program goes on at 0x1038 with the jump to resel; the alternate would
    // end at fail.
    r.load(code, {select_table(0, fail), move_table(8, p_msg_out), move_table(0x10, p_command),
                  move_table(0x30, p_msg_in), clear_ack(), wait_disconnect(), {0x54000000u, uint32_t(fail - 0x1038)},
                  jump(resel)});
    // The TCB's test: SSID into SFBR, JUMP IF NOT 0x80 + target.
    uint32_t tail = r.load(resel, {reg_to_sfbr(s_ssid), jump_data(0x80, 0, fail, false), move_table(0x30, p_msg_in),
                                   clear_ack(), move_table(0x18, p_data_in)});
    r.load(tail, {move_table(0x20, p_status), move_table(0x28, p_msg_in), clear_ack(), wait_disconnect(),
                  interrupt(0x77)});
    r.start(code);
    EXPECT_TRUE(r.chip.waiting_for_reselection());
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.dsps(), 0x77u);
    EXPECT_EQ(r.chip.read_register(s_ssid), 0x80) << "valid, id 0";
    EXPECT_EQ(r.mem[data + 300], 2);
}

TEST(ScriptsEngine770, PhaseMismatchCountsWithTheLargeFifo) {
    Rig770 r;
    // This bit selects the large FIFO, whose byte counter has ten bits: the upper two in CTEST5,
    // the lower eight in DFIFO.
    r.chip.write_register(s_ctest5, 0x20);
    command_table(r, 0, {0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0});
    uint32_t mv = r.load(code, {select_table(0, fail), move_table(8, p_msg_out), move_table(0x10, p_command)});
    // The MOVE asks for 1000 bytes but the command reads one block of 512. The target then changes
    // phase with 488 bytes still to go.
    uint32_t after = r.load(mv, {move(1000, data, p_data_in), interrupt(0x99)});
    r.start(code);
    ASSERT_TRUE(r.settle());
    uint32_t rest = r.chip.read_register32(r_dbc) & 0xffffff;
    EXPECT_EQ(rest, 1000u - 512u);
    EXPECT_EQ(r.chip.read_register32(r_dnad), data + 512u);
    // after - 8 is the INT following the MOVE: DSP has passed the interrupted instruction, but the
    // INT has not run.
    EXPECT_EQ(r.dsp(), after - 8);
    uint32_t fifo = (r.chip.read_register(s_ctest5) & 3u) << 8 | r.chip.read_register(r_dfifo);
    // Equal low ten bits of the FIFO counter and DBC mean that no byte is left in the FIFO, so DBC
    // and DNAD can be used without correction.
    EXPECT_EQ((fifo - rest) & 0x3ff, 0u) << "no bytes in flight";
    EXPECT_EQ(r.chip.read_register(s_ctest5) & 0x20, 0x20) << "the FIFO size bit stays";
    EXPECT_EQ(r.sist(), 0x0080);
}

} // namespace

namespace {

// A unit that holds BSY through the reset: the sample the host takes while RST is asserted
// shows more than RST, and a SELECT finds no free bus.
TEST(ScriptsEngine770, BusHeldByAUnitShowsInTheResetSample) {
    ScsiTargetConfig cfg;
    cfg.hold_bus = true;
    Rig770 r(cfg);
    r.chip.write_register(s_scntl1, 0x08);
    EXPECT_EQ(r.chip.read_register(s_sstat0) & 0x02, 0x02);
    EXPECT_EQ(r.chip.read_register(r_sbcl), 0x20) << "BSY";
    EXPECT_EQ(r.chip.read_register(0x58), 0x01) << "SBDL: id 0's data line";
    EXPECT_EQ(r.chip.read_register(0x59), 0x00);
    r.chip.write_register(s_scntl1, 0);
    // The read is for its effect: it takes away the latched reset before the program starts.
    r.sist();
    // Unlike an id that does not answer, which times out, a bus that never becomes free sends
    // SELECT to its alternate.
    r.load(code, {select_id(0, 0x1800), interrupt(1)});
    r.load(0x1800, {interrupt(2)});
    r.start(code);
    EXPECT_EQ(r.dsps(), 2u) << "no arbitration won: the alternate";
    // A sound bus samples RST alone.
    Rig770 ok;
    ok.chip.write_register(s_scntl1, 0x08);
    EXPECT_EQ(ok.chip.read_register(r_sbcl), 0);
    EXPECT_EQ(ok.chip.read_register(0x58), 0);
}

} // namespace
