// Boot-information records: the limits on chunks, boards and the command line, unknown tags,
// and what each Amiga tag sets. Each case parses its own record list and puts the machine
// description back afterwards.
#include <amiga/amigahw.h>
#include <amiga/bootinfo.h>
#include <ruze/ruze.h>
#include <tavek/ktest.h>
#include <tavek/string.h>
#include <tavek/zorro.h>

namespace {

// Everything the parsers write, saved and restored around a case.
struct saved_description {
    mem_info memory[NUM_MEMINFO];
    int chunks, realnum;
    u32 model, chipset, eclock, chip_size, pci, scsi;
    u8 frame_rate, power_frequency;
    u32 ramdisk_addr, ramdisk_size;
    char cmd[CL_SIZE];
    unsigned boards;
};

saved_description saved;
// Kept apart from the struct but copied with the size of zorro_autocon, so this array must be at
// least as large as the live one.
zorro_device saved_boards[ZORRO_NUM_AUTO];

// There is one saved copy, so calls cannot nest: a second save before restore would overwrite the
// boot's values with those of the running case.
void save() {
    memcpy(saved.memory, memory, sizeof(memory));
    saved.chunks = memory_chunk_count;
    saved.realnum = m68k_realnum_memory;
    saved.model = amiga_model;
    saved.chipset = amiga_chipset;
    saved.eclock = amiga_eclock;
    saved.chip_size = amiga_chip_size;
    saved.pci = ruze_pci_bridge;
    saved.scsi = ruze_board_scsi;
    saved.frame_rate = amiga_frame_rate;
    saved.power_frequency = amiga_power_frequency;
    saved.ramdisk_addr = bootinfo_ramdisk_addr;
    saved.ramdisk_size = bootinfo_ramdisk_size;
    memcpy(saved.cmd, cmd_line, CL_SIZE);
    saved.boards = zorro_num_autocon;
    memcpy(saved_boards, zorro_autocon, sizeof(zorro_autocon));
    // Zero counts let a case expect exact totals from its own list, such as one chunk after one
    // record. The other variables keep the boot's values until a record changes them.
    memory_chunk_count = m68k_realnum_memory = 0;
    zorro_num_autocon = 0;
}

void restore() {
    memcpy(memory, saved.memory, sizeof(memory));
    memory_chunk_count = saved.chunks;
    m68k_realnum_memory = saved.realnum;
    amiga_model = saved.model;
    amiga_chipset = saved.chipset;
    amiga_eclock = saved.eclock;
    amiga_chip_size = saved.chip_size;
    ruze_pci_bridge = saved.pci;
    ruze_board_scsi = saved.scsi;
    amiga_frame_rate = saved.frame_rate;
    amiga_power_frequency = saved.power_frequency;
    bootinfo_ramdisk_addr = saved.ramdisk_addr;
    bootinfo_ramdisk_size = saved.ramdisk_size;
    memcpy(cmd_line, saved.cmd, CL_SIZE);
    zorro_num_autocon = saved.boards;
    memcpy(zorro_autocon, saved_boards, sizeof(zorro_autocon));
}

// A record list under construction, laid out as the loader lays it out.
struct record_list {
    alignas(4) u8 bytes[2048];
    u32 used = 0;

    void reset() { used = 0; }

