// The ruze command line: presets, processor names, option errors.
#include <gtest/gtest.h>
#include <set>
#include "host/options.h"

using namespace ruze;

namespace {
// Puts a kernel in front of the words under test, because parse_options refuses a command line
// without one. Returns what parse_options returns: an empty string on success, otherwise the error
// text.
std::string parse(std::vector<std::string> args, RunOptions& o) {
    args.insert(args.begin(), {"-kernel", "k"});
    return parse_options(args, o);
}
} // namespace

TEST(Options, PresetsAndOverrides) {
    RunOptions o;
    ASSERT_EQ(parse({}, o), "");
    EXPECT_EQ(o.machine.model, 11u);
    EXPECT_EQ(o.machine.pvr, 0x00090204u);
    EXPECT_EQ(o.serial, "stdio");
    ASSERT_EQ(parse({"-m", "32", "-machine", "a1200", "-ntsc", "-append", "root=/dev/ram0", "-serial", "file:/tmp/x"}, o), "");
    EXPECT_EQ(o.machine.model, 5u);
    EXPECT_EQ(o.machine.cia_access_eclocks, 2u);
    EXPECT_TRUE(o.machine.gayle);
    EXPECT_EQ(o.machine.ram_size, 32u << 20);   // the size given before the machine still holds
    // The NTSC E clock is a fifth of the 3579545 Hz colour clock: 715909 Hz.
    EXPECT_EQ(o.machine.eclock_hz, 715909u);
    EXPECT_EQ(o.machine.chips.agnus_id, 0x32);
    EXPECT_EQ(o.machine.power_hz, 60u);
    EXPECT_EQ(o.append, "root=/dev/ram0");
    ASSERT_EQ(parse({"-machine", "a3000", "-gdb", "tcp::1234", "-S", "-pvr", "0x70000102", "-rtc-base",
                     "2005-01-02T03:04:05", "-timeout-virtual", "2.5"}, o), "");
    // With no -ntsc on this command line the Agnus number lacks the 0x10 bit seen in 0x32 above,
    // although the same RunOptions is used again.
    EXPECT_EQ(o.machine.chips.agnus_id, 0x20);
    // The host part between the colons may be empty, as here, or given, as in the last parse of
    // this test.
    EXPECT_EQ(o.gdb_port, 1234);
    EXPECT_TRUE(o.wait_for_debugger);
    EXPECT_EQ(o.machine.pvr, 0x70000102u);
    ASSERT_TRUE(o.machine.clock_start);
    // The year is held without its century, so 2005 reads back as 5.
    EXPECT_EQ(o.machine.clock_start->year, 5);
    EXPECT_EQ(o.machine.clock_start->weekday, 0);   // a Sunday
    EXPECT_DOUBLE_EQ(o.virtual_timeout, 2.5);
    ASSERT_EQ(parse({"-watch-heartbeat", "fuzz: beat:12.5"}, o), "");   // the time follows the last colon
    EXPECT_EQ(o.heartbeat_text, "fuzz: beat");
    EXPECT_DOUBLE_EQ(o.heartbeat_seconds, 12.5);
    ASSERT_EQ(parse({"-rtc", "2026-12-27T06:00:00"}, o), "");
    ASSERT_TRUE(o.machine.clock_start);
    EXPECT_EQ(o.machine.clock_start->hour, 6);
    ASSERT_EQ(parse({"-rtc", "host"}, o), "");
    EXPECT_FALSE(o.machine.clock_start);   // back to the host's clock
    ASSERT_EQ(parse({"-gdb", "tcp:localhost:4321"}, o), "");
    EXPECT_EQ(o.gdb_port, 4321);
}

// Feeds the parser's own list of names back through -cpu. The set drops duplicates, so two names
// sharing a PVR would leave it smaller than the list.
TEST(Options, EveryProcessorNameIsDistinct) {
    std::set<uint32_t> pvrs;
    for (const CpuModelName& c : cpu_model_names()) {
        RunOptions o;
        ASSERT_EQ(parse({"-cpu", c.name}, o), "") << c.name;
        EXPECT_EQ(o.machine.pvr, c.pvr);
        pvrs.insert(c.pvr);
    }
    // The count is a literal, not the list's length, so a row lost from the list fails here too.
    // Adding a processor with a new PVR means raising it.
    EXPECT_EQ(pvrs.size(), 25u);   // one per row of the kernel's table
}

