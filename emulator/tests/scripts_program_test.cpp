// The 53c7xx driver's SCRIPTS program, as the assembler made it, run on the engine alone:
// a small host-side binder lays out what the driver keeps (host words, schedule, command
// records with their DSA code copies and data code) and the tests play the driver's part at
// each interrupt, against the bus's target models.
#include "scripts_fragments.h"
#include "53c7xx_script.h"

using namespace ruze;
using namespace ruze::frag;
namespace sc = ncr53c7xx_script;

namespace {

// Host words, as the driver's host record holds them.
constexpr uint32_t h_msg_abort = 0x2000, h_msg_reject = 0x2004, h_zero = 0x2008, h_sink = 0x200c,
                   h_nop_insn = 0x2010, h_reconnect_head = 0x2014, h_addr_reconnect_head = 0x2018,
                   h_reselected_identify = 0x201c, h_test_dest = 0x2020, h_test_src = 0x2024,
                   h_saved_dsa = 0x2028, h_msg_buf = 0x2030, h_nop_msg = 0x2040, h_schedule = 0x2100,
                   h_sync = 0x2200, program = 0x4000;
// The schedule has one more entry after these, a fixed JUMP to the reselection wait.
constexpr unsigned slots = 4;
constexpr uint32_t dsa_start = 0x178;   // DSA code below the DSA base

// A command record: DSA code copy at `at`, DSA base at + 0x178, the driver's own words after.
struct Command {
    uint32_t at;
    // A record at 0x6008 has its base at 0x6180. The program's DSA points here, with code below it
    // and the table above.
    uint32_t base() const { return at + dsa_start; }
    // There is room for 0x118 bytes up to the driver's words at + 0x300, enough for a short list
    // of moves; a longer one must be placed elsewhere.
    uint32_t data_code() const { return base() + 0x70; }
    uint32_t dsa_addr() const { return at + 0x300; }
    uint32_t dsa_next_addr() const { return at + 0x304; }
    uint32_t saved_pointer() const { return at + 0x308; }
    uint32_t residual() const { return at + 0x310; }
    uint32_t saved_residual() const { return at + 0x330; }
    // The message byte is stored at + 2 of this word and the status at + 3.
    uint32_t result() const { return at + 0x350; }
    uint32_t cdb() const { return at + 0x360; }
    uint32_t msgout() const { return at + 0x370; }
};

struct ProgramRig : Rig {
    explicit ProgramRig(const ScsiTargetConfig& config = {}) : Rig(config) { bind(); }

    // Answers the address a script's external name stands for. Without a command it covers the
    // host's shared words; with one, the words that differ per command or per target.
    uint32_t symbol(const char* name, unsigned target = 0, const Command* c = nullptr) {
        std::string s = name;
        if (s == "NCR53c7xx_msg_abort") return h_msg_abort;
        if (s == "NCR53c7xx_msg_reject") return h_msg_reject;
        if (s == "NCR53c7xx_zero") return h_zero;
        if (s == "NCR53c7xx_sink") return h_sink;
        if (s == "NOP_insn") return h_nop_insn;
        if (s == "schedule") return h_schedule;
        if (s == "addr_scratch") return window + r_scratch;
        if (s == "addr_dsa") return window + r_dsa;
        if (s == "msg_buf") return h_msg_buf;
        if (s == "reconnect_dsa_head") return h_reconnect_head;
        if (s == "addr_reconnect_dsa_head") return h_addr_reconnect_head;
        if (s == "reselected_identify") return h_reselected_identify;
        if (s == "test_dest") return h_test_dest;
        if (s == "test_src") return h_test_src;
        if (s == "saved_dsa") return h_saved_dsa;
        if (!c) return 0;   // a command's own word: bound per command
        if (s == "dsa_temp_addr_next") return c->dsa_next_addr();
        if (s == "dsa_temp_next") return c->base() + 0x30;
        // Sync records are 48 bytes apart and the code fragment begins at + 8, so target 1 has its
        // fragment at 0x2238.
        if (s == "dsa_temp_sync") return h_sync + 48 * target + 8;
        if (s == "dsa_sscf_710") return h_sync + 48 * target + 4;
        if (s == "dsa_temp_addr_saved_pointer") return c->saved_pointer();
        if (s == "dsa_temp_addr_saved_residual") return c->saved_residual();
        if (s == "dsa_temp_addr_residual") return c->residual();
        if (s == "dsa_temp_addr_dsa_value") return c->dsa_addr();
        ADD_FAILURE() << "unknown symbol " << s;
        return 0;
    }
    // The prefix splits the externals in two: bind() patches the others once in the shared
    // program, build() patches these in each command's copy.
    static bool per_command(const char* name) { return !strncmp(name, "dsa_", 4); }

