// The loader: the image at the start of board RAM with its bss cleared, the boot records
// behind it for each machine preset (read back and compared), the initrd placed high, the
// entry registers, and clear errors for kernel files it cannot use.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "board/elf_image.h"
#include "board/loader.h"

using namespace ruze;

namespace {

// Stores big-endian, as the target reads it: 0x12345678 puts 0x12 at `at`. It overwrites existing
// bytes and does not grow the vector, so the caller must have sized it.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (24 - 8 * i));
}
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x >> 8);
    v[at + 1] = uint8_t(x);
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// A minimal PowerPC executable: one loadable segment of `code` plus `bss` zero bytes.
std::vector<uint8_t> make_elf(const std::vector<uint8_t>& code, uint32_t bss, uint32_t vaddr = 0xc0000000) {
    // A 52-byte ELF header followed by one 32-byte program header.
    std::vector<uint8_t> f(52 + 32, 0);
    // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
    // escape. The last three bytes say 32-bit, big-endian, version 1.
    memcpy(f.data(), "\x7f" "ELF\x01\x02\x01", 7);
    put16(f, 16, 2);          // executable
    put16(f, 18, 20);         // PowerPC
    put32(f, 20, 1);
    put32(f, 24, vaddr);
    put32(f, 28, 52);         // program headers
    put16(f, 40, 52);
    put16(f, 42, 32);
    put16(f, 44, 1);
    put16(f, 46, 40);
    size_t ph = 52;
    put32(f, ph, 1);
    // The file offset of the code is taken before the code is appended: 52 + 32 = 84.
    put32(f, ph + 4, uint32_t(f.size()));
    put32(f, ph + 8, vaddr);
    put32(f, ph + 12, vaddr);
    put32(f, ph + 16, uint32_t(code.size()));
    // The memory size exceeds the file size by the bss, which is how the loader learns how much to
    // clear.
    put32(f, ph + 20, uint32_t(code.size()) + bss);
    put32(f, ph + 24, 7);
    f.insert(f.end(), code.begin(), code.end());
    return f;
}

struct Record { uint16_t tag; std::vector<uint8_t> data; };

// Walks the list as a kernel would. Each record starts with a 16-bit tag and a 16-bit size that
// counts this 4-byte header too, so a record with one data word has size 8.
std::vector<Record> read_records(const Machine& m, uint32_t at) {
    std::vector<Record> out;
    const uint8_t* ram = m.board_ram().data();
    // Record addresses are absolute, while the RAM vector starts at the RAM base.
    uint32_t off = at - m.config().ram_base;
    // The bound keeps a list without its closing tag 0 from being followed without end.
    for (int guard = 0; guard < 100; guard++) {
        uint16_t tag = get16(ram + off), size = get16(ram + off + 2);
        EXPECT_GE(size, 4);
        EXPECT_EQ(size % 4, 0) << "tag " << tag;
        out.push_back({tag, std::vector<uint8_t>(ram + off + 4, ram + off + size)});
        if (tag == 0 || size < 4) break;
        off += size;
    }
    return out;
}

std::vector<uint8_t> bytes(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> v;
    for (uint32_t w : words) for (int i = 0; i < 4; i++) v.push_back(uint8_t(w >> (24 - 8 * i)));
    return v;
}

// Builds an image through the real parser. The check is an EXPECT because gtest's ASSERT macros
// need a function that returns void.
ElfImage image_of(const std::vector<uint8_t>& code, uint32_t bss) {
    ElfImage img;
    EXPECT_EQ(parse_elf_image(make_elf(code, bss), img), "");
    return img;
}

struct BoardExpect { uint8_t type; uint16_t manufacturer; uint8_t product; uint32_t address, size; };

struct PresetExpect {
    const char* name;
    std::vector<std::vector<uint8_t>> chunks;       // data of the tag-5 records, in order
    uint32_t model, chipset;
    uint16_t board_scsi;
    std::vector<BoardExpect> boards;
};

} // namespace