TEST(Options, ErrorsAreReported) {
    // Besides unknown words, the list holds options that end the line without their value, a PVR
    // of 33 bits, a time one second before the Unix epoch, a negative timeout, and heartbeats with
    // no time, no text, a zero time or one far too large.
    const std::vector<std::vector<std::string>> bad = {
        {"-bogus"}, {"-m", "33"}, {"-m", "lots"}, {"-cpu", "68040"}, {"-machine", "a500"}, {"-gdb", "1234"},
        {"-append"}, {"-pvr", "0x1ffffffff"}, {"-trace", "everything"}, {"-rtc-base", "1969-12-31T23:59:59"}, {"-rtc", "soon"},
        {"-timeout", "-1"}, {"-watch-heartbeat", "beat"}, {"-watch-heartbeat", ":5"}, {"-watch-heartbeat", "beat:0"},
        {"-watch-heartbeat", "beat:soon"}, {"-watch-heartbeat", "beat:1e300"}, {"-watch-heartbeat"},
    };
    for (const auto& args : bad) {
        // Fresh options for each line, so that nothing left by one case can decide the next.
        RunOptions o;
        EXPECT_NE(parse(args, o), "") << args[0];
    }
    RunOptions o;
    // Called without the helper, which would supply the kernel. The -m value is a good one, so the
    // missing kernel is the sole error.
    EXPECT_EQ(parse_options({"-m", "64"}, o), "no kernel given (-kernel FILE)");
    // The limit is the room between the two addresses: 0x40000000 - 0x08000000 = 0x38000000, or
    // 896 MB. 898 runs past the end, and 896 just fits.
    EXPECT_EQ(parse_options({"-kernel", "k", "-m", "898"}, o),
              "-m: board RAM at 0x08000000 holds at most 896 MB (it must end below the Zorro III space at 0x40000000)");
    EXPECT_EQ(parse_options({"-kernel", "k", "-m", "896"}, o), "");
    // Help is accepted without a kernel, so a caller has to look at the help flag before it relies
    // on a kernel name.
    EXPECT_EQ(parse_options({"--help"}, o), "");
    EXPECT_TRUE(o.help);
}

// A value in brackets is taken only when the next word is not an option; a flag takes none.
TEST(Options, OptionalValuesAndFlags) {
    RunOptions o;
    // The first -ioblix takes uarts=2; the second is followed by an option and falls back to its
    // default of 4. The first -a2232 likewise takes nothing, and the last one takes crystal=turbo.
    ASSERT_EQ(parse_options({"-kernel", "k", "-ioblix", "uarts=2", "-ioblix", "-a2232", "-stats", "-a2232", "crystal=turbo"}, o), "");
    std::vector<unsigned> uarts;
    unsigned a2232 = 0;
    for (const ZorroBoardConfig& z : o.machine.zorro) {
        if (z.kind == ZorroBoardConfig::Kind::ioblix) uarts.push_back(z.uarts);
        // The comparison adds 0 or 1, which counts the boards of this kind.
        a2232 += z.kind == ZorroBoardConfig::Kind::a2232;
    }
    // Boards stand in the list in command-line order, so the given 2 comes before the default 4.
    EXPECT_EQ(uarts, (std::vector<unsigned>{2, 4}));
    EXPECT_EQ(a2232, 2u);
    EXPECT_TRUE(o.stats);
    EXPECT_EQ(parse_options({"-kernel", "k", "-ioblix", "uarts=9"}, o), "-ioblix uarts= takes 0 to 4");
    // Unlike the bracketed values above, a required one that is missing is an error.
    EXPECT_EQ(parse_options({"-kernel", "k", "-stats", "-kernel"}, o), "option -kernel needs a value");
    // Two dashes are accepted for one, and the message names the option with one.
    EXPECT_EQ(parse_options({"-kernel", "k", "--timeout", "x"}, o), "bad -timeout 'x'");
    // Option and value run together in a single word are not split; the whole word is reported as
    // unknown.
    EXPECT_EQ(parse_options({"-kernel", "k", "-drive if=scsi", "id=1"}, o),
              "unknown option '-drive if=scsi' (ruze --help lists them)");
}

