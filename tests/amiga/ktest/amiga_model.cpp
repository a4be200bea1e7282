// Model and chip-set identification, and the board routines that are pure arithmetic on
// the machine description: memory rounding, the clock's calendar, the keyboard slots and the
// command-line words the board takes for itself.
#include <amiga/amiga_hooks.h>
#include <amiga/amigahw.h>
#include <amiga/bootinfo.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <ruze/ruze.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/mm.h>
#include <tavek/mm_struct.h>
#include <tavek/string.h>

// Table-driven cases feed fixed inputs to the identification and arithmetic routines and compare
// the results exactly. Others replace live state, namely the clock hook, the debug device name and
// one page-directory entry, and put it back before they end. Two only read what the boot left
// behind, and the text of the hardware list holds for just one machine preset.
KTEST(amiga_model, model_bits) {
    struct {
        u32 model;
        const char* name;
        u32 bits;
    } cases[] = {
        {0, nullptr, 0},
        {1, "A500", A2000_CLK},
        {5, "A1200", A1200_IDE | PCMCIA | A2000_CLK},
        {8, "A3000", AMBER_FF | MAGIC_REKICK | A3000_SCSI | A3000_CLK | ZORRO3},
        {9, "A3000T", AMBER_FF | MAGIC_REKICK | A3000_SCSI | A3000_CLK | ZORRO3},
        {10, "A3000+", A3000_SCSI | A3000_CLK | ZORRO3},
        {11, "A4000", A4000_IDE | A3000_CLK | ZORRO3},
        {12, "A4000T", A4000_SCSI | A4000_IDE | A3000_CLK | ZORRO3},
        {14, "CD32", CD_ROM | A2000_CLK},
    };
    for (auto& c : cases) {
        KT_EXPECT_EQ(amiga_model_bits(c.model), c.bits);
        KT_EXPECT_STREQ(amiga_model_text(c.model), c.name);
    }
}

KTEST(amiga_model, denise_and_agnus_identification) {
    // The chip set is weighed before the id: under CS_AGA the id chooses between LISA and
    // DENISE_HR, whereas chip sets 0 and 4 give plain DENISE even with the id 0x00f8 that means
    // LISA under AGA.
    struct {
        u32 chipset;
        u16 deniseid;
        u32 bits;
    } denise[] = {
        {CS_OCS, 0xffff, 0}, {CS_ECS, 0xfffc, DENISE_HR}, {CS_AGA, 0x00f8, LISA},
        {CS_AGA, 0xfffc, DENISE_HR}, {0, 0x00f8, DENISE}, {4, 0x00f8, DENISE},
    };
    for (auto& c : denise) KT_EXPECT_EQ(amiga_denise_bits(c.chipset, c.deniseid), c.bits);

    // Bit 15 and the low byte of the register do not count: 0xa307 without them is 0x2300, a PAL
    // Alice. An id outside the known ones, such as 0x2400, yields no bits at all.
    struct {
        u16 vposr;
        u32 bits;
    } agnus[] = {
        {0x0000, AGNUS_PAL}, {0x1000, AGNUS_NTSC}, {0x2000, AGNUS_HR_PAL}, {0x2100, AGNUS_HR_PAL},
        {0x2200, ALICE_PAL}, {0xa307, ALICE_PAL}, {0x3000, AGNUS_HR_NTSC}, {0x3100, AGNUS_HR_NTSC},
        {0x3200, ALICE_NTSC}, {0x3300, ALICE_NTSC}, {0x2400, 0}, {0x7f00, 0},
    };
    for (auto& c : agnus) KT_EXPECT_EQ(amiga_agnus_bits(c.vposr), c.bits);
}

// What the boot made of the machine it runs on.
KTEST(amiga_model, description_after_boot) {
    KT_EXPECT_EQ(amiga_hw_present & AMIGA_COMMON_HW, AMIGA_COMMON_HW);
    KT_EXPECT(amiga_hw_present & ZORRO);
    KT_EXPECT(!(amiga_hw_present & 0x4));
    KT_EXPECT(amiga_eclock != 0);
    // Both clocks derive from the E clock: 709379 Hz gives a colour clock of 3546895 Hz and a
    // master clock of 28375160 Hz.
    KT_EXPECT_EQ(amiga_colorclock, 5 * amiga_eclock);
    KT_EXPECT_EQ(amiga_master_clock, 40 * amiga_eclock);
    KT_EXPECT(!strncmp(amiga_model_name, "Amiga ", 6));
    KT_EXPECT(ppc_md.board_setup == ruze_board_setup);
    KT_EXPECT(ppc_md.percpu_cpuinfo_lines == nullptr && ppc_md.late_setup == nullptr);
}