TEST(Loader, RecordsForEveryPreset) {
    // Boards in the order their records must appear; the a3000 preset expects just the first two.
    const std::vector<BoardExpect> tower = {
        {0xe0, 0x0202, 0x0a, 0x00200000, 0x00800000},
        {0xc1, 0x07e1, 0x0b, 0x00e90000, 0x00010000},
        {0xc1, 0x7777, 0x01, 0x00ea0000, 0x00010000},
    };
    // Each chunk is a base and a size. The first one is 512 KB short of a round figure: 0x03f80000
    // is 64 MB less 0x80000, and 0x01f80000 is 32 MB less the same.
    const PresetExpect presets[] = {
        {"a4000", {bytes({0x08000000, 0x03f80000}), bytes({0x07000000, 0x01000000})}, 11, 3, 1, tower},
        {"a1200", {bytes({0x08000000, 0x01f80000})}, 5, 3, 0, {}},
        {"a3000", {bytes({0x08000000, 0x03f80000})}, 8, 2, 0, {tower[0], tower[1]}},
        {"a4000t", {bytes({0x08000000, 0x03f80000}), bytes({0x07000000, 0x01000000})}, 12, 3, 1, tower},
    };
    for (const PresetExpect& p : presets) {
        SCOPED_TRACE(p.name);
        MachineConfig c;
        ASSERT_TRUE(machine_preset(p.name, c));
        Machine m(c);
        LoaderInput in;
        in.command_line = "debug=ser root=/dev/ram0";
        LoadResult r;
        // Four bytes of code and 0x100 of bss end at offset 0x104, which fixes where the records
        // must start.
        ASSERT_EQ(load_kernel(m, image_of({0x60, 0, 0, 0}, 0x100), in, r), "");
        EXPECT_EQ(r.records_start, 0x08000104u);     // right behind code and bss
        std::vector<Record> recs = read_records(m, r.records_start);
        // The expected list is in memory order, since it is compared index by index. Board
        // records, the command line and the end record follow it and are checked separately.
        std::vector<Record> want;
        for (const auto& chunk : p.chunks) want.push_back({5, chunk});
        want.push_back({0x8000, bytes({p.model})});
        want.push_back({0x8002, bytes({0x00200000})});
        // A one-byte value padded with zeros to a full word.
        want.push_back({0x8003, {50, 0, 0, 0}});
        want.push_back({0x8004, {50, 0, 0, 0}});
        want.push_back({0x8005, bytes({709379})});
        want.push_back({0x8006, bytes({p.chipset})});
        want.push_back({0x8008, {0, 0, 0, 0}});
        // A 16-bit big-endian value, then two bytes of padding.
        want.push_back({0x8009, {0, uint8_t(p.board_scsi), 0, 0}});
        // Fatal on mismatch, because the loops below index the records by these counts.
        ASSERT_EQ(recs.size(), want.size() + p.boards.size() + 2);
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(recs[i].tag, want[i].tag) << i;
            EXPECT_EQ(recs[i].data, want[i].data) << "record " << i << " tag " << std::hex << want[i].tag;
        }
        for (size_t b = 0; b < p.boards.size(); b++) {
            const Record& rec = recs[want.size() + b];
            const BoardExpect& e = p.boards[b];
            ASSERT_EQ(rec.tag, 0x8001);
            ASSERT_EQ(rec.data.size(), 68u);
            const uint8_t* d = rec.data.data();
            EXPECT_EQ(std::vector<uint8_t>(d, d + 16), std::vector<uint8_t>(16, 0));
            EXPECT_EQ(d[16], e.type);
            EXPECT_EQ(d[17], e.product);
            EXPECT_EQ(get16(d + 20), e.manufacturer);
            EXPECT_EQ(get32(d + 32), e.address);
            EXPECT_EQ(get32(d + 36), e.size);
            // The address and size appear again as their upper halves: a board at 0x00e90000 of
            // 0x00010000 bytes gives 0x00e9 and 1.
            EXPECT_EQ(get16(d + 40), e.address >> 16);
            EXPECT_EQ(get16(d + 42), e.size >> 16);
            EXPECT_EQ(std::vector<uint8_t>(d + 44, d + 68), std::vector<uint8_t>(24, 0));
        }
        const Record& cmd = recs[recs.size() - 2];
        EXPECT_EQ(cmd.tag, 7);
        // Comparing as a C string relies on the record carrying its own NUL.
        EXPECT_STREQ(reinterpret_cast<const char*>(cmd.data.data()), "debug=ser root=/dev/ram0");
        EXPECT_EQ(recs.back().tag, 0);
        EXPECT_TRUE(recs.back().data.empty());
    }
}

