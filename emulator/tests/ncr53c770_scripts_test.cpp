// The ncr53c770 driver's SCRIPT and SCRIPTH areas on the engine's 53C770, with a host-side
// stand-in for what the driver does around them: generating the start queue, the done queue
// and the data chains, binding the address words by their class, building the NCB's
// reselection heads, TCBs, LCBs and CCBs, and putting CCBs into the start queue. The targets
// are the bus library's disks.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "ncr53c770_scripts.h"
#include "scsi/scripts_engine.h"
#include "scsi_disk_rig.h"

using namespace ruze;
namespace s = ncr53c770_scripts;

namespace {

// The register and RAM windows start above the 0x100000 bytes of Host::mem, so the two DMA
// callbacks refuse these addresses; the engine has to decode them itself from the windows set in
// Host's constructor.
constexpr uint32_t regs = 0xf40000, ram = 0xf41000;
// The areas must not overlap: SCRIPT's copy is 3724 bytes in the 0x2000 before scripth, and CCBs
// are 0x800 apart, so 32 of them fit between ccb_base and lcb_base.
constexpr uint32_t ncb = 0x10000, script_block = 0x20000, scripth = 0x22000, ccb_base = 0x30000;
constexpr uint32_t lcb_base = 0x40000, jump_ccb = 0x48000, buffers = 0x80000;
constexpr uint32_t ccb_host = s::CCB_shared_size;   // message-out and command bytes of a CCB

// Fills block n of the 64 with the byte n + 0x10 * id, so a test can tell from one byte which disk
// and block arrived: block 3 of id 6 reads 0x63. The target gets a plain pointer to the disk, so
// the caller has to keep the returned object while the bus is in use.
std::unique_ptr<AtapiDisk> attach_disk(ScsiBus& bus, Timeline& timeline, unsigned id, const ScsiTargetConfig& config) {
    AtapiDiskConfig c;
    c.fixed = true;
    auto disk = std::make_unique<AtapiDisk>(c, timeline);
    auto image = DiskImage::in_memory(64);
    std::vector<uint8_t> b(512);
    for (uint64_t n = 0; n < 64; n++) {
        memset(b.data(), int(n + 0x10 * id), b.size());
        image->write(n, 1, b.data());
    }
    disk->set_disk(std::move(image), false);
    auto t = std::make_unique<ScsiTarget>(id, config, timeline);
    t->set_unit(0, disk.get(), ScsiUnitConfig{});
    bus.attach(std::move(t));
    return disk;
}

// SCRIPT addresses point into the chip's RAM, where the code runs after the download, and not at
// script_block, which is only the source of that copy. SCRIPTH runs in place from host memory.
uint32_t script_at(uint32_t off) { return ram + off; }
uint32_t scripth_at(uint32_t off) { return scripth + off; }

// What the binder makes of one area: the words, or the message that stops it.
struct Bound { std::vector<uint32_t> words; std::string error; };

// Walks the area one instruction at a time, two words each or three for a memory move, and swaps
// class-tagged operands for real addresses. The top four bits select the base: 0x50000010 becomes
// ram + 0x10 = 0xf41010. The walk goes on after an error, but only the first message is kept.
Bound bind(std::vector<uint32_t> w) {
    Bound b;
    auto relocate = [&](uint32_t v) -> uint32_t {
        // A zero operand is an empty slot and passes unchanged; without this it would be reported
        // as class 0.
        if (v == 0) return 0;
        switch (v >> 28) {
        case 0x4: return ncb + (v & 0x0fffffff);
        case 0x5: return ram + (v & 0x0fffffff);
        case 0x6: return regs + (v & 0x0fffffff);
        case 0x8: return scripth + (v & 0x0fffffff);
        }
        char m[64];
        snprintf(m, sizeof m, "weird relocation %x", v);
        if (b.error.empty()) b.error = m;
        return v;
    };
    for (size_t i = 0; i < w.size();) {
        uint32_t op = w[i];
        // Only opcode positions are tested, so a zero here means that the walk lost step or that
        // the area has a hole.
        if (op == 0 && b.error.empty()) b.error = "ERROR0 at " + std::to_string(i);
        unsigned top = op >> 28;
        if (top == 0xc) {
            if (i + 2 >= w.size()) break;
            // Source and destination of a memory move must agree in their low two bits. The bases
            // are multiples of 4, so testing before relocation gives the same answer as testing
            // after it.
            if (((w[i + 1] ^ w[i + 2]) & 3) && b.error.empty()) b.error = "ERROR1 at " + std::to_string(i);
            w[i + 1] = relocate(w[i + 1]), w[i + 2] = relocate(w[i + 2]);
            i += 3;
            continue;
        }
        // Table-indirect moves and selects carry an offset, relative forms a displacement.
        bool address = (top == 0x0 && !(op & 0x10000000)) || (top >= 0x4 && top <= 0x7 && !(op & 0x04000000)) ||
                       (top == 0x8 && !(op & 0x00800000));
        if (i + 1 < w.size() && address) w[i + 1] = relocate(w[i + 1]);
        i += 2;
    }
    b.words = std::move(w);
    return b;
}

// The driver's side of the tests: big-endian host memory, the chip, and the queue indexes a driver
// would keep. The usual order is construct, attach disks, create LCBs, start(), run(), then ccb()
// and queue(), run() or settle(), and drain().
struct Host {
    // The declaration order matters: the bus is built from the timeline and the chip from the bus,
    // and members are constructed in this order.
    Timeline timeline;
    ScsiBus bus{timeline};
    std::vector<std::unique_ptr<AtapiDisk>> disks;
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x100000);
    ScriptsEngine chip{bus, ScriptsChip::ncr53c770};
    // put_index is the word in the start queue that takes the next CCB, with 0 meaning that
    // nothing was queued yet. done_index is the done slot drained last; 23 makes slot 0 the first
    // one looked at.
    unsigned put_index = 0, done_index = 23;
    // LCBs handed out so far; lcb_create uses it to pick the next 0x100-byte slot.
    uint32_t lcbs = 0;
    // Both areas with their class tags still in place; only the bound copies go to host memory.
    std::vector<uint32_t> script, scripth_words;