KTEST(amiga_model, memory_end_rounding) {
    // The routine rewrites its argument to the full size and returns the usable part. A reported
    // 0x2000000 stays as stored but yields 0x80000 less, 0x1f80000; a reported 0x1f00000 is stored
    // as 0x2000000 and is itself the usable size.
    struct {
        u32 reported, stored, used;
    } cases[] = {
        {0x2000000, 0x2000000, 0x1f80000},
        {0x1f80000, 0x2000000, 0x1f80000},
        {0x1f00000, 0x2000000, 0x1f00000},
        {0x3f80000, 0x4000000, 0x3f80000},
        {0x0f00000, 0x1000000, 0x0f00000},
    };
    for (auto& c : cases) {
        u32 size = c.reported;
        KT_EXPECT_EQ(ruze_memory_round(&size), c.used);
        KT_EXPECT_EQ(size, c.stored);
    }
}

namespace {
int fake_year;
// Stands in for the hardware clock with midnight on 1 January of a two-digit year, so that only
// the choice of century varies.
void fake_clock(int* year, int* mon, int* day, int* hour, int* min, int* sec) {
    *year = fake_year, *mon = 1, *day = 1, *hour = 0, *min = 0, *sec = 0;
}
}  // namespace

KTEST(amiga_model, clock_read_years) {
    KT_EXPECT_EQ(ruze_calendar_seconds(1970, 1, 1, 0, 0, 0), 0);
    // 2000 is a leap year although it ends a century, so 29 February must exist and 1 March must
    // follow a day later.
    KT_EXPECT_EQ(ruze_calendar_seconds(2000, 2, 29, 0, 0, 0), 951782400);
    KT_EXPECT_EQ(ruze_calendar_seconds(2000, 3, 1, 12, 30, 15), 951913815);
    auto hook = amiga_hook_clock_read;
    amiga_hook_clock_read = fake_clock;
    // Two-digit years turn over at 70: 69 is taken as 2069, 70 as 1970 and 5 as 2005. The first
    // result is above 2147483647, so the seconds have to stay unsigned.
    fake_year = 69;
    KT_EXPECT_EQ(ruze_clock_read(), 3124224000ul);  // 2069-01-01
    fake_year = 70;
    KT_EXPECT_EQ(ruze_clock_read(), 0);
    fake_year = 5;
    KT_EXPECT_EQ(ruze_clock_read(), 1104537600);  // 2005-01-01
    amiga_hook_clock_read = hook;
}

KTEST(amiga_model, keyboard_slots) {
    // 127 is the last slot accepted and maps to itself; 128 is already out of range.
    KT_EXPECT_EQ(ppc_md.keycode_get(127), 127);
    KT_EXPECT_EQ(ppc_md.keycode_get(128), -EINVAL);
    KT_EXPECT_EQ(ppc_md.keycode_set(1, 2), -EOPNOTSUPP);
    KT_EXPECT_EQ(ppc_md.unexpected_key_release(5), -128);
}

KTEST(amiga_model, debug_word_leaves_the_command_line) {
    char saved[sizeof(amiga_debug_device)];
    memcpy(saved, amiga_debug_device, sizeof(saved));
    // A matched word goes together with one neighbouring space, so no gap is left behind. The
    // device name keeps five characters, "serial" becoming "seria", and of two debug words the
    // later one wins.
    struct {
        const char* line;
        const char* left;
        const char* device;
    } cases[] = {
        {"debug=serial root=/dev/ram0", "root=/dev/ram0", "seria"},
        {"root=/dev/ram0 debug=ser", "root=/dev/ram0", "ser"},
        {"ro debug=mem init=/bin/sh", "ro init=/bin/sh", "mem"},
        {"debug=ser debug=mem", "", "mem"},
        {"debugx=ser", "debugx=ser", "keep"},
    };
    for (auto& c : cases) {
        // The scan edits the line in place, so it needs a writable copy rather than the literal.
        char line[64];
        strcpy(line, c.line);
        // A name set beforehand shows that "debugx=ser" is not mistaken for the debug word: it
        // must still read "keep".
        strcpy(amiga_debug_device, "keep");
        ruze_board_cmdline_scan(line);
        KT_EXPECT_STREQ(line, c.left);
        KT_EXPECT_STREQ(amiga_debug_device, c.device);
    }
    memcpy(amiga_debug_device, saved, sizeof(saved));
}