    void bind() {
        for (unsigned i = 0; i < sc::script_words; i++) put(program + 4 * i, sc::script[i]);
        for (unsigned i = 0; i < sc::relocation_count; i++) {
            // The relocation table holds word indices. The words themselves are byte offsets from
            // the program's start, so adding the load address makes them absolute.
            uint32_t a = program + 4 * sc::relocations[i];
            put(a, word(a) + program);
        }
        for (unsigned e = 0; e < sc::external_count; e++) {
            if (per_command(sc::externals[e].name)) continue;
            uint32_t v = symbol(sc::externals[e].name);
            for (unsigned u = 0; u < sc::externals[e].count; u++) {
                uint32_t a = program + 4 * sc::externals[e].words[u];
                // The address is added to the word, not stored over it, so an offset the assembler
                // left there is kept.
                put(a, word(a) + v);
            }
        }
        // The byte is the low part of a negative distance from the DSA base: 0x2c is 0x100 - 0xd4,
        // and 0x60 and 0x94 stand for -0xa0 and -0x6c in the same way. Added to a DSA value, they
        // lead to the matching entry in that command's own code copy.
        patch_data(sc::patch_dsa_save_data_pointer, 0x2c);
        patch_data(sc::patch_dsa_restore_pointers, 0x60);
        patch_data(sc::patch_dsa_check_reselect, 0x94);
        mem[h_msg_abort] = 0x06, mem[h_msg_reject] = 0x07, mem[h_nop_msg] = 0x08;
        // The JUMP that is not taken, kept as a word in memory so that the program can copy it
        // over a schedule slot to empty it.
        put(h_nop_insn, 0x80000000);
        put(h_addr_reconnect_head, h_reconnect_head);
        for (unsigned t = 0; t < 8; t++) set_sync(t, 0, 0);
        // An empty slot does not jump, so its target word is not followed and can hold a marker.
        for (unsigned s = 0; s < slots; s++) put(h_schedule + 8 * s, 0x80000000), put(h_schedule + 8 * s + 4, 0xdeadbeef);
        // The entry after the last slot, at 0x2120, is live: a pass that finds no command ends in
        // the reselection wait.
        put(h_schedule + 8 * slots, 0x80080000), put(h_schedule + 8 * slots + 4, entry(sc::entry_wait_reselect));
        chip.write_register(r_ctest7, 0x12);
    }
    // Bits 8 to 15 are the immediate of a register instruction; opcode and register number stay as
    // they were.
    void patch_data(unsigned w, uint8_t v) { put(program + 4 * w, (word(program + 4 * w) & 0xffff00ff) | uint32_t(v) << 8); }
    static uint32_t entry(uint32_t offset) { return program + offset; }
    void set_sync(unsigned t, uint8_t sxfer, uint8_t scntl3) {
        // The record is a select word, a word holding `scntl3`, then three instructions: two
        // register writes and a RETURN. It ends in RETURN, so the program has to reach it by CALL.
        // 32 of the 48 bytes are used.
        uint32_t e = h_sync + 48 * t;
        put(e, (1u << t) << 16 | uint32_t(sxfer) << 8);
        put(e + 4, scntl3);
        const uint32_t frag[6] = {0x780b0000u | uint32_t(scntl3) << 8, 0, 0x78050000u | uint32_t(sxfer) << 8, 0, 0x90080000u, 0};
        for (unsigned i = 0; i < 6; i++) put(e + 8 + 4 * i, frag[i]);
    }