    Host() {
        chip.dma_read = [this](uint32_t a, uint8_t* out, uint32_t n) {
            // Comparing n with the space left, instead of forming a + n, keeps a transfer near the
            // top of the 32-bit range from wrapping round and passing.
            if (a > mem.size() || n > mem.size() - a) return false;
            memcpy(out, &mem[a], n);
            return true;
        };
        chip.dma_write = [this](uint32_t a, const uint8_t* d, uint32_t n) {
            if (a > mem.size() || n > mem.size() - a) return false;
            memcpy(&mem[a], d, n);
            return true;
        };
        chip.set_register_window(regs, 0x80);
        chip.set_onchip_ram(ram, 0x1000);
        script.assign(s::script, s::script + s::script_bytes / 4);
        scripth_words.assign(s::scripth, s::scripth + s::scripth_bytes / 4);
        // Has to come before bind(), because the generated words carry class tags that need
        // relocating too.
        generate();
        Bound a = bind(script), h = bind(scripth_words);
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(h.error, "");
        for (size_t i = 0; i < a.words.size(); i++) put32(script_block + 4 * i, a.words[i]);
        for (size_t i = 0; i < h.words.size(); i++) put32(scripth + 4 * i, h.words[i]);
        init_ncb();
    }

    // Words are stored most significant byte first. Tests that look at single bytes of a word
    // depend on this order.
    uint32_t get32(uint32_t a) const { return uint32_t(mem[a]) << 24 | mem[a + 1] << 16 | mem[a + 2] << 8 | mem[a + 3]; }
    void put32(uint32_t a, uint32_t v) {
        for (int i = 0; i < 4; i++) mem[a + i] = uint8_t(v >> (24 - 8 * i));
    }
    void put(uint32_t a, std::initializer_list<uint32_t> w) {
        for (uint32_t v : w) put32(a, v), a += 4;
    }

    // The generated parts, with class-tagged addresses, before binding.
    void generate() {
        auto set = [](std::vector<uint32_t>& area, uint32_t off, std::initializer_list<uint32_t> w) {
            for (uint32_t v : w) area[off / 4] = v, off += 4;
        };
        // Each start queue entry is a CALL and its address, which at first is idle. queue() later
        // changes just the address word.
        for (uint32_t i = 0; i < s::TRYLOOP_ENTRIES; i++)
            set(scripth_words, s::entry::tryloop + 8 * i, {0x88080000, 0x50000000 | s::entry::idle});
        // A done queue entry is five words: a 4-byte memory move from NCB_cp into its own done
        // slot, then a CALL. The CALL goes to done_end, except in entry 23, where done_plug stops
        // the chip from running on into slots the host has not emptied. That entry matches the
        // initial done_index.
        for (uint32_t i = 0; i < s::DONE_ENTRIES; i++)
            set(scripth_words, s::entry::done_queue + 20 * i,
                {0xc0000004, s::NCB | s::NCB_cp, s::NCB | (s::NCB_ccb_done + 4 * i), 0x88080000,
                 i == 23 ? 0x80000000 | s::entry::done_plug : 0x50000000 | s::entry::done_end});
        // A data chain entry is 16 bytes: CALL dispatch unless the bus is in the expected data
        // phase, then a table-indirect move through one CCB_data entry. The chains in SCRIPT serve
        // the table's upper part, 47 to 126, and those in SCRIPTH entries 0 to 46.
        for (uint32_t i = 0; i < s::DATA_IN_ENTRIES; i++) {
            uint32_t tbl = s::CCB_data + 8 * (s::HDATA_ENTRIES + i);
            set(script, s::entry::data_in + 16 * i, {0x89030000, 0x50000000 | s::entry::dispatch, 0x19000000, tbl});
            set(script, s::entry::data_out + 16 * i, {0x88030000, 0x50000000 | s::entry::dispatch, 0x18000000, tbl});
        }
        for (uint32_t i = 0; i < s::HDATA_ENTRIES; i++) {
            uint32_t tbl = s::CCB_data + 8 * i;
            set(scripth_words, s::entry::hdata_in + 16 * i, {0x89030000, 0x50000000 | s::entry::dispatch, 0x19000000, tbl});
            set(scripth_words, s::entry::hdata_out + 16 * i, {0x88030000, 0x50000000 | s::entry::dispatch, 0x18000000, tbl});
        }
    }