TEST(Loader, BoardsAnswerWhereTheRecordsPutThem) {
    MachineConfig c;
    machine_preset("a4000", c);
    Machine m(c);
    uint64_t v = 0;
    ASSERT_TRUE(m.bus.read(0x00e98000, 2, v));     // the GVP sub-code word
    EXPECT_EQ(v, 0x0020u);
    // Written over the bus and read back through the direct pointer below, so both paths must
    // reach the same memory, most significant byte first.
    ASSERT_TRUE(m.bus.write(0x00200000, 4, 0x12345678));
    uint32_t avail;
    uint8_t* board = m.bus.ram_pointer(0x00200000, avail);
    ASSERT_NE(board, nullptr);                     // the Zorro II RAM board
    EXPECT_EQ(avail, 0x00800000u);
    EXPECT_EQ(board[0], 0x12);
    EXPECT_NE(m.bus.ram_pointer(0x07000000, avail), nullptr);   // main-board Fast RAM
    EXPECT_NE(m.bus.ram_pointer(0xfff7fffc, avail), nullptr);   // vector window
    // The window stops just below this address, so no pointer may be handed out.
    EXPECT_EQ(m.bus.ram_pointer(0xfff80000, avail), nullptr);
    // A board's interrupt output holds its line like any other source.
    m.zorro()[1]->int6(true);
    // Bit 15 is clear, so this write asks to clear the request. The board still drives its line,
    // so the bit must read as set again; once the line drops, the same write below takes effect.
    m.paula().write_intreq(0x2000);
    EXPECT_EQ(m.paula().intreqr() & 0x2000, 0x2000);
    m.zorro()[1]->int6(false);
    m.paula().write_intreq(0x2000);
    EXPECT_EQ(m.paula().intreqr() & 0x2000, 0);
}

TEST(Loader, ImageAndBssAndEntryState) {
    MachineConfig c;
    machine_preset("a4000", c);
    Machine m(c);
    // Fills RAM with a non-zero pattern first, so zeros found in the bss can only have been
    // written by the loader.
    std::fill(m.board_ram().begin(), m.board_ram().end(), 0xee);
    std::vector<uint8_t> code = {0x60, 0, 0, 0, 0x60, 0, 0, 0, 0x48, 0, 0, 0};
    LoadResult r;
    ASSERT_EQ(load_kernel(m, image_of(code, 0x2000), {}, r), "");
    EXPECT_EQ(memcmp(m.board_ram().data(), code.data(), code.size()), 0);
    for (size_t i = code.size(); i < code.size() + 0x2000; i++) ASSERT_EQ(m.board_ram()[i], 0) << i;
    EXPECT_EQ(r.image_end, 0x08000000u + 12 + 0x2000);
    CpuRegisters& regs = m.cpu->regs();
    // The entry point is the physical load address, not the linked 0xc0000000, because the kernel
    // starts with address translation off.
    EXPECT_EQ(regs.pc, 0x08000000u);
    // Machine check enabled (0x1000) and exception vectors at the high prefix (0x40); external
    // interrupts and translation are off.
    EXPECT_EQ(regs.msr, 0x00001040u);
    EXPECT_EQ(regs.gpr[4], 0x08000000u);
    EXPECT_EQ(regs.gpr[3], 0u);
    EXPECT_EQ(regs.gpr[5], 0u);
    EXPECT_EQ(regs.gpr[1] % 16, 0u);
    // The stack grows downwards, so at least 16 KB must lie between it and the boot records or
    // early calls could overwrite them.
    EXPECT_GE(regs.gpr[1], r.records_end + 16 * 1024);
    // A zero back chain ends a stack walk at the first frame.
    EXPECT_EQ(get32(&m.board_ram()[regs.gpr[1] - 0x08000000]), 0u);   // back chain
    // SPR 1008 is HID0; these two bits enable the instruction and data caches.
    EXPECT_EQ(m.cpu->spr(1008), 0x0000c000u);
    // SPR 22 is the decrementer. It raises its exception on going negative, so a large positive
    // value keeps the first one far off.
    EXPECT_GE(m.cpu->spr(22), 0x7ff00000u);
    // What the firmware leaves on the Amiga side.
    EXPECT_EQ(m.cia_a().read_register(Cia::ddra), 0x03);
    // Bit 0 is the ROM overlay; low means Chip RAM, not ROM, is seen at address 0.
    EXPECT_EQ(m.cia_a().read_register(Cia::pra) & 1, 0);
    EXPECT_EQ(m.accelerator().mask(), 0);
    // With this and the mask above at zero, no interrupt source is enabled on entry.
    EXPECT_EQ(m.paula().intenar(), 0);
}