    // A command record bound as the driver binds it, with a plain buffer (or none).
    Command build(uint32_t at, unsigned target, unsigned lun, std::vector<uint8_t> cdb, bool in, uint32_t buf,
                  uint32_t len, std::vector<uint8_t> extra_msg = {}, uint8_t identify = 0xc0) {
        Command c{at};
        // The source is the program after bind(), so shared addresses are already resolved in the
        // copy. The dsa_ words are still as assembled, because bind() passes over them.
        for (uint32_t i = 0; i < dsa_start; i++) mem[c.at + i] = mem[program + i];
        for (unsigned i = 0; i < sc::copy_relocation_count; i++) {
            uint32_t a = c.at + 4 * sc::copy_relocations[i];
            // Words that point into the DSA code were made absolute for the shared program and
            // must follow the copy: 0x4060 becomes 0x6068 for a record at 0x6008.
            put(a, word(a) - program + c.at);
        }
        for (unsigned e = 0; e < sc::external_count; e++) {
            if (!per_command(sc::externals[e].name)) continue;
            uint32_t v = symbol(sc::externals[e].name, target, &c);
            for (unsigned u = 0; u < sc::externals[e].count; u++) {
                uint32_t a = c.at + 4 * sc::externals[e].words[u];
                put(a, word(a) + v);
            }
        }
        // OR is enough because the assembled compares have a zero data byte. The target is
        // compared as an id bit, the form in which a reselection reports it: target 1 is 0x02.
        put(c.at + 4 * sc::patch_dsa_temp_lun, word(c.at + 4 * sc::patch_dsa_temp_lun) | lun);
        put(c.at + 4 * sc::patch_dsa_temp_target, word(c.at + 4 * sc::patch_dsa_temp_target) | (1u << target));
        put(c.dsa_addr(), c.base());
        put(c.dsa_next_addr(), c.base() + 0x30);
        // Until a SAVE DATA POINTER replaces it, the saved pointer leads to the start of the data
        // transfer.
        put(c.saved_pointer(), entry(sc::entry_data_transfer));
        // All ones, so that a zero status or message is known to have been stored by the program.
        put(c.result(), 0xffffffff);
        memcpy(&mem[c.cdb()], cdb.data(), cdb.size());
        mem[c.msgout()] = uint8_t(identify | lun);
        // Further messages follow IDENTIFY directly and go out in the same MESSAGE OUT phase; with
        // a five-byte SDTR the count below is 6.
        memcpy(&mem[c.msgout() + 1], extra_msg.data(), extra_msg.size());
        uint32_t b = c.base();
        put(b + 0x30, 0);
        put(b + 0x38, 0);
        // The select word is copied when the record is built, so a later set_sync() does not reach
        // an existing command.
        put(b + 0x3c, word(h_sync + 48 * target));
        put(b + 0x40, 1 + uint32_t(extra_msg.size())), put(b + 0x44, c.msgout());
        put(b + 0x48, uint32_t(cdb.size())), put(b + 0x4c, c.cdb());
        uint32_t other = entry(sc::entry_other_transfer);
        // Both data pointers, 0x50 for DATA OUT and 0x54 for DATA IN, start at the handler for
        // other phases. With `len` zero they stay there, so an unexpected data phase is caught and
        // not served.
        put(b + 0x50, other), put(b + 0x54, other);
        if (len) {
            uint32_t d = c.data_code();
            put(b + (in ? 0x54 : 0x50), d);
            // The first instruction is a CALL taken when the phase is not the expected one; it
            // lets the program deal with messages and then come back to the move. Check and move
            // take 16 bytes, followed by the JUMP to the handler for what comes after the data.
            load(d, {{in ? 0x89030000u : 0x88030000u, entry(in ? sc::entry_other_in : sc::entry_other_out)},
                     {(in ? 0x09000000u : 0x08000000u) | len, buf}, jump(other)});
        }
        put(b + 0x58, 1), put(b + 0x5c, c.result() + 2);
        put(b + 0x60, 1), put(b + 0x64, c.result() + 3);
        // The outgoing message entry points at a NOP message by default; a test that answers a
        // message redirects it.
        put(b + 0x68, 1), put(b + 0x6c, h_nop_msg);
        return c;
    }
    void schedule_command(unsigned slot, const Command& c) {
        // This word is the destination of the copy's own memory move that empties the slot, so it
        // must name the slot the command is put in.
        put(c.at + 0x60, h_schedule + 8 * slot);   // dsa_jump_dest
        put(h_schedule + 8 * slot + 4, c.at);
        // The opcode is written last, when the target is already valid, and this is what makes the
        // slot live.
        put(h_schedule + 8 * slot, 0x80080000);
    }
    uint8_t status(const Command& c) { return mem[c.result() + 3]; }
    uint8_t message(const Command& c) { return mem[c.result() + 2]; }
    // The code of the interrupt the chip stopped with (after clearing it), or -1.
    int64_t stop() {
        // The three kinds of stop share one number: a plain INT gives its code, a SCSI condition
        // has bit 32 set over SSTAT0, another DMA condition bit 33 over DSTAT. INT codes are 32
        // bits wide, so they cannot collide with the others.
        if (!settle()) return -1;
        // ISTAT chooses which status register to read, since reading one clears what it reports.
        uint8_t istat = chip.read_register(r_istat);
        // SEL only reports a reselection; the driver looks at the other bits.
        if (istat & 0x02) return 0x100000000ll | (chip.read_register(r_sstat0) & ~0x10);
        uint8_t dstat = chip.read_register(r_dstat);
        if (dstat & 0x04) return dsps();
        return 0x200000000ll | dstat;
    }
    void resume_at(uint32_t offset) { chip.write_register32(r_dsp, entry(offset)); }
    // After an INT, DSP already points past it, so writing the same value back continues the
    // program.
    void resume() { chip.write_register32(r_dsp, dsp()); }
};

constexpr int64_t sto = 0x100000020ll, mismatch = 0x100000080ll;

// The target gets a raw pointer to the disk, so the caller must keep the returned owner for as
// long as the bus is used.
std::unique_ptr<AtapiDisk> attach_disk(ScsiBus& bus, Timeline& timeline, unsigned id, const ScsiTargetConfig& cfg) {
    AtapiDiskConfig c;
    c.fixed = true;
    auto disk = std::make_unique<AtapiDisk>(c, timeline);
    auto image = DiskImage::in_memory(64);
    std::vector<uint8_t> b(512);
    for (uint64_t n = 0; n < 64; n++) {
        // Block n is filled with 0x40 + n, which tells this disk's data from that of the numbered
        // disk: block 5 reads as 0x45 here and as 5 there.
        memset(b.data(), int(0x40 + n), b.size());
        image->write(n, 1, b.data());
    }
    disk->set_disk(std::move(image), false);
    auto t = std::make_unique<ScsiTarget>(id, cfg, timeline);
    t->set_unit(0, disk.get(), ScsiUnitConfig{});
    bus.attach(std::move(t));
    return disk;
}

std::vector<uint8_t> read10(uint32_t block, uint16_t count) {
    // Block and count are big-endian: read10(3, 2) has 3 in byte 5 and 2 in byte 8.
    return {0x28, 0, uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block), 0,
            uint8_t(count >> 8), uint8_t(count), 0};
}