TEST(Options, TestInputsForTheKernelsRecordParser) {
    RunOptions o;
    ASSERT_EQ(parse({"-mem-chunk", "0x00c00000:0x80000", "-zorro-board", "0x2140:0x22:0x00400000:0x100000",
                     "-bootinfo", "0x1234:0a0b", "-bootinfo", "0x8007", "-bootinfo-empty", "-inject", "nmi@1.5"}, o), "");
    ASSERT_EQ(o.machine.extra_chunks.size(), 2u);    // the preset's Fast RAM and this one
    EXPECT_EQ(o.machine.extra_chunks[1].address, 0x00c00000u);
    // Boards from the command line go behind those of the preset, so the new one is last.
    const ZorroBoardConfig& z = o.machine.zorro.back();
    EXPECT_EQ(z.rom.manufacturer, 0x2140);
    // The top two bits, 0xc0, say Zorro II, and size code 5 in the low three bits is 1 MB.
    EXPECT_EQ(z.rom.type, 0xc5);                       // Zorro II, 1 MB
    ASSERT_EQ(o.extra_records.size(), 2u);
    EXPECT_EQ(o.extra_records[0].tag, 0x1234);
    EXPECT_EQ(o.extra_records[0].data, (std::vector<uint8_t>{0x0a, 0x0b}));
    // A tag with no colon gives a record with no data.
    EXPECT_TRUE(o.extra_records[1].data.empty());
    // The flag is kept next to the extra records and does not remove them from the options.
    EXPECT_TRUE(o.no_records);
    ASSERT_EQ(o.injections.size(), 1u);
    EXPECT_EQ(o.injections[0].fault, RunOptions::Fault::nmi);
    // One value lacks its size, the other has a field too many.
    for (const char* bad : {"0x00c00000", "1:2:3"}) EXPECT_NE(parse({"-mem-chunk", bad}, o), "") << bad;
    EXPECT_NE(parse({"-zorro-board", "1:2:0x00410000:0x20000"}, o), "");   // not aligned to its size
    EXPECT_NE(parse({"-zorro-board", "1:2:0x00df0000:0x10000"}, o), "");   // over the custom chips
    EXPECT_EQ(parse({"-zorro-board", "1:2:0x00e80000:0x10000"}, o), "");
    // Seventeen boards: the preset's left out, the rest in Zorro III space.
    std::vector<std::string> many = {"-no-zorro"};
    // The step equals the board size of 0x10000, so the boards lie end to end from 0x40000000 to
    // 0x4010ffff without overlapping.
    for (int i = 0; i < 17; i++) {
        char text[48];
        snprintf(text, sizeof text, "0x7777:%d:0x%08x:0x10000", i, 0x40000000 + i * 0x10000);
        many.insert(many.end(), {"-zorro-board", text});
    }
    ASSERT_EQ(parse(many, o), "");
    ASSERT_EQ(o.machine.zorro.size(), 17u);
    // 0x80 marks Zorro III, and size code 1 is 64 KB.
    EXPECT_EQ(o.machine.zorro[16].rom.type, 0x81);     // Zorro III, 64 KB
    EXPECT_NE(parse({"-bootinfo", "0:00"}, o), "");
    // Three hex digits do not make whole bytes.
    EXPECT_NE(parse({"-bootinfo", "5:abc"}, o), "");
    EXPECT_NE(parse({"-inject", "meteor@1"}, o), "");
}

