// The ruze command line: presets, processor names, option errors.
#include <gtest/gtest.h>
#include <set>
#include "host/options.h"

using namespace ruze;

namespace {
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
    EXPECT_EQ(o.machine.eclock_hz, 715909u);
    EXPECT_EQ(o.machine.chips.agnus_id, 0x32);
    EXPECT_EQ(o.machine.power_hz, 60u);
    EXPECT_EQ(o.append, "root=/dev/ram0");
    ASSERT_EQ(parse({"-machine", "a3000", "-gdb", "tcp::1234", "-S", "-pvr", "0x70000102", "-rtc-base",
                     "2005-01-02T03:04:05", "-timeout-virtual", "2.5"}, o), "");
    EXPECT_EQ(o.machine.chips.agnus_id, 0x20);
    EXPECT_EQ(o.gdb_port, 1234);
    EXPECT_TRUE(o.wait_for_debugger);
    EXPECT_EQ(o.machine.pvr, 0x70000102u);
    ASSERT_TRUE(o.machine.clock_start);
    EXPECT_EQ(o.machine.clock_start->year, 5);
    EXPECT_EQ(o.machine.clock_start->weekday, 0);   // a Sunday
    EXPECT_DOUBLE_EQ(o.virtual_timeout, 2.5);
}

TEST(Options, EveryProcessorNameIsDistinct) {
    std::set<uint32_t> pvrs;
    for (const CpuModelName& c : cpu_model_names()) {
        RunOptions o;
        ASSERT_EQ(parse({"-cpu", c.name}, o), "") << c.name;
        EXPECT_EQ(o.machine.pvr, c.pvr);
        pvrs.insert(c.pvr);
    }
    EXPECT_EQ(pvrs.size(), 25u);   // one per row of the kernel's table
}

TEST(Options, ErrorsAreReported) {
    const std::vector<std::vector<std::string>> bad = {
        {"-bogus"}, {"-m", "33"}, {"-m", "lots"}, {"-cpu", "68040"}, {"-machine", "a500"}, {"-gdb", "1234"},
        {"-append"}, {"-pvr", "0x1ffffffff"}, {"-trace", "everything"}, {"-rtc-base", "1969-12-31T23:59:59"},
        {"-timeout", "-1"},
    };
    for (const auto& args : bad) {
        RunOptions o;
        EXPECT_NE(parse(args, o), "") << args[0];
    }
    RunOptions o;
    EXPECT_EQ(parse_options({"-m", "64"}, o), "no kernel given (-kernel FILE)");
    EXPECT_EQ(parse_options({"--help"}, o), "");
    EXPECT_TRUE(o.help);
}