TEST(Ncr53c7xxProgram, LayoutTheDriverRelies) {
    EXPECT_EQ(sc::script_words, 627u);
    EXPECT_EQ(sc::entry_dsa_code_end, 0x178u);
    // The offsets are written as distances below 0x178, where the DSA base lies. patch_data()
    // relies on these same distances, so a program whose layout shifts fails here first.
    EXPECT_EQ(sc::entry_dsa_code_begin, 0x178u - 0x178u);
    EXPECT_EQ(sc::entry_dsa_code_save_data_pointer, 0x178u - 0xd4u);
    EXPECT_EQ(sc::entry_dsa_code_restore_pointers, 0x178u - 0xa0u);
    EXPECT_EQ(sc::entry_dsa_code_check_reselect, 0x178u - 0x6cu);
    EXPECT_EQ(sc::entry_dsa_code_fix_jump + 8, 0x178u - 0x118u) << "the slot word is dsa_jump_dest";
    const std::pair<unsigned, unsigned> entries[] = {
        {sc::entry_select, 0x1f8}, {sc::entry_select_msgout, 0x218}, {sc::entry_cmdout_start, 0x230},
        {sc::entry_command, 0x264}, {sc::entry_data_transfer, 0x26c}, {sc::entry_dataout_dispatch, 0x2a4},
        {sc::entry_datain_dispatch, 0x2fc}, {sc::entry_other_out, 0x354}, {sc::entry_other_in, 0x38c},
        {sc::entry_other_transfer, 0x3c4}, {sc::entry_msg_in_restart, 0x3fc}, {sc::entry_msg_in, 0x41c},
        {sc::entry_reject_message, 0x604}, {sc::entry_accept_message, 0x624}, {sc::entry_respond_message, 0x63c},
        {sc::entry_command_complete, 0x65c}, {sc::entry_wait_reselect, 0x6a8}, {sc::entry_test_1, 0x868},
        {sc::entry_test_2, 0x87c}, {sc::entry_debug_break, 0x8ec}, {sc::entry_target_abort, 0x8f4},
        {sc::entry_initiator_abort, 0x914}, {sc::entry_return_jump, 0x9c4}};
    for (auto [got, want] : entries) EXPECT_EQ(got, want);
    // The patched data bytes sit in register adds to SCRATCH0; the compares are data compares.
    for (unsigned w : {sc::patch_dsa_save_data_pointer, sc::patch_dsa_restore_pointers, sc::patch_dsa_check_reselect})
        EXPECT_EQ(sc::script[w] & 0xffff00ffu, 0x7e340000u);
    for (unsigned w : {sc::patch_dsa_temp_lun, sc::patch_dsa_temp_target}) {
        EXPECT_LT(w * 4, 0x178u);
        // The mask leaves out the compare's mask byte and its condition bits but keeps the data
        // byte, which must be zero because build() ORs the LUN and the target bit into it.
        EXPECT_EQ(sc::script[w] & 0xfff400ffu, 0x80040000u);
    }
    // An offset must fall inside the 627 words, 2508 bytes, or bind() would turn it into an
    // address past the program.
    for (unsigned i = 0; i < sc::relocation_count; i++) EXPECT_LT(sc::script[sc::relocations[i]], 627u * 4);
    // The per-command words are all inside the DSA code.
    for (unsigned e = 0; e < sc::external_count; e++)
        if (!strncmp(sc::externals[e].name, "dsa_", 4))
            for (unsigned u = 0; u < sc::externals[e].count; u++) EXPECT_LT(sc::externals[e].words[u] * 4, 0x178u);
}