    void init_ncb() {
        // Four list heads, chosen by the low two bits of the reselecting id. The compare ignores
        // the bits in mask 0x7c, so ids 2 and 6 both match 0x82. With no TCB linked, a head leads
        // straight to resel_not_found.
        for (uint32_t i = 0; i < 4; i++) put(ncb + s::NCB_jump_tcb + 8 * i, {0x800c7c80 | i, scripth_at(s::entry::resel_not_found)});
        put(ncb + s::NCB_jump_tcb + 32, {0x80080000, scripth_at(s::entry::resel_not_found)});
        // 0xffffffff marks an empty done slot; drain() stops at the first one it meets.
        for (uint32_t i = 0; i < 24; i++) put32(ncb + s::NCB_ccb_done + 4 * i, 0xffffffff);
        put32(ncb + s::NCB_msgbytes, 0x0708060c);
    }

    uint32_t tcb(unsigned t) const { return ncb + s::NCB_tcb + t * s::TCB_size; }
    // Writes the TCB as runnable code and links it at the front of its list. The first JUMP leaves
    // for the previous head when the id differs; otherwise two one-byte moves load TCB_sval and
    // TCB_wval into chip registers and resel_lun is called. The old head must be read before the
    // new one is stored. With ids 2 and then 6 prepared, the list runs 6, 2, resel_not_found.
    void tcb_prepare(unsigned t) {
        // The + 4 skips the JUMP's opcode, so head is its address word.
        uint32_t at = tcb(t), head = ncb + s::NCB_jump_tcb + 8 * (t & 3) + 4;
        put(at, {0x80040080 | t, get32(head), 0xc0000001, at + s::TCB_sval, regs + 6, 0xc0000001, at + s::TCB_wval,
                 regs + 0, 0x88080000, script_at(s::entry::resel_lun)});
        for (uint32_t i = 0; i < 4; i++) put(at + s::TCB_lun_heads + 8 * i, {0x800cfc00 | i, scripth_at(s::entry::resel_bad_lun)});
        put32(head, at);
    }
    // An LCB; tagged ones get a JUMP_CCB table of 64 words.
    uint32_t lcb_create(unsigned t, unsigned lun, bool tagged) {
        // A prepared TCB starts with a nonzero JUMP opcode. Preparing it again for a second LUN
        // would link it to itself and drop its LUN lists.
        if (get32(tcb(t)) == 0) tcb_prepare(t);
        uint32_t at = lcb_base + 0x100 * lcbs++, head = tcb(t) + s::TCB_lun_heads + 8 * (lun & 3) + 4;
        // A tagged table belongs to the target, not to the LUN; an untagged LCB uses its own
        // single word as the table.
        uint32_t table = tagged ? jump_ccb + 0x100 * t : at + s::LCB_untagged;
        // Like a TCB, the LCB begins with a JUMP to the next in the list when the LUN differs. On
        // a match it loads its table address into SCRATCHA at 0x34 and jumps to the tagged or
        // untagged lookup. The last two words are data, behind an unconditional JUMP.
        put(at, {0x80040080 | lun, get32(head), 0xc0000004, at + s::LCB_jump_table, regs + 0x34, 0x80080000,
                 script_at(tagged ? s::entry::resel_tagged : s::entry::resel_untagged), scripth_at(s::entry::resel_no_ccb), table});
        if (tagged)
            for (uint32_t i = 0; i < 64; i++) put32(table + 4 * i, scripth_at(s::entry::resel_no_tagged_ccb));
        put32(head, at);
        return at;
    }

    // A CCB for `cdb` with `msg` out after selection and one data segment (in when `in`).
    uint32_t ccb(unsigned k, unsigned id, std::vector<uint8_t> msg, std::vector<uint8_t> cdb, uint32_t len, bool in,
                 uint32_t buffer) {
        uint32_t c = ccb_base + 0x800 * k;
        // Clears the whole slot, so data table entries that are not set below read as zero.
        memset(&mem[c], 0, 0x800);
        // Bits 8 to 15 are the host status, here 1 for busy, and the low byte is the SCSI status.
        // A good completion turns the low half into 0x8400.
        put32(c + s::CCB_status, 0x000001ff);
        put32(c + s::CCB_select, id << 16);
        // The message has 16 bytes before the command bytes begin, so a longer one would be
        // overwritten by the next copy.
        memcpy(&mem[c + ccb_host], msg.data(), msg.size());
        memcpy(&mem[c + ccb_host + 16], cdb.data(), cdb.size());
        // Two count and address pairs in one run, which relies on the command's table entry
        // directly following CCB_smsg.
        put(c + s::CCB_smsg, {uint32_t(msg.size()), c + ccb_host, uint32_t(cdb.size()), c + ccb_host + 16});
        put(c + s::CCB_status_in, {1, c + s::CCB_status_byte});
        uint32_t savep = script_at(s::entry::no_data);
        if (len) {
            put(c + s::CCB_data + 8 * 126, {len, buffer});   // the last segment: one entry before the end
            // The last chain entry, 16 bytes before the end, is number 79 and moves table entry 47
            // + 79 = 126, the one just filled. A transfer of one segment therefore enters the
            // chain there.
            savep = script_at((in ? s::entry::data_in_end : s::entry::data_out_end) - 16);
        }
        put32(c + s::CCB_savep, savep);
        put32(c + s::CCB_self, c);
        // Both blocks are small scripts that load DSA from CCB_self and then jump. The jump
        // address is the word at offset 16, which tests replace to send a CCB down another path.
        put(c + s::CCB_start, {0xc0000004, c + s::CCB_self, regs + 0x10, 0x80080000, script_at(s::entry::select)});
        put(c + s::CCB_restart, {0xc0000004, c + s::CCB_self, regs + 0x10, 0x80080000, script_at(s::entry::resel_dsa)});
        return c;
    }