// A page table of its own in an unused corner of the kernel's map, so that the routine's
// walk has entries to change whatever the rest of the map holds.
KTEST(amiga_model, cachemode_switches_both_bits_per_page) {
    // Aligned to the 4 MB that one directory entry covers, so page 0 of the range is table[0]; the
    // entry's index is 0xd7c00000 >> 22 = 863.
    constexpr unsigned long base = 0xd7c00000;
    unsigned long* dir = &init_mm.page_dir[base >> 22];
    KT_EXPECT_EQ(*dir, 0);
    // An entry in use belongs to a live mapping and must not be replaced, so the case gives up
    // after recording the failure.
    if (*dir) return;
    unsigned long table_page = __get_free_pages(gfp_kernel, 0);
    KT_EXPECT(table_page != 0);
    if (!table_page) return;
    u32* table = reinterpret_cast<u32*>(table_page);
    memset(table, 0, PAGE_SIZE);
    // The case only reads the entries back and never accesses the physical addresses in them.
    table[0] = 0x00100000 | pte_kernel_data;
    table[1] = 0x00101000 | pte_kernel_data;
    table[2] = 0x00102000 | pte_kernel_data;
    *dir = table_page;

    // With 4096-byte pages the range ends at offset 100 + 4097 - 1 = 4196, inside page 1. The
    // routine must therefore widen a partial range to whole pages at both ends.
    kernel_set_cachemode(base + 100, PAGE_SIZE + 1, 1);  // touches pages 0 and 1
    KT_EXPECT_EQ(table[0], 0x00100000 | pte_kernel_data | 0x28);
    KT_EXPECT_EQ(table[1], 0x00101000 | pte_kernel_data | 0x28);
    KT_EXPECT_EQ(table[2], 0x00102000 | pte_kernel_data);
    // Mode 0 clears both bits of 0x28 in page 0 alone; page 1 has to keep its setting.
    kernel_set_cachemode(base, PAGE_SIZE, 0);
    KT_EXPECT_EQ(table[0], 0x00100000 | pte_kernel_data);
    KT_EXPECT_EQ(table[1], 0x00101000 | pte_kernel_data | 0x28);

    *dir = 0;
    // The directory entry is cleared before the page is freed, so no walk can reach a table that
    // is no longer owned here.
    free_pages(table_page, 0);
}

// The A4000 preset: 64 MB of board RAM and 16 MB on the main board, 2 MB of Chip RAM, PAL,
// three Zorro boards.
KTEST(amiga_model, proc_hardware_text_of_the_a4000) {
    static char buf[2048];
    int len = proc_hardware_list(buf);
    KT_EXPECT_EQ(len, int(strlen(buf)));
    // The whole text is compared, so order, tabs and spelling all matter. The 64 MB and 16 MB add
    // up to 80 * 1024 = 81920K.
    KT_EXPECT_STREQ(buf,
                    "Model:\t\tAmiga A4000\n"
                    "System Memory:\t81920K\n"
                    "Chip RAM:\t2048K\n"
                    "PS Freq:\t50Hz\n"
                    "EClock Freq:\t709379Hz\n"
                    "Graphics:\tAGA\n"
                    "Detected hardware:\n"
                    "\tAmiga Video\n"
                    "\tBlitter\n"
                    "\tAmiga Audio\n"
                    "\tFloppy Controller\n"
                    "\tIDE Interface (A4000 style)\n"
                    "\tKeyboard\n"
                    "\tMouse Port\n"
                    "\tSerial Port\n"
                    "\tParallel Port\n"
                    "\tHardware Clock (A3000 style)\n"
                    "\tChip RAM\n"
                    "\tPaula 8364\n"
                    "\tLisa 8375\n"
                    "\tPAL Alice 8374\n"
                    "\tZorro III AutoConfig: 3 Expansion Devices\n");
}