TEST(Ncr53c7xxProgram, SelfTestOneCopiesTheWord) {
    ProgramRig r;
    r.put(h_test_src, 0xdeadbeef);
    r.resume_at(sc::entry_test_1);
    EXPECT_EQ(r.stop(), 0x04000000);
    EXPECT_EQ(r.word(h_test_dest), 0xdeadbeefu);
}

TEST(Ncr53c7xxProgram, SelfTestTwoInquiresAndTimesOut) {
    ProgramRig r;
    const uint32_t t2 = 0x3000;
    // The table has the layout of a command's, with the INQUIRY data at 0x18. The lambda sets DSA
    // too, and resets status and message to 0xff for the second round.
    auto table = [&](unsigned id) {
        r.put(t2, (1u << id) << 16);
        r.put(t2 + 0x08, 1), r.put(t2 + 0x0c, 0x3100), r.mem[0x3100] = 0x80;
        r.put(t2 + 0x10, 6), r.put(t2 + 0x14, 0x3108);
        const uint8_t inq[6] = {0x12, 0, 0, 0, 36, 0};
        memcpy(&r.mem[0x3108], inq, 6);
        r.put(t2 + 0x18, 36), r.put(t2 + 0x1c, 0x3200);
        r.put(t2 + 0x20, 1), r.put(t2 + 0x24, 0x3110), r.mem[0x3110] = 0xff;
        r.put(t2 + 0x28, 1), r.put(t2 + 0x2c, 0x3111), r.mem[0x3111] = 0xff;
        r.chip.write_register32(r_dsa, t2);
    };
    table(0);
    r.resume_at(sc::entry_test_2);
    EXPECT_EQ(r.stop(), 0x04010000);
    EXPECT_EQ(r.mem[0x3110], 0x00);
    EXPECT_EQ(r.mem[0x3111], 0x00);
    // The vendor field of INQUIRY data begins at byte 8, hence 0x3208 for a buffer at 0x3200.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&r.mem[0x3208]), 4), "RUZE");
    table(5);
    r.resume_at(sc::entry_test_2);
    // The same program is entered with another id bit in the select word. The stop is then a SCSI
    // condition and not an INT.
    EXPECT_EQ(r.stop(), sto) << "nobody at id 5";
}

TEST(Ncr53c7xxProgram, ReadThroughTheSchedule) {
    ProgramRig r;
    Command c = r.build(0x6008, 0, 0, read10(3, 2), true, data, 1024);
    // Slot 0 stays empty, so the program has to pass over it to find the command.
    r.schedule_command(1, c);
    // resume_at() adds the program's address, so it is subtracted here. The difference wraps below
    // zero, 0x2100 - 0x4000, and the addition wraps it back to 0x2100.
    r.resume_at(h_schedule - program);
    EXPECT_EQ(r.stop(), 0x02060000);
    EXPECT_EQ(r.status(c), 0x00);
    EXPECT_EQ(r.message(c), 0x00);
    EXPECT_EQ(r.mem[data + 10], 3);
    // Byte 1000 lies in the second 512-byte block of the buffer, which is block 4 of the disk.
    EXPECT_EQ(r.mem[data + 1000], 4);
    EXPECT_EQ(r.word(h_schedule + 8), 0x80000000u) << "the DSA code freed its slot";
    EXPECT_EQ(r.chip.read_register(r_scratch), 0x00) << "status kept in SCRATCH0";
    r.resume();
    EXPECT_TRUE(r.chip.waiting_for_reselection()) << "back to the schedule, then idle";
}