    // Puts the CCB's start block into the start queue and wakes the chip. put_index takes the odd
    // words 1, 3, ... 63 and then 1 again, as these are the address words of the CALLs. The first
    // call writes idle to word 3 and the CCB to word 1. One slot is needed for idle, so at most 31
    // CCBs can be waiting.
    void queue(uint32_t c) {
        if (put_index == 0) put_index = 1;
        unsigned n = put_index + 2 > 63 ? 1 : put_index + 2;
        // The next slot gets idle before this one gets the CCB, so a chip that takes the new entry
        // finds an end behind it and not an old CCB.
        put32(scripth + s::entry::tryloop + 4 * n, script_at(s::entry::idle));
        put32(scripth + s::entry::tryloop + 4 * put_index, c + s::CCB_start);
        put_index = n;
        chip.write_register(0x14, 0x20);   // SIGP
    }
    // The finished CCBs in the done queue, in order.
    std::vector<uint32_t> drain() {
        std::vector<uint32_t> done;
        for (;;) {
            unsigned j = (done_index + 1) % 24;
            uint32_t v = get32(ncb + s::NCB_ccb_done + 4 * j);
            if (v == 0xffffffff) break;
            put32(ncb + s::NCB_ccb_done + 4 * j, 0xffffffff);
            // The plug moves to the slot just emptied before the old one is opened, so there is a
            // plug in the ring throughout. On the first pass entry 0 is plugged and entry 23 goes
            // back to done_end.
            put32(scripth + s::entry::done_queue + 20 * j + 16, scripth_at(s::entry::done_plug));
            put32(scripth + s::entry::done_queue + 20 * done_index + 16, script_at(s::entry::done_end));
            done.push_back(v);
            done_index = j;
        }
        return done;
    }

    // Chip set-up and the download of SCRIPT into the RAM.
    void start() {
        chip.write_register(0x40, 0x8f);   // SIEN0/1
        chip.write_register(0x41, 0x05);
        chip.write_register(0x39, 0x7d);   // DIEN
        chip.write_register(0x48, 0x0c);   // STIME0
        put32(scripth + s::entry::tryloop + 4, script_at(s::entry::idle));
        // SCRATCHA carries the host address of the SCRIPT copy to start_ram, so it must be set
        // before the chip starts.
        chip.write_register32(0x34, script_block);
        // Writing DSP starts the chip, which is why it comes last. The entry lies in SCRIPTH
        // because the RAM holds no code yet.
        chip.write_register32(0x2c, scripth_at(s::entry::start_ram));
    }
    // Virtual time until the chip halts, or `limit` (disconnected targets come back meanwhile).
    void run(Picoseconds limit = 100'000'000'000) {
        // Steps of 10 microseconds; the default limit of 0.1 s is 10,000 of them. Events that fall
        // due within a step are run at its end.
        const Picoseconds step = 10'000'000;
        for (Picoseconds t = 0; t < limit && chip.running(); t += step) {
            timeline.advance(step);
            timeline.run_due();
        }
    }
    // True when the chip halted.
    bool settle(Picoseconds limit = ps_per_second) {
        run(limit);
        return !chip.running();
    }
    // After an INT instruction this register holds the instruction's second word, the code the
    // tests compare.
    uint32_t dsps() { return chip.read_register32(0x30); }
    uint32_t dsp() { return chip.read_register32(0x2c); }
    // Reading clears the bits, so a second call does not see the same interrupt again. SIST1 forms
    // the high byte: a selection time-out reads as 0x0400.
    uint16_t sist() { return uint16_t(chip.read_register(0x43) << 8 | chip.read_register(0x42)); }
    // Clears the pending interrupt state before DSP is written, then continues at an address the
    // host picks. resume() instead goes on at the instruction after the stop.
    void restart_at(uint32_t a) {
        chip.read_register(0x0c);
        sist();
        chip.write_register32(0x2c, a);
    }
    // As the interrupt service does: DSTAT and SIST read (and so cleared), then the restart.
    void resume() {
        chip.read_register(0x0c);
        sist();
        // The STD bit, 0x04, starts the chip at the address already in DSP.
        chip.write_register(0x3b, chip.read_register(0x3b) | 0x05);
    }
};