TEST(Loader, InitrdGoesHighAndPageAligned) {
    // The sizes cover exactly one page, a length that is not a whole number of pages, a large file
    // on the smaller machine, and a changed RAM layout with the ROM shadow on.
    struct Case { const char* preset; bool shadow; uint32_t size; };
    const Case cases[] = {
        {"a4000", false, 4096}, {"a4000", false, 1234567}, {"a1200", false, 3 << 20}, {"a4000", true, 100000},
    };
    for (const Case& k : cases) {
        MachineConfig c;
        machine_preset(k.preset, c);
        c.rom_shadow = k.shadow;
        Machine m(c);
        LoaderInput in;
        in.has_initrd = true;
        // Seven is odd, so any 256 bytes in a row all differ and a copy shifted by a few bytes
        // fails the comparison.
        for (uint32_t i = 0; i < k.size; i++) in.initrd.push_back(uint8_t(i * 7));
        LoadResult r;
        ASSERT_EQ(load_kernel(m, image_of({0x60, 0, 0, 0}, 0), in, r), "");
        // The limit is the RAM reported to the kernel, which can be less than what is fitted.
        uint32_t top = c.ram_base + c.reported_ram();
        EXPECT_EQ(r.initrd_start % 4096, 0u);
        EXPECT_LE(r.initrd_start + k.size, top);
        // Together with the check above this demands the highest page that fits. With a
        // page-aligned top, 1234567 bytes take 302 pages and leave 2425 bytes unused, less than
        // one page.
        EXPECT_GT(r.initrd_start + k.size + 4096, top);
        // The initrd must also stay clear of the initial stack, which lies below it.
        EXPECT_GE(r.initrd_start, r.stack_top + 16);
        EXPECT_EQ(memcmp(&m.board_ram()[r.initrd_start - c.ram_base], in.initrd.data(), k.size), 0);
        std::vector<Record> recs = read_records(m, r.records_start);
        bool found = false;
        for (const Record& rec : recs)
            if (rec.tag == 6) {
                found = true;
                EXPECT_EQ(get32(&rec.data[0]), r.initrd_start - c.ram_base);   // offset from the base
                EXPECT_EQ(get32(&rec.data[4]), k.size);
            }
        // Without this, a list lacking the initrd record would pass the loop unnoticed.
        EXPECT_TRUE(found);
    }
}

TEST(Loader, RefusesWhatItCannotLoad) {
    MachineConfig c;
    machine_preset("a1200", c);
    // Most bad files below are this one with a single change, so the error must come from that
    // change.
    std::vector<uint8_t> good = make_elf({0x60, 0, 0, 0}, 0);
    struct Case { std::vector<uint8_t> file; std::string error; };
    std::vector<Case> cases;
    cases.push_back({{'#', '!', '/', 'b'}, "not an ELF file"});
    std::vector<uint8_t> little = good;
    // Byte 5 of the header is the data encoding; 1 is little-endian.
    little[5] = 1;
    cases.push_back({little, "not a 32-bit big-endian ELF file"});
    std::vector<uint8_t> x86 = good;
    // Machine number 3 is the 32-bit x86.
    put16(x86, 18, 3);
    cases.push_back({x86, "not a PowerPC ELF file"});
    // The segment claims bytes 84 to 87, but the file now ends after byte 85.
    std::vector<uint8_t> cut(good.begin(), good.end() - 2);
    cases.push_back({cut, "segment beyond the end of the file"});
    // Sixty bytes hold the whole ELF header but only 8 of the program header's 32 bytes.
    std::vector<uint8_t> headers(good.begin(), good.begin() + 60);
    cases.push_back({headers, "program headers beyond the end of the file"});
    for (const Case& k : cases) {
        ElfImage img;
        EXPECT_EQ(parse_elf_image(k.file, img), k.error);
    }
    // Files that parse but do not fit the machine.
    struct LoadCase { std::vector<uint8_t> file; LoaderInput input; std::string error_start; };
    LoaderInput huge;
    huge.has_initrd = true;
    // 32 MB is more than the 31.5 MB this preset reports, so it cannot fit even before the kernel
    // is counted.
    huge.initrd.assign(32u << 20, 1);
    LoaderInput empty;
    // An initrd that was asked for but has no bytes is an error, unlike no initrd at all.
    empty.has_initrd = true;
    // In order: a bss larger than RAM, a link address outside the kernel's range, a start 4 KB
    // above the required base, an end at offset 5, then the two bad initrds.
    const LoadCase loads[] = {
        {make_elf({0x60, 0, 0, 0}, 40u << 20), {}, "kernel image does not fit"},
        {make_elf({0x60, 0, 0, 0}, 0, 0x00100000), {}, "kernel segments must be linked"},
        {make_elf({0x60, 0, 0, 0}, 0, 0xc0001000), {}, "kernel image must begin at 0xc0000000"},
        {make_elf({0x60, 0, 0, 0}, 1), {}, "kernel image end is not 4-byte aligned"},
        {good, huge, "initrd does not fit"},
        {good, empty, "initrd is empty"},
    };
    for (const LoadCase& k : loads) {
        // A fresh machine for each case, so nothing an earlier attempt loaded can affect the next.
        Machine m(c);
        ElfImage img;
        ASSERT_EQ(parse_elf_image(k.file, img), "");
        LoadResult r;
        std::string err = load_kernel(m, img, k.input, r);
        // Matches only the start of the message, so details such as sizes may follow it.
        EXPECT_EQ(err.rfind(k.error_start, 0), 0u) << err;
    }
}