TEST(Ncr53c7xxProgram, WriteThenCommandWithoutData) {
    ProgramRig r;
    for (unsigned i = 0; i < 512; i++) r.mem[data + i] = uint8_t(0xa5 ^ i);
    Command w = r.build(0x6008, 0, 0, {0x2a, 0, 0, 0, 0, 9, 0, 0, 1, 0}, false, data, 512);
    r.schedule_command(0, w);
    r.resume_at(h_schedule - program);
    EXPECT_EQ(r.stop(), 0x02060000);
    EXPECT_EQ(r.status(w), 0x00);
    // The record is rebuilt in place, which is sound because the first command has completed and
    // its slot has been emptied.
    Command rd = r.build(0x6008, 0, 0, read10(9, 1), true, data + 0x1000, 512);
    r.schedule_command(0, rd);
    r.resume();
    EXPECT_EQ(r.stop(), 0x02060000);
    EXPECT_EQ(memcmp(&r.mem[data], &r.mem[data + 0x1000], 512), 0);
    r.resume();
    EXPECT_TRUE(r.chip.waiting_for_reselection());
    // With no length, the direction flag is not used and no data code is laid out.
    Command tur = r.build(0x6008, 0, 0, {0, 0, 0, 0, 0, 0}, true, 0, 0);
    r.schedule_command(2, tur);
    // The chip is sitting in the reselection wait and does not look at the schedule by itself;
    // SIGP sends it there.
    r.chip.write_register(r_istat, 0x20);
    EXPECT_EQ(r.stop(), 0x02060000) << "SIGP took the waiting chip back to the schedule";
    EXPECT_EQ(r.status(tur), 0x00);
}

TEST(Ncr53c7xxProgram, SdtrOnTheFirstCommand) {
    ProgramRig r;
    // The bytes after IDENTIFY are an SDTR with period 0x32 and offset 8.
    Command c = r.build(0x6008, 0, 0, read10(1, 1), true, data, 512, {0x01, 0x03, 0x01, 0x32, 0x08});
    r.schedule_command(0, c);
    r.resume_at(h_schedule - program);
    EXPECT_EQ(r.stop(), 0x01010000) << "the target's SDTR answer";
    EXPECT_EQ(r.mem[h_msg_buf], 0x01);
    EXPECT_EQ(r.mem[h_msg_buf + 1], 0x03);
    EXPECT_EQ(r.mem[h_msg_buf + 2], 0x01);
    EXPECT_EQ(r.mem[h_msg_buf + 3], 0x32);
    EXPECT_EQ(r.mem[h_msg_buf + 4], 0x08);
    // The program stops with the message unacknowledged, which gives the host time to decide
    // between accepting, rejecting and answering.
    EXPECT_EQ(r.chip.read_register(r_sbcl) & 0x40, 0x40) << "ACK still held";
    // Accepting lets the target go on, and the same command then runs to its end without being
    // scheduled again.
    r.resume_at(sc::entry_accept_message);
    EXPECT_EQ(r.stop(), 0x02060000);
    EXPECT_EQ(r.status(c), 0x00);
    EXPECT_EQ(r.mem[data + 5], 1);
    EXPECT_EQ(r.bus.target(0)->sync_offset(), 8);
}

TEST(Ncr53c7xxProgram, TargetRejectsTheSdtr) {
    ScsiTargetConfig cfg;
    cfg.reject_sdtr = true;
    ProgramRig r(cfg);
    Command c = r.build(0x6008, 0, 0, read10(1, 1), true, data, 512, {0x01, 0x03, 0x01, 0x32, 0x08});
    r.schedule_command(0, c);
    r.resume_at(h_schedule - program);
    EXPECT_EQ(r.stop(), 0x01020000);
    // The target's reply is the one-byte MESSAGE REJECT, reported under a code of its own so that
    // the host can tell it from an SDTR.
    EXPECT_EQ(r.mem[h_msg_buf], 0x07);
    r.resume_at(sc::entry_accept_message);
    EXPECT_EQ(r.stop(), 0x02060000);
    EXPECT_EQ(r.status(c), 0x00);
}