// READ(10) with the block number in bytes 2 to 5 and the count in bytes 7 and 8, both big-endian.
// read10(5, 2) asks for 1024 bytes.
std::vector<uint8_t> read10(uint32_t block, uint16_t blocks) {
    return {0x28, 0, uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

TEST(Ncr53c770Scripts, AreasBindAndTheCacheTestEndsAtScripthsEnd) {
    EXPECT_EQ(s::script_bytes, 3724u);
    EXPECT_EQ(s::scripth_bytes, 3440u);
    EXPECT_EQ(s::entry::data_in_end - s::entry::data_in, 80u * 16);
    EXPECT_EQ(s::entry::hdata_in_end - s::entry::hdata_in, 47u * 16);
    // 32 CALL entries of 8 bytes, then 8 more bytes before the done queue begins.
    EXPECT_EQ(s::entry::done_queue - s::entry::tryloop, 32u * 8 + 8);
    Host h;
    // Host memory starts at 1 and TEMP at 2, so the values read back show which side wrote last:
    // SCRATCHA must have caught the 1 before TEMP's 2 replaced it in memory.
    h.put32(ncb + s::NCB_cache, 1);
    h.chip.write_register32(0x1c, 2);
    h.chip.write_register32(0x10, ncb);
    h.restart_at(scripth_at(s::entry::snoop_test));
    EXPECT_FALSE(h.chip.running());
    EXPECT_EQ(h.dsp(), scripth + 3440) << "DSP exactly at the end of SCRIPTH";
    EXPECT_EQ(h.chip.read_register32(0x34), 1u) << "the chip read what the host wrote";
    EXPECT_EQ(h.get32(ncb + s::NCB_cache), 2u) << "the host reads what the chip wrote";
    EXPECT_EQ(h.chip.read_register32(0x1c), 2u);
}

TEST(Ncr53c770Scripts, BinderRefusesWeirdClassesAndSplitLanes) {
    EXPECT_EQ(bind({0x80080000, 0x70000010}).error, "weird relocation 70000010");
    EXPECT_EQ(bind({0x80080000, 0x10000010}).error, "weird relocation 10000010");
    EXPECT_EQ(bind({0xc0000004, 0x40000001, 0x60000000}).error, "ERROR1 at 0");
    // The zero at index 1 is an operand and passes; the one at index 2 stands where an opcode
    // belongs.
    EXPECT_EQ(bind({0x80080000, 0, 0, 0}).error, "ERROR0 at 2");
    // 0x00fffff0, 0x48 and 99 would each be class 0 and fail if taken as addresses, so an empty
    // error shows that the three were left alone.
    Bound ok = bind({0x80880000, 0x00fffff0, 0x19000000, 0x48, 0x98080000, 99});
    EXPECT_EQ(ok.error, "") << "relative, table-indirect and INT words are no addresses";
    EXPECT_EQ(ok.words[1], 0x00fffff0u);
}

TEST(Ncr53c770Scripts, ReadThroughTheStartQueueAndTheDoneQueue) {
    Host h;
    h.disks.push_back(attach_disk(h.bus, h.timeline, 0, {}));
    h.start();
    h.run();
    ASSERT_TRUE(h.chip.waiting_for_reselection()) << "idle after the download";
    EXPECT_EQ(memcmp(h.chip.onchip_ram(), &h.mem[script_block], s::script_bytes), 0) << "SCRIPT in the RAM";
    uint32_t c = h.ccb(0, 0, {0x80}, read10(5, 2), 1024, true, buffers);
    h.queue(c);
    h.run();
    EXPECT_TRUE(h.chip.waiting_for_reselection()) << "back to waiting: dsps " << h.dsps();
    EXPECT_EQ(h.chip.read_register(0x14) & 0x04, 0x04) << "INTF: a CCB was posted";
    EXPECT_EQ(h.drain(), std::vector<uint32_t>{c});
    EXPECT_EQ(h.get32(c + s::CCB_status), 0x00008400u) << "host status complete, SCSI status good";
    // Blocks 5 and 6 land one after the other, so the first byte is 5 and the last of the 1024 is
    // 6.
    EXPECT_EQ(h.mem[buffers], 5);
    EXPECT_EQ(h.mem[buffers + 1023], 6);
    EXPECT_EQ(h.get32(ncb + s::NCB_cp), c);
    // Two more, queued while the chip waits: SIGP wakes it, both complete in order.
    uint32_t c1 = h.ccb(1, 0, {0x80}, read10(7, 1), 512, true, buffers + 0x1000);
    uint32_t c2 = h.ccb(2, 0, {0x80}, read10(9, 1), 512, true, buffers + 0x2000);
    h.queue(c1);
    h.queue(c2);
    h.run();
    EXPECT_EQ(h.drain(), (std::vector<uint32_t>{c1, c2}));
    EXPECT_EQ(h.mem[buffers + 0x1000], 7);
    EXPECT_EQ(h.mem[buffers + 0x2000], 9);
}

TEST(Ncr53c770Scripts, SelectionTimeOutGoesOnAtStoRestart) {
    Host h;
    h.disks.push_back(attach_disk(h.bus, h.timeline, 0, {}));
    h.start();
    h.run();
    // No target has id 5, so selecting it times out.
    uint32_t lost = h.ccb(0, 5, {0x80}, {0, 0, 0, 0, 0, 0}, 0, false, 0);
    h.queue(lost);
    ASSERT_TRUE(h.settle());
    // This read also clears the time-out.
    EXPECT_EQ(h.sist(), 0x0400);
    EXPECT_EQ(h.chip.read_register32(0x10), lost) << "DSA names the CCB";
    uint32_t next = h.ccb(1, 0, {0x80}, {0, 0, 0, 0, 0, 0}, 0, false, 0);
    h.queue(next);
    h.restart_at(scripth_at(s::entry::sto_restart));
    h.run();
    EXPECT_EQ(h.drain(), std::vector<uint32_t>{next}) << "the timed-out entry was passed";
}

TEST(Ncr53c770Scripts, TwoTargetsDisconnectAndReselectThroughTheChains) {
    ScsiTargetConfig cfg;
    cfg.disconnect = true;
    Host h;
    h.disks.push_back(attach_disk(h.bus, h.timeline, 2, cfg));
    h.disks.push_back(attach_disk(h.bus, h.timeline, 6, cfg));
    // Ids 2 and 6 share list head 2. As 6 is linked last, a reselection by 2 has to pass the TCB
    // of 6 first.
    h.lcb_create(2, 0, false);
    uint32_t l6 = h.lcb_create(6, 0, false);
    h.start();
    h.run();
    uint32_t a = h.ccb(0, 2, {0xc0}, read10(1, 1), 512, true, buffers);
    uint32_t b = h.ccb(1, 6, {0xc0}, read10(3, 1), 512, true, buffers + 0x1000);
    // Each LUN's untagged word names the restart block of its one CCB.
    h.put32(lcb_base + s::LCB_untagged, a + s::CCB_restart);
    h.put32(l6 + s::LCB_untagged, b + s::CCB_restart);
    h.queue(a);
    h.queue(b);
    h.run(2 * ps_per_second);
    std::vector<uint32_t> done = h.drain();
    // The targets may finish in either order, so only the set of CCBs is compared.
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<uint32_t>{a, b})) << "dsps " << h.dsps();
    EXPECT_EQ(h.mem[buffers], 0x21);
    EXPECT_EQ(h.mem[buffers + 0x1000], 0x63);
    EXPECT_EQ(h.get32(a + s::CCB_status) & 0xffff, 0x8400u);
}