    // Appends a zeroed record and returns a pointer to its data, just past the 4-byte header of
    // tag and size, both high byte first. Callers must stay within the buffer; the largest list
    // here, seventeen boards of 72 bytes plus a 4-byte end record, takes 1228.
    u8* add(u16 tag, u32 data_size) {
        // The stored size counts the header and the padding to a multiple of 4: 15 bytes of text
        // give 4 + 15 = 19, stored as 20. The next record therefore starts aligned.
        u32 size = (4 + data_size + 3) & ~3u;
        u8* r = bytes + used;
        memset(r, 0, size);
        r[0] = u8(tag >> 8), r[1] = u8(tag), r[2] = u8(size >> 8), r[3] = u8(size);
        used += size;
        return r + 4;
    }
    void words(u16 tag, u32 a, u32 b) {
        u8* d = add(tag, 8);
        put32(d, a);
        put32(d + 4, b);
    }
    void word(u16 tag, u32 a) { put32(add(tag, 4), a); }
    // A 16-bit value sits in the first two data bytes; the two after it stay zero as padding.
    void half(u16 tag, u16 a) {
        u8* d = add(tag, 4);
        d[0] = u8(a >> 8), d[1] = u8(a);
    }
    void text(u16 tag, const char* s) {
        // The terminator travels with the text, so n is one more than the string's length.
        u32 n = u32(strlen(s)) + 1;
        memcpy(add(tag, n), s, n);
    }
    // Address and size go in twice: in full at offsets 32 and 36, and as their upper 16 bits at 40
    // and 42. Address 0x00f80000 with size 0x10000 gives 0x00f8 and 0x0001 there.
    void board(u8 type, u16 manufacturer, u8 product, u32 addr, u32 size) {
        u8* d = add(BI_AMIGA_AUTOCON, 68);
        d[16] = type, d[17] = product;
        d[20] = u8(manufacturer >> 8), d[21] = u8(manufacturer);
        put32(d + 32, addr);
        put32(d + 36, size);
        d[40] = u8(addr >> 24), d[41] = u8(addr >> 16);
        d[42] = u8(size >> 24), d[43] = u8(size >> 16);
    }
    // Closes the list and returns its start, not its end. A record added afterwards would lie
    // behind the end record, so call reset before building another list.
    const bi_record* end() {
        add(BI_LAST, 0);
        return reinterpret_cast<const bi_record*>(bytes);
    }
    // Storing byte by byte fixes the order as high byte first and asks no alignment of p.
    static void put32(u8* p, u32 v) { p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v); }
};

// Too big for a kernel stack.
record_list l;
char long_text[301];

}  // namespace

KTEST(amiga_bootinfo, fifth_memory_chunk_is_dropped) {
    save();
    l.reset();
    for (u32 i = 0; i < 5; i++) l.words(BI_MEMCHUNK, 0x08000000 + i * 0x1000000, 0x100000 * (i + 1));
    parse_bootinfo(l.end());
    KT_EXPECT_EQ(memory_chunk_count, 4);
    KT_EXPECT_EQ(m68k_realnum_memory, 4);
    // The fourth chunk has i = 3: 0x08000000 + 3 * 0x1000000 = 0x0b000000, size 4 * 0x100000.
    // Finding it intact shows that the fifth did not overwrite the last slot.
    KT_EXPECT_EQ(memory[3].addr, 0x0b000000);
    KT_EXPECT_EQ(memory[3].size, 0x400000);
    restore();
}

KTEST(amiga_bootinfo, seventeenth_board_is_dropped_and_boards_keep_their_fields) {
    save();
    l.reset();
    for (u32 i = 0; i < 17; i++) l.board(0xc1, u16(0x0100 + i), u8(i), 0x00e90000 + i * 0x10000, 0x10000);
    parse_bootinfo(l.end());
    KT_EXPECT_EQ(zorro_num_autocon, 16);
    // The last board kept has i = 15: manufacturer 0x0100 + 15 = 0x010f and start 0x00e90000 +
    // 0xf0000 = 0x00f80000. The resource end is inclusive, hence 0x00f8ffff.
    const zorro_device& d = zorro_autocon[15];
    KT_EXPECT_EQ(d.rom.type, 0xc1);
    KT_EXPECT_EQ(d.rom.product, 15);
    KT_EXPECT_EQ(d.rom.manufacturer, 0x010f);
    KT_EXPECT_EQ(d.resource.start, 0x00f80000);
    KT_EXPECT_EQ(d.resource.end, 0x00f8ffff);
    KT_EXPECT_EQ(d.slotaddr, 0x00f8);
    KT_EXPECT_EQ(d.slotsize, 0x0001);
    restore();
}

KTEST(amiga_bootinfo, unknown_tags_are_skipped_and_parsing_goes_on) {
    save();
    l.reset();
    // The unknown records come first, so a walker that stopped at them or stepped by a wrong size
    // would miss the memory chunk below.
    l.word(0x1234, 0xdeadbeef);
    l.word(0x800a, 1);  // just past the Amiga tags
    l.word(BI_MACHTYPE, 7);
    l.words(BI_MEMCHUNK, 0x08000000, 0x1f80000);
    parse_bootinfo(l.end());
    KT_EXPECT_EQ(memory_chunk_count, 1);
    KT_EXPECT_EQ(memory[0].size, 0x1f80000);
    restore();
}