TEST(Options, FloppyDrivesDisksEventsAndFaults) {
    RunOptions o;
    ASSERT_EQ(parse({"-fd0", "a.adf", "-floppy", "1:b.img,type=hd35,wp=on,layout=msdos", "-fd-type", "2:dd525",
                     "-fd-event", "2.5:1:insert=c:d.adf,wp=on", "-fd-event", "1:0:eject", "-fd-fault", "0:159:no-sync",
                     "-fd-fault", "0:3:no-sync-at-all"}, o),
              "");
    const auto& fd = o.machine.floppies;
    EXPECT_EQ(fd[0].medium.file, "a.adf");
    EXPECT_EQ(fd[0].kind, FloppyKind::dd35);
    // The drive has a kind even though none was given; this flag tells a default from a choice.
    EXPECT_FALSE(fd[0].kind_given);
    EXPECT_EQ(fd[1].medium.file, "b.img");
    EXPECT_EQ(fd[1].kind, FloppyKind::hd35);
    EXPECT_TRUE(fd[1].medium.write_protected);
    EXPECT_EQ(fd[1].medium.layout, FloppyLayout::msdos);
    // A type alone fits a drive without a disk, while drive 3, which no option mentions, stays
    // absent.
    EXPECT_EQ(fd[2].kind, FloppyKind::dd525);
    EXPECT_EQ(fd[3].kind, FloppyKind::none);
    ASSERT_EQ(o.floppy_events.size(), 2u);
    // Events keep command-line order and are not sorted by time: the one at 2.5 s comes before the
    // one at 1 s.
    EXPECT_EQ(o.floppy_events[0].at_seconds, 2.5);
    EXPECT_EQ(o.floppy_events[0].drive, 1u);
    // The name after insert= may hold a colon, so the fields are not split at every colon in the
    // word.
    EXPECT_EQ(o.floppy_events[0].medium.file, "c:d.adf");
    EXPECT_TRUE(o.floppy_events[0].medium.write_protected);
    EXPECT_TRUE(o.floppy_events[1].eject);
    ASSERT_EQ(fd[0].faults.size(), 2u);
    // Tracks run from 0 to 159, two sides of 80 cylinders; 160 is refused below.
    EXPECT_EQ(fd[0].faults[0].track, 159u);
    EXPECT_EQ(fd[0].faults[0].fault, TrackFault::no_sync);
    EXPECT_EQ(fd[0].faults[1].fault, TrackFault::no_sync_at_all);
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {"-floppy", "4:a.adf"}, {"-floppy", "0:"}, {"-floppy", "0:a,type=none"}, {"-floppy", "0:a,speed=2"},
             {"-fd-type", "0:ed35"}, {"-fd-event", "x:0:eject"}, {"-fd-event", "1:0:spin"}, {"-fd-event", "-1:0:eject"},
             {"-fd-fault", "0:160:no-sync"}, {"-fd-fault", "0:1:scratch"}, {"-fd-fault", "0:-1:no-sync"}}) {
        EXPECT_NE(parse(bad, o), "") << bad[0] << " " << bad[1];
    }
}

TEST(BoardOptions, KeyAtNamesAWordAddressAHitAndAKeycode) {
    RunOptions o;
    ASSERT_EQ(parse({"-key-at", "c005b4c0:512:0x20"}, o), "");
    ASSERT_TRUE(o.key_at.has_value());
    EXPECT_EQ(o.key_at->address, 0xc005b4c0u);
    EXPECT_EQ(o.key_at->hit, 512u);
    EXPECT_EQ(o.key_at->code, 0x20);
    // Several of these would pass a careless number parser. -3ffffffc wraps to c0000004, 1c005b4c0
    // cut to 32 bits is the good address c005b4c0, and a hit count of 4294967296 becomes 0. Blanks
    // and plus signs are what strtoul would skip. c005b4c2 is not a multiple of four.
    for (std::string bad : {"zz", "c005b4c2:1:0x20", "c005b4c0:0:0x20", "c005b4c0:1:0x78", "100000000:1:1",
                            "c005b4c0:1:1x", "c005b4c0:1", "-3ffffffc:1:1", "c005b4c0:-1:1", "c005b4c0:1:-1",
                            "c005b4c0:99999999999999999999:1", "c005b4c0:4294967296:1", "1c005b4c0:1:1",
                            "c005b4c0: 1:1", "c005b4c0:1:+1", ":1:1", "c005b4c0::1", "c005b4c0:1:"}) {
        RunOptions fresh;
        EXPECT_NE(parse({"-key-at", bad}, fresh), "") << bad;
        // A refused value must leave no half-filled breakpoint behind.
        EXPECT_FALSE(fresh.key_at.has_value()) << bad;
    }
    // The address may carry 0x or not, and the keycode may be decimal: 32 is the 0x20 used above.
    // The options already hold a breakpoint from the first parse, so a repeat counts only within
    // one command line.
    ASSERT_EQ(parse({"-key-at", "0xc005b4c4:1:32"}, o), "");
    EXPECT_EQ(o.key_at->address, 0xc005b4c4u);
    EXPECT_EQ(o.key_at->code, 32);
    // A second breakpoint would replace the first without a word.
    RunOptions twice;
    EXPECT_NE(parse({"-key-at", "c005b4c0:1:1", "-key-at", "c005b4c4:2:2"}, twice), "");
}