TEST(Ncr53c770Scripts, TaggedReselectionFindsItsCcbByTag) {
    ScsiTargetConfig cfg;
    cfg.disconnect = cfg.tags = true;
    Host h;
    h.disks.push_back(attach_disk(h.bus, h.timeline, 3, cfg));
    h.lcb_create(3, 0, true);
    h.start();
    h.run();
    // Tag 2 goes out as 5 and comes back as word 5 of the JUMP_CCB table.
    uint32_t c = h.ccb(0, 3, {0xc0, 0x20, 5}, read10(4, 1), 512, true, buffers);
    // Target 3's table starts 0x300 into jump_ccb, and tag 5 selects its sixth word. The other
    // words keep the address of resel_no_tagged_ccb, which tag 7 runs into below.
    h.put32(jump_ccb + 0x100 * 3 + 4 * 5, c + s::CCB_restart);
    h.queue(c);
    h.run();
    EXPECT_EQ(h.drain(), std::vector<uint32_t>{c}) << "dsps " << h.dsps();
    EXPECT_EQ(h.mem[buffers], 0x34);
    // The same tag with no CCB behind it: resel_no_tagged_ccb, code 16.
    uint32_t d = h.ccb(1, 3, {0xc0, 0x20, 7}, read10(4, 1), 512, true, buffers);
    h.queue(d);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.dsps(), 16u);
}

TEST(Ncr53c770Scripts, BadStatusAndStrayReselectionInterrupt) {
    {
        Host h;
        h.disks.push_back(attach_disk(h.bus, h.timeline, 0, {}));
        h.start();
        h.run();
        uint32_t c = h.ccb(0, 0, {0x80}, read10(200, 1), 512, true, buffers);   // past the end
        h.queue(c);
        ASSERT_TRUE(h.settle());
        EXPECT_EQ(h.dsps(), 1u) << "bad status";
        EXPECT_EQ(h.chip.read_register(0x34), 0x02) << "CHECK CONDITION in SCRATCHA0";
    }
    {
        ScsiTargetConfig cfg;
        cfg.stray_reselect = true;
        Host h;
        h.disks.push_back(attach_disk(h.bus, h.timeline, 0, cfg));
        h.start();
        h.run();
        // No LCB was created, hence no TCB either, so the list head still leads to
        // resel_not_found.
        h.queue(h.ccb(0, 0, {0x80}, {0, 0, 0, 0, 0, 0}, 0, false, 0));
        ASSERT_TRUE(h.settle());
        EXPECT_EQ(h.dsps(), 14u) << "no TCB for the reselecting id";
        // The script raises ATN to abort the nexus; this target leaves the bus after its
        // IDENTIFY anyway, which is an unexpected disconnect, and the host starts over.
        h.resume();
        ASSERT_TRUE(h.settle());
        EXPECT_EQ(h.sist(), 0x0004);
        h.restart_at(script_at(s::entry::start));
        h.run();
        EXPECT_TRUE(h.chip.waiting_for_reselection());
    }
}