TEST(Ncr53c7xxProgram, TargetsOwnSdtrAnsweredThroughRespondMessage) {
    ScsiTargetConfig cfg;
    cfg.sdtr_period = 25;
    ProgramRig r(cfg);
    Command c = r.build(0x6008, 0, 0, {0, 0, 0, 0, 0, 0}, true, 0, 0);
    r.schedule_command(0, c);
    r.resume_at(h_schedule - program);
    ASSERT_EQ(r.stop(), 0x01010000);
    EXPECT_EQ(r.mem[h_msg_buf + 3], 25);
    // The driver's answer: asynchronous (offset 0), five bytes from msg_buf.
    r.mem[h_msg_buf + 4] = 0;
    // The outgoing message entry now names the five bytes in msg_buf; respond_message sends what
    // this entry describes.
    r.put(c.base() + 0x68, 5), r.put(c.base() + 0x6c, h_msg_buf);
    r.resume_at(sc::entry_respond_message);
    EXPECT_EQ(r.stop(), 0x02060000);
    EXPECT_EQ(r.status(c), 0x00);
    EXPECT_EQ(r.bus.target(0)->sync_offset(), 0);
}

TEST(Ncr53c7xxProgram, MessagesRejectedWithoutAnInterrupt) {
    struct Case { const char* what; ScsiTargetConfig cfg; };
    ScsiTargetConfig tag, longer;
    tag.odd_message = 0x20;       // a two-byte message such as SIMPLE QUEUE TAG
    longer.long_extended = true;  // an extended message longer than msg_buf
    for (const Case& k : {Case{"two-byte message", tag}, Case{"long extended message", longer}}) {
        ProgramRig r(k.cfg);
        Command c = r.build(0x6008, 0, 0, read10(2, 1), true, data, 512);
        r.schedule_command(0, c);
        r.resume_at(h_schedule - program);
        // The first stop is already the command's completion: the program rejected the message by
        // itself and carried on with the read.
        EXPECT_EQ(r.stop(), 0x02060000) << k.what;
        EXPECT_EQ(r.status(c), 0x00) << k.what;
        EXPECT_EQ(r.mem[data + 7], 2) << k.what;
    }
}

TEST(Ncr53c7xxProgram, UnexpectedPhaseRaisesCodeZero) {
    ScsiTargetConfig cfg;
    cfg.data_flips = 1;   // a DATA OUT phase for a command that moves nothing
    ProgramRig r(cfg);
    // Zero length leaves both data pointers at the handler for other phases, so the DATA OUT phase
    // ends in INT code 0.
    Command c = r.build(0x6008, 0, 0, {0, 0, 0, 0, 0, 0}, true, 0, 0);
    r.schedule_command(0, c);
    r.resume_at(h_schedule - program);
    EXPECT_EQ(r.stop(), 0x00000000);
    // The target is still connected and asking for data, so the host has to abort before it can
    // use the bus again.
    EXPECT_EQ(r.chip.read_register(r_sbcl) & 7, p_data_out);
    // The driver's answer to code 0: the initiator abort, which ends with 0x02040000.
    r.resume_at(sc::entry_initiator_abort);
    EXPECT_EQ(r.stop(), 0x02040000);
    EXPECT_EQ(r.chip.read_register(r_istat) & 0x08, 0) << "target gone";
}

TEST(Ncr53c7xxProgram, ReselectionWithoutAMatch) {
    ScsiTargetConfig cfg;
    cfg.stray_reselect = true;
    ProgramRig r(cfg);
    Command c = r.build(0x6008, 0, 0, {0, 0, 0, 0, 0, 0}, true, 0, 0);
    r.schedule_command(0, c);
    r.resume_at(h_schedule - program);
    ASSERT_EQ(r.stop(), 0x02060000);
    r.resume();
    // The command has completed and nothing has disconnected, so the search for the reselecting
    // target finds no entry.
    EXPECT_EQ(r.stop(), 0x00020000) << "reconnect list empty";
    EXPECT_EQ(r.chip.read_register(r_lcrc), 0x81);
}