TEST(Loader, CommandLineIsPaddedAndEndsInNul) {
    // The lengths fall on both sides of a word boundary: 3 characters and a NUL fill one word
    // exactly, 4 characters spill into a second.
    for (size_t len : {0u, 1u, 3u, 4u, 300u}) {
        LoaderInput in;
        in.command_line.assign(len, 'x');
        std::vector<uint8_t> enc = encode_boot_records({{tag_command_line,
            std::vector<uint8_t>(in.command_line.begin(), in.command_line.end())}});
        // 4-byte header, the text, its NUL when boot_records adds one, padded to 4.
        EXPECT_EQ(get16(&enc[2]) % 4, 0);
        MachineConfig c;
        std::vector<BootRecord> recs = boot_records(c, {}, in, 0, 0);
        // The list has no end record at this stage, so the command line is last; in RAM it is last
        // but one.
        const BootRecord& cmd = recs.back();
        EXPECT_EQ(cmd.tag, tag_command_line);
        EXPECT_EQ(cmd.data.size(), len + 1);
        // The NUL is counted in the data, so even an empty command line is one byte long.
        EXPECT_EQ(cmd.data.back(), 0);
    }
}

TEST(Loader, ExtraRecordsAndAnEmptyList) {
    MachineConfig c;
    machine_preset("a1200", c);
    {
        Machine m(c);
        LoaderInput in;
        // Extra records go in front of the command line, so the list must end with 0x1234, 0x0001,
        // the command line and tag 0. One has an odd length and one has no data.
        in.extra_records = {{0x1234, {1, 2, 3}}, {0x0001, {}}};
        in.command_line = "x";
        LoadResult r;
        ASSERT_EQ(load_kernel(m, image_of({0x60, 0, 0, 0}, 0), in, r), "");
        std::vector<Record> recs = read_records(m, r.records_start);
        // Fatal, because the indexes below are unsigned and would wrap on a shorter list.
        ASSERT_GE(recs.size(), 4u);
        EXPECT_EQ(recs[recs.size() - 4].tag, 0x1234);
        EXPECT_EQ(recs[recs.size() - 4].data, (std::vector<uint8_t>{1, 2, 3, 0}));   // padded
        EXPECT_EQ(recs[recs.size() - 3].tag, 0x0001);
        EXPECT_EQ(recs[recs.size() - 2].tag, tag_command_line);
    }
    {
        Machine m(c);
        LoaderInput in;
        // Even with the records turned off the end record is written, so a kernel that walks the
        // list still finds its end.
        in.no_records = true;
        LoadResult r;
        ASSERT_EQ(load_kernel(m, image_of({0x60, 0, 0, 0}, 0), in, r), "");
        std::vector<Record> recs = read_records(m, r.records_start);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].tag, 0);
    }
}

