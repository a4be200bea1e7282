// Printers on the two parallel ports: the built-in one on the CIA lines and the GVP
// IO-Extender's, driven through their registers with the strobe/busy/acknowledge handshake
// as a driver would, and the bytes found in the host's capture file in order.
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include "board/machine.h"
#include "host/options.h"

using namespace ruze;

namespace {

// Integer picoseconds in a microsecond, so the waits below add up without rounding.
constexpr Picoseconds us = ps_per_second / 1'000'000;

// Owns a machine built from a command line and the temporary file its printer writes to.
struct Rig {
    std::string path;
    std::unique_ptr<Machine> m;
    explicit Rig(std::vector<std::string> args) {
        // mkstemp writes the finished name into its argument, hence an array and not a string
        // literal. Just the name is needed, so the descriptor is closed again.
        char tmpl[] = "/tmp/ruze-print-XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
        // The file name is not known until now, so tests write @ where it belongs.
        for (std::string& a : args)
            if (a == "@") a = path;
        args.insert(args.begin(), {"-kernel", "k"});
        RunOptions o;
        // EXPECT and not ASSERT, because a fatal assertion returns, which gtest does not allow in
        // a constructor.
        EXPECT_EQ(parse_options(args, o), "");
        m = std::make_unique<Machine>(o.machine);
        EXPECT_EQ(m->attach_drives(), "");
    }
    ~Rig() {
        // The machine goes first, so the file is removed after its user is gone.
        m.reset();
        unlink(path.c_str());
    }
    // A failed ASSERT here leaves put alone; the calling test runs on.
    void put(uint32_t pa, uint8_t v) { ASSERT_TRUE(m->bus.write(pa, 1, v)); }
    uint8_t get(uint32_t pa) {
        uint64_t v = 0;
        EXPECT_TRUE(m->bus.read(pa, 1, v));
        return uint8_t(v);
    }
    void pass(Picoseconds t) {
        m->timeline.advance_to(m->timeline.now() + t);
        m->timeline.run_due();
    }
    // Reads the file while the machine still exists, so printed bytes must already have left any
    // buffer.
    std::string printed() {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
};

TEST(Parallel, BuiltInPortPrintsWithBusyAndAcknowledge) {
    Rig r({"-parallel", "@"});
    constexpr uint32_t cia_a_prb = 0xbfe101, cia_a_ddrb = 0xbfe301, cia_a_icr = 0xbfed01, cia_b_pra = 0xbfd000;
    r.put(cia_a_ddrb, 0xff);
    // Reading the CIA's interrupt register clears it, so an old /FLAG cannot pass for the first
    // acknowledge.
    r.get(cia_a_icr);
    EXPECT_EQ(r.get(cia_b_pra) & 0x07, 0x04) << "selected, paper in, not busy";
    const std::string text = "Tavek prints\r\n";
    for (char c : text) {
        int waits = 0;
        while ((r.get(cia_b_pra) & 0x01) && waits++ < 100) r.pass(5 * us);
        ASSERT_FALSE(r.get(cia_b_pra) & 0x01) << "printer never ready";
        // The write to port B is itself the strobe; no separate line is pulsed.
        r.put(cia_a_prb, uint8_t(c));
        EXPECT_TRUE(r.get(cia_b_pra) & 0x01) << "busy at once after the strobe";
        // The poll's own read takes the flag back, leaving it clear for the next byte. The limit
        // is 100 steps of 5 us.
        waits = 0;
        while (!(r.get(cia_a_icr) & 0x10) && waits++ < 100) r.pass(5 * us);
        EXPECT_LT(waits, 100) << "no acknowledge on /FLAG";
    }
    EXPECT_EQ(r.printed(), text);
    // A byte strobed while the printer is busy is lost, as on the wire.
    r.pass(100 * us);
    r.put(cia_a_prb, 'x');
    // No time passes between the two writes, so the printer is still busy with x.
    r.put(cia_a_prb, 'y');
    r.pass(100 * us);
    EXPECT_EQ(r.printed(), text + "x");
    EXPECT_EQ(r.m->printer()->lost(), 1u);
}

TEST(Parallel, GvpPortPrintsWithInterruptPerAcknowledge) {
    Rig r({"-gvp-parallel", "@"});
    uint32_t base = 0;
    for (const ZorroBoardConfig& z : r.m->config().zorro)
        if (z.kind == ZorroBoardConfig::Kind::gvp_parallel) base = z.address;
    ASSERT_NE(base, 0u);
    uint64_t word = 0;
    ASSERT_TRUE(r.m->bus.read(base + 0x8000, 2, word));
    EXPECT_EQ(word & 0xf8, 0x98u) << "the IO-Extender's sub-type";
    // The driver's set-up: UART interrupts off, board interrupt on, port interrupt enable.
    r.put(base + 0x160 + 3, 0);
    r.put(base + 0x160 + 9, 8);
    r.put(base + 0x041, 0x08);
    r.put(base + 0x365, 0x1c);
    // Escape and 0xff show that all eight bits pass unchanged.
    const std::string text = "GVP\x1b\xff\n";
    for (char c : text) {
        // 0x80 is set when the printer is not busy, the reverse of the CIA line, so a busy port
        // reads 0 there.
        ASSERT_EQ(r.get(base + 0x363) & 0xf8, 0xd8) << "no error, selected, not busy, no acknowledge";
        r.put(base + 0x361, uint8_t(c));
        // Bit 0 is the strobe, raised and dropped with the other control bits kept. The data must
        // be in place before it.
        r.put(base + 0x365, 0x1d);
        r.put(base + 0x365, 0x1c);
        EXPECT_EQ(r.get(base + 0x363) & 0x80, 0) << "busy";
        int waits = 0;
        while (!(r.m->paula().intreqr() & int_ports) && waits++ < 100) r.pass(5 * us);
        ASSERT_LT(waits, 100) << "no interrupt on acknowledge";
        // This read has to come before the status read, which takes the interrupt back.
        EXPECT_EQ(r.get(base + 0x041) & 0x02, 0x02) << "the board names the parallel port";
        EXPECT_EQ(r.get(base + 0x363) & 0x04, 0) << "status shows the interrupt";
        EXPECT_EQ(r.get(base + 0x041) & 0x02, 0) << "reading the status took it back";
        // Paula's bit is cleared after the board lets go of INT2; a held line would keep it set.
        r.m->paula().write_intreq(int_ports);
        EXPECT_FALSE(r.m->paula().intreqr() & int_ports) << "INT2 released";
        // Gives the printer time to finish, since the status check at the top of the loop does not
        // poll.
        r.pass(50 * us);
    }
    EXPECT_EQ(r.printed(), text);
    // With the board's enable off the acknowledge raises no interrupt.
    r.put(base + 0x041, 0);
    r.put(base + 0x361, 'z');
    r.put(base + 0x365, 0x1d);
    r.put(base + 0x365, 0x1c);
    r.pass(100 * us);
    EXPECT_FALSE(r.m->paula().intreqr() & int_ports);
    EXPECT_EQ(r.printed(), text + "z");
}

} // namespace