TEST(Ncr53c7xxProgram, DisconnectAndReselectionWithTwoTargets) {
    ScsiTargetConfig cfg;
    cfg.disconnect = true;
    ProgramRig r(cfg);
    auto second = attach_disk(r.bus, r.timeline, 1, cfg);
    Command a = r.build(0x6008, 0, 0, read10(4, 1), true, data, 512);
    // The second record lies 0x1000 above the first, clear of it, and reads into a buffer of its
    // own.
    Command b = r.build(0x7008, 1, 0, read10(5, 1), true, data + 0x1000, 512);
    r.schedule_command(0, a);
    r.schedule_command(1, b);
    r.resume_at(h_schedule - program);
    std::vector<int64_t> codes;
    // Both commands finish with the same code, so the test does not depend on which target comes
    // back first. resume() after a stop returns the program to the schedule and the wait.
    for (int i = 0; i < 2; i++) {
        codes.push_back(r.stop());
        r.resume();
    }
    EXPECT_EQ(codes, (std::vector<int64_t>{0x02060000, 0x02060000}));
    EXPECT_EQ(r.status(a), 0x00);
    EXPECT_EQ(r.status(b), 0x00);
    EXPECT_EQ(r.mem[data + 3], 4);
    EXPECT_EQ(r.mem[data + 0x1000 + 3], 0x45);
    EXPECT_EQ(r.bus.target(0)->reselections(), 1u);
    EXPECT_EQ(r.bus.target(1)->reselections(), 1u);
    // A disconnected command is linked into this list and taken out when its target returns; zero
    // is the empty list.
    EXPECT_EQ(r.word(h_reconnect_head), 0u) << "both unlinked";
}

TEST(Ncr53c7xxProgram, ScatterListOfSixtyThreeSegments) {
    ProgramRig r;
    // 63 blocks, each segment its own buffer, laid out in the opposite order.
    Command c = r.build(0x6008, 0, 0, read10(0, 63), true, 0, 0);
    const uint32_t code_at = 0x3400, other = ProgramRig::entry(sc::entry_other_transfer);
    uint32_t p = code_at;
    for (unsigned i = 0; i < 63; i++)
        p = r.load(p, {{0x89030000u, ProgramRig::entry(sc::entry_other_in)}, {0x09000000u | 512, data + 512 * (62 - i)}});
    r.load(p, {jump(other)});
    // DATA IN is pointed at the list by hand, the word build() would have set for a plain buffer.
    r.put(c.base() + 0x54, code_at);
    r.schedule_command(0, c);
    r.resume_at(h_schedule - program);
    EXPECT_EQ(r.stop(), 0x02060000);
    EXPECT_EQ(r.status(c), 0x00);
    // Block 0 goes to the highest segment, data + 512 * 62 = 0xfc00, and block 62 to the lowest,
    // so a segment taken out of order shows up in the data.
    for (unsigned i = 0; i < 63; i++) EXPECT_EQ(r.mem[data + 512 * (62 - i) + 200], i) << i;
}

TEST(Ncr53c7xxProgram, DisconnectInTheMiddleOfARead) {
    ScsiTargetConfig cfg;
    cfg.disconnect = true;
    ProgramRig r(cfg);
    // 16 blocks: the target leaves after 4 KB with SAVE DATA POINTER and DISCONNECT.
    Command c = r.build(0x6008, 0, 0, read10(8, 16), true, data, 8192);
    r.schedule_command(0, c);
    r.resume_at(h_schedule - program);
    ASSERT_EQ(r.stop(), mismatch);
    // The driver's part: the residual fragment for what the move has left.
    uint32_t dbc = r.chip.read_register32(r_dbc), dnad = r.chip.read_register32(r_dnad), dsp = r.dsp();
    EXPECT_EQ(dbc & 0xffffff, 4096u);
    EXPECT_EQ(dnad, data + 4096u);
    EXPECT_EQ(dsp, c.data_code() + 16) << "past the interrupted move";
    // DBC read as a word still carries the move's opcode in its top byte, so the pair 0x09001000
    // and DNAD is itself a valid move of the remaining 4096 bytes. The phase check ahead of it
    // handles the messages and the reselection, and the JUMP rejoins the data code after the
    // interrupted move.
    r.load(c.residual(), {{0x89030000u, ProgramRig::entry(sc::entry_other_in)}, {dbc, dnad}, jump(dsp)});
    r.chip.write_register32(r_dsp, c.residual());
    EXPECT_EQ(r.stop(), 0x02060000);
    EXPECT_EQ(r.status(c), 0x00);
    EXPECT_EQ(r.bus.target(0)->reselections(), 2u) << "after the CDB and after 4 KB";
    for (unsigned b = 0; b < 16; b++) EXPECT_EQ(r.mem[data + 512 * b + 77], 8 + b) << b;
}

} // namespace