TEST(Loader, EachPresetFitsItsOwnChips) {
    struct Case { const char* preset; bool gayle; bool rekick; uint16_t agnus_id; uint16_t deniseid; uint32_t pvr; };
    const Case cases[] = {
        {"a4000", false, false, 0x22, 0x00f8, 0x00090204},
        {"a1200", true, false, 0x22, 0x00f8, 0x00060101},
        {"a3000", false, true, 0x20, 0xfffc, 0x00084202},
        {"a4000t", false, false, 0x22, 0x00f8, 0x80010200},
    };
    // Every preset is probed for every chip, so a register must be absent on the other machines as
    // well as present on its own.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.preset);
        MachineConfig c;
        machine_preset(k.preset, c);
        Machine m(c);
        uint64_t v = 0;
        // Gayle's interrupt enable keeps what the kernel writes only where a Gayle is fitted.
        ASSERT_TRUE(m.bus.write(0xdaa000, 1, 0x80));
        ASSERT_TRUE(m.bus.read(0xdaa000, 1, v));
        EXPECT_EQ(v == 0x80, k.gayle);
        // The A3000's register at 0xde0002: read-modify-write of bit 0x80.
        ASSERT_TRUE(m.bus.read(0xde0002, 1, v));
        ASSERT_TRUE(m.bus.write(0xde0002, 1, v | 0x80));
        ASSERT_TRUE(m.bus.read(0xde0002, 1, v));
        EXPECT_EQ(v == 0x80, k.rekick);
        ASSERT_TRUE(m.bus.read(0xdff004, 2, v));
        // The chip id is in bits 8 to 14; the mask drops bit 15, which tells long frames from
        // short ones.
        EXPECT_EQ((v >> 8) & 0x7f, k.agnus_id);
        ASSERT_TRUE(m.bus.read(0xdff07c, 2, v));
        EXPECT_EQ(v, k.deniseid);
        // SPR 287 is the processor version: the model in the upper half, the revision in the
        // lower.
        EXPECT_EQ(m.cpu->spr(287), k.pvr);
    }
}

namespace {

// A file of `size` bytes holding `head` at its start and holes after it.
struct SparseFile {
    std::string path;
    SparseFile(const std::vector<uint8_t>& head, off_t size) {
        // A writable array, because mkstemp replaces the six X characters in place; the path is
        // copied only after that.
        char name[] = "/tmp/ruze-sparse-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        EXPECT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
        // Extending the file leaves a hole that reads as zeros, so a 2 GB file needs almost no
        // disk space.
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
    ~SparseFile() { unlink(path.c_str()); }
};

// An executable whose one segment claims `bytes` of file data.
std::vector<uint8_t> elf_claiming(uint32_t bytes) {
    std::vector<uint8_t> f = make_elf({0x60, 0, 0, 0}, 0);
    // Offsets 16 and 20 in the program header are the file size and the memory size. Keeping them
    // equal means no bss.
    put32(f, 52 + 16, bytes);
    put32(f, 52 + 20, bytes);
    return f;
}

long max_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // This is the peak so far, in kilobytes on Linux, and it does not fall when memory is freed. A
    // difference therefore shows a new peak even if the buffer is already gone.
    return u.ru_maxrss;
}

} // namespace

TEST(Loader, HugeKernelFileIsCheckedBeforeItIsRead) {
    constexpr off_t two_gb = off_t(2) << 30;
    long rss = max_rss_kb();
    ElfImage img;
    SparseFile junk({'#', '!', '/', 'b'}, two_gb);
    // The first four bytes are enough to refuse this file, however long it is.
    EXPECT_EQ(read_elf_image(junk.path, img, 64u << 20), junk.path + ": not an ELF file");
    // The 1000 MB segment lies wholly inside the 2 GB file, so the end-of-file check passes and
    // only the RAM limit can refuse it.
    SparseFile big(elf_claiming(1000u << 20), two_gb);
    EXPECT_EQ(read_elf_image(big.path, img, 64u << 20), big.path + ": segments of 1000 MB do not fit in 64 MB of RAM");
    std::vector<uint8_t> initrd;
    EXPECT_EQ(read_file(junk.path, initrd, 64u << 20), junk.path + ": 2048 MB, more than the 64 MB of RAM");
    EXPECT_TRUE(initrd.empty());
    EXPECT_LT(max_rss_kb() - rss, 64 * 1024) << "the files were read whole";
}