TEST(Ncr53c770Scripts, TargetsSdtrReachesTheHostAndItsAnswerGoesOut) {
    ScsiTargetConfig cfg;
    cfg.sdtr_period = 25;
    Host h;
    h.disks.push_back(attach_disk(h.bus, h.timeline, 0, cfg));
    h.start();
    h.run();
    uint32_t c = h.ccb(0, 0, {0x80}, {0, 0, 0, 0, 0, 0}, 0, false, 0);
    h.queue(c);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.dsps(), 3u);
    // The SDTR bytes are 01 03 01, period, offset, which puts the period at index 3.
    EXPECT_EQ(h.mem[ncb + s::NCB_msgin + 3], 25) << "period";
    // The host answers 25 / offset 8 and lets the script go on.
    memcpy(&h.mem[ncb + s::NCB_msgout], "\x01\x03\x01\x19\x08", 5);
    h.resume();
    h.run();
    EXPECT_EQ(h.drain(), std::vector<uint32_t>{c}) << "dsps " << h.dsps();
    EXPECT_EQ(h.bus.target(0)->sync_offset(), 8);
}

} // namespace

namespace {

// Messages the script hands to the host: each stop's code, then the restart, until the
// command completes.
TEST(Ncr53c770Scripts, MessageInterruptsInTheirOrder) {
    // `host` is the starting host status and `codes` the INT codes in the order the script must
    // stop with them; each stop is answered by resume().
    struct Case { const char* what; ScsiTargetConfig cfg; std::vector<uint8_t> msg; uint32_t host; std::vector<uint32_t> codes; };
    ScsiTargetConfig reject, longext;
    reject.reject_sdtr = true;
    longext.long_extended = true;
    const Case cases[] = {
        {"our SDTR rejected: reported, then the negotiation failed", reject, {0x80, 0x01, 0x03, 0x01, 12, 16}, 2, {7, 5}},
        {"an extended message longer than the buffer is rejected", longext, {0x80}, 1, {8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host h;
        h.disks.push_back(attach_disk(h.bus, h.timeline, 0, c.cfg));
        h.start();
        h.run();
        uint32_t ccb = h.ccb(0, 0, c.msg, {0, 0, 0, 0, 0, 0}, 0, false, 0);
        // Replaces the busy status from ccb(), since the case with our own SDTR starts at 2 and is
        // expected back at 1 by code 5.
        h.put32(ccb + s::CCB_status, 0x000000ff | c.host << 8);
        h.queue(ccb);
        for (uint32_t code : c.codes) {
            ASSERT_TRUE(h.settle());
            EXPECT_EQ(h.dsps(), code);
            if (code == 5) EXPECT_EQ(h.chip.read_register(0x35), 1) << "host status back to busy";
            h.resume();
        }
        h.run();
        EXPECT_EQ(h.drain(), std::vector<uint32_t>{ccb}) << "dsps " << h.dsps();
    }
}

} // namespace

namespace {

// Reads a word of the chip's RAM by its bus address, which must lie inside the RAM window.
uint32_t ram_word(Host& h, uint32_t addr) {
    const uint8_t* p = h.chip.onchip_ram() + (addr - ram);
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// A target that disconnects in the middle of an 8 KB read: the phase mismatch of the table
// move is patched as the driver does (a move of the rest and a JUMP on, TEMP at the patch),
// the save pointer keeps the patch, and the reselection finishes the data through it.
TEST(Ncr53c770Scripts, PhaseMismatchPatchCarriesTheRestAcrossADisconnect) {
    ScsiTargetConfig cfg;
    cfg.disconnect = true;
    Host h;
    h.disks.push_back(attach_disk(h.bus, h.timeline, 0, cfg));
    uint32_t l = h.lcb_create(0, 0, false);
    h.start();
    h.run();
    uint32_t c = h.ccb(0, 0, {0xc0}, read10(8, 16), 8192, true, buffers);
    // Must be in place before the command is queued, since the target comes back through this word
    // after its disconnect.
    h.put32(l + s::LCB_untagged, c + s::CCB_restart);
    h.queue(c);
    ASSERT_TRUE(h.settle());
    ASSERT_EQ(h.sist(), 0x0080) << "phase mismatch";
    // DSP already points past the interrupted 8-byte move, so that move is at dsp - 8. The low 24
    // bits of DBC are the bytes not yet moved, and the top byte is the opcode.
    uint32_t dsp = h.dsp(), dbc = h.chip.read_register32(0x24), rest = dbc & 0xffffff;
    uint32_t w0 = ram_word(h, dsp - 8), w1 = ram_word(h, dsp - 4);
    ASSERT_EQ(dbc >> 24, w0 >> 24) << "DCMD is the interrupted move's";
    ASSERT_TRUE(w0 & 0x10000000) << "a table move";
    // The move's second word is an offset from DSA, which is the CCB, and leads to the count and
    // address of the segment.
    uint32_t count = h.get32(c + (w1 & 0xffffff)) & 0xffffff, addr = h.get32(c + (w1 & 0xffffff) + 4);
    EXPECT_EQ(rest, 8192u - 4096u);
    uint32_t patch = c + s::CCB_patch;
    // With 4096 of 8192 bytes left in the DATA IN phase, the first word is 0x09001000 and the
    // address is buffers + 0x1000. The JUMP then returns to the instruction after the interrupted
    // move.
    h.put(patch, {0x08000000 | (w0 & 0x07000000) | rest, addr + count - rest, 0x80080000, dsp});
    h.chip.write_register32(0x1c, patch);
    h.restart_at(script_at(s::entry::dispatch));
    h.run();
    EXPECT_EQ(h.drain(), std::vector<uint32_t>{c}) << "dsps " << h.dsps();
    EXPECT_EQ(h.get32(c + s::CCB_savep), patch) << "SAVE DATA POINTER kept the patch";
    // The read starts at block 8, so byte 4095 is in block 15, byte 4096 in block 16 and the last
    // byte in block 23.
    EXPECT_EQ(h.mem[buffers + 4095], 15);
    EXPECT_EQ(h.mem[buffers + 4096], 16) << "the rest after the reselection";
    EXPECT_EQ(h.mem[buffers + 8191], 23);
    EXPECT_EQ(h.get32(c + s::CCB_status) & 0xffff, 0x8400u);
}

// Our WDTR answered (code 4, the host continues at clear_ack), and a withdrawn CCB.
TEST(Ncr53c770Scripts, WideAnswerAndCancel) {
    ScsiTargetConfig cfg;
    cfg.wide = true;
    Host h;
    h.disks.push_back(attach_disk(h.bus, h.timeline, 0, cfg));
    h.start();
    h.run();
    uint32_t c = h.ccb(0, 0, {0x80, 0x01, 0x02, 0x03, 0x01}, {0, 0, 0, 0, 0, 0}, 0, false, 0);
    // The CCB starts with host status 2 instead of busy, as in the SDTR case that carries its own
    // negotiation message.
    h.put32(c + s::CCB_status, 0x000002ff);
    h.queue(c);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.dsps(), 4u);
    EXPECT_EQ(h.mem[ncb + s::NCB_msgin + 2], 0x03) << "WDTR";
    EXPECT_EQ(h.mem[ncb + s::NCB_msgin + 3], 0x01) << "16 bits";
    h.restart_at(script_at(s::entry::clear_ack));
    h.run();
    EXPECT_EQ(h.drain(), std::vector<uint32_t>{c});

    uint32_t gone = h.ccb(1, 0, {0x80}, {0, 0, 0, 0, 0, 0}, 0, false, 0);
    // Only the jump address of the start block changes, so the CCB keeps its place in the queue
    // and is still posted as done, ahead of the next one.
    h.put32(gone + s::CCB_start + 16, scripth_at(s::entry::cancel));
    uint32_t next = h.ccb(2, 0, {0x80}, {0, 0, 0, 0, 0, 0}, 0, false, 0);
    h.queue(gone);
    h.queue(next);
    h.run();
    EXPECT_EQ(h.drain(), (std::vector<uint32_t>{gone, next}));
    EXPECT_EQ(h.get32(gone + s::CCB_status) & 0xff00, 0x8700u) << "aborted, never selected";
    EXPECT_EQ(h.get32(next + s::CCB_status) & 0xffff, 0x8400u);
}

} // namespace

namespace {

// The quirk path's selection without ATN (no IDENTIFY goes out), and a command whose
// direction is unknown: data_unknown takes the in chain for a DATA IN phase.
TEST(Ncr53c770Scripts, SelectWithoutAtnAndUnknownDirection) {
    Host h;
    h.disks.push_back(attach_disk(h.bus, h.timeline, 0, {}));
    h.start();
    h.run();
    uint32_t c = h.ccb(0, 0, {}, read10(3, 1), 512, true, buffers);
    // Sends the start block to the selection without ATN; the empty message matches, as its table
    // entry has a count of zero.
    h.put32(c + s::CCB_start + 16, scripth_at(s::entry::select_no_atn));
    h.queue(c);
    h.run();
    EXPECT_EQ(h.drain(), std::vector<uint32_t>{c}) << "dsps " << h.dsps();
    EXPECT_EQ(h.mem[buffers], 3);

    uint32_t u = h.ccb(1, 0, {0x80}, read10(6, 1), 512, true, buffers + 0x1000);
    // Four words from CCB_savep on: data_unknown as the pointer, then the entry in the in chain, a
    // zero, and the entry in the out chain. Both chain entries use table entry 126, where ccb()
    // put the segment.
    h.put(u + s::CCB_savep, {scripth_at(s::entry::data_unknown), script_at(s::entry::data_in_end - 16), 0,
                             script_at(s::entry::data_out_end - 16)});
    h.queue(u);
    h.run();
    EXPECT_EQ(h.drain(), std::vector<uint32_t>{u}) << "dsps " << h.dsps();
    EXPECT_EQ(h.mem[buffers + 0x1000], 6);
}

} // namespace