KTEST(amiga_bootinfo, command_line_keeps_255_characters) {
    save();
    char* text = long_text;
    for (int i = 0; i < 300; i++) text[i] = char('a' + i % 26);
    text[300] = 0;
    l.reset();
    l.text(BI_COMMAND_LINE, text);
    parse_bootinfo(l.end());
    // A length of exactly 255 also proves that the cut text was terminated.
    KT_EXPECT_EQ(strlen(cmd_line), 255);
    KT_EXPECT(!memcmp(cmd_line, text, 255));
    // A shorter line after the long one must end at its own terminator, with nothing of the
    // earlier text showing behind it.
    l.reset();
    l.text(BI_COMMAND_LINE, "root=/dev/ram0");
    parse_bootinfo(l.end());
    KT_EXPECT_STREQ(cmd_line, "root=/dev/ram0");
    restore();
}

KTEST(amiga_bootinfo, empty_list_changes_nothing) {
    save();
    // A known value set before parsing shows whether the empty list wrote to the model.
    amiga_model = 11;
    l.reset();
    parse_bootinfo(l.end());
    KT_EXPECT_EQ(memory_chunk_count, 0);
    KT_EXPECT_EQ(amiga_model, 11);
    restore();
}

KTEST(amiga_bootinfo, amiga_tags_fill_the_description) {
    save();
    l.reset();
    // One word fills two variables: 0x10b is expected to split into model 0x0b = 11 and bridge
    // value 0x100.
    l.word(BI_AMIGA_MODEL, 0x10b);
    l.word(BI_AMIGA_CHIP_SIZE, 0x200000);
    // The rate is carried in the top byte of the word: 0x3c is 60, and 0x32 in the next record is
    // 50.
    l.word(BI_AMIGA_VBLANK, 0x3c000000);
    l.word(BI_AMIGA_PSFREQ, 0x32000000);
    l.word(BI_AMIGA_ECLOCK, 715909);
    l.word(BI_AMIGA_CHIPSET, CS_ECS);
    l.word(BI_AMIGA_SERPER, 0xffffffff);
    l.half(BI_AMIGA_BOARD_SCSI, 1);
    l.words(BI_RAMDISK, 0x1800000, 0x200000);
    parse_bootinfo(l.end());
    KT_EXPECT_EQ(amiga_model, 11);
    KT_EXPECT_EQ(ruze_pci_bridge, 0x100);
    KT_EXPECT_EQ(amiga_chip_size, 0x200000);
    KT_EXPECT_EQ(amiga_frame_rate, 60);
    KT_EXPECT_EQ(amiga_power_frequency, 50);
    KT_EXPECT_EQ(amiga_eclock, 715909);
    KT_EXPECT_EQ(amiga_chipset, CS_ECS);
    KT_EXPECT_EQ(ruze_board_scsi, 1);
    KT_EXPECT_EQ(bootinfo_ramdisk_addr, 0x1800000);
    KT_EXPECT_EQ(bootinfo_ramdisk_size, 0x200000);

    l.reset();
    // No restore lies between the two lists, so the bridge value is still 0x100 here and the zero
    // must come from this record.
    l.half(BI_AMIGA_PCI_BRIDGE, 0);
    parse_bootinfo(l.end());
    KT_EXPECT_EQ(ruze_pci_bridge, 0);
    KT_EXPECT_EQ(amiga_parse_bootinfo(reinterpret_cast<const bi_record*>(l.bytes)), 0);
    restore();
}

// A size below the header would make the walker spin on one record for ever.
KTEST(amiga_bootinfo, record_of_size_zero_ends_the_list) {
    save();
    l.reset();
    l.words(BI_MEMCHUNK, 0x08000000, 0x1000000);
    // With no data the record is a bare header, so the returned pointer lies just behind the size
    // field and bad[-2] and bad[-1] are its two bytes. The builder has already advanced by 4, so
    // the next record is still well placed, and a walker that went on would count two chunks.
    u8* bad = l.add(0x1234, 0);
    bad[-2] = 0, bad[-1] = 0;
    l.words(BI_MEMCHUNK, 0x07000000, 0x1000000);
    parse_bootinfo(l.end());
    KT_EXPECT_EQ(memory_chunk_count, 1);
    restore();
}