TEST(Loader, KernelDirectoryNamesTheCause) {
    ElfImage img;
    std::vector<uint8_t> bytes;
    // The expected text comes from strerror, so it follows the platform's own wording.
    EXPECT_EQ(read_elf_image("/tmp", img), "/tmp: " + std::string(strerror(EISDIR)));
    EXPECT_EQ(read_file("/tmp", bytes), "/tmp: " + std::string(strerror(EISDIR)));
    EXPECT_EQ(read_elf_image("/nonexistent-kernel", img), "/nonexistent-kernel: " + std::string(strerror(ENOENT)));
}

TEST(Loader, AllocationFailureIsAClearError) {
    // 900 MB is inside both the 1 GB file and the 1016 MB limit passed below, so the size checks
    // pass and the allocation itself has to fail.
    SparseFile big(elf_claiming(900u << 20), off_t(1) << 30);
    pid_t pid = fork();
    // The limit applies to a whole process, so it is set in a child and the remaining tests keep
    // their memory.
    if (pid == 0) {
        rlimit limit{256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &limit);
        ElfImage img;
        std::string why = read_elf_image(big.path, img, 1016u << 20);
        // Leaves without running exit handlers or flushing output buffers copied from the parent;
        // the exit code carries the verdict.
        _exit(why == big.path + ": out of memory" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died instead of reporting the failure";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Section headers that all name one symbol table yield its symbols once, not once per header.
TEST(Loader, SymbolTableNamedByManyHeadersCountsOnce) {
    std::vector<uint8_t> f = make_elf({0x60, 0, 0, 0, 0x60, 0, 0, 0, 0x4e, 0x80, 0, 0x20}, 0);
    // The explicit length keeps the embedded NULs. The names start at offsets 1, 14 and 19, which
    // the symbols below use.
    const std::string names = std::string("\0start_kernel\0idle\0.hidden\0", 27);
    size_t strtab = f.size();
    f.insert(f.end(), names.begin(), names.end());
    while (f.size() % 4) f.push_back(0);
    size_t symtab = f.size();
    struct Sym { uint32_t name, value, size; uint8_t info; };
    const Sym syms[] = {{0, 0, 0, 0}, {1, 0xc0000000, 8, 2}, {14, 0xc0000008, 4, 2}, {19, 0xc0000004, 4, 2}};
    for (const Sym& s : syms) {
        f.resize(f.size() + 16, 0);
        // Each entry is 16 bytes in the file and is filled in backwards from the new end.
        put32(f, f.size() - 16, s.name);
        put32(f, f.size() - 12, s.value);
        put32(f, f.size() - 8, s.size);
        f[f.size() - 4] = s.info;
    }
    const unsigned headers = 1002;   // null, the string table, then 1000 naming one symbol table
    size_t shoff = f.size();
    // The zero fill leaves header 0 as the null section.
    f.resize(shoff + headers * 40, 0);
    // Fills one 40-byte section header. For a symbol table `link` is the index of its string
    // table, and the last field is the size of one entry.
    auto header = [&](unsigned i, uint32_t type, size_t off, size_t size, uint32_t link) {
        size_t at = shoff + i * 40;
        put32(f, at + 4, type);
        put32(f, at + 16, uint32_t(off));
        put32(f, at + 20, uint32_t(size));
        put32(f, at + 24, link);
        put32(f, at + 36, type == 2 ? 16 : 0);
    };
    header(1, 3, strtab, names.size(), 0);
    for (unsigned i = 2; i < headers; i++) header(i, 2, symtab, sizeof syms / sizeof syms[0] * 16, 1);
    // The ELF header gets the table's offset at byte 32 and the number of headers at byte 48.
    put32(f, 32, uint32_t(shoff));
    put16(f, 48, uint16_t(headers));
    ElfImage img;
    ASSERT_EQ(parse_elf_image(f, img), "");
    ASSERT_EQ(img.symbols.size(), 2u);   // the null symbol and the dotted name are skipped
    EXPECT_EQ(img.symbols[0].name, "start_kernel");
    EXPECT_EQ(img.symbols[1].name, "idle");
    // The skipped dotted symbol has exactly this address, so the answer must come from
    // start_kernel, which covers 8 bytes from 0xc0000000.
    EXPECT_EQ(img.symbolise(0xc0000004), "start_kernel+0x4");
}
