// The NE2000-type Ethernet chip on the Ariadne II and the X-Surf, driven through the board's
// register block as a driver drives it: the address PROM, the receive ring with padding, FCS
// and wrap-around, address filtering, overruns, transmit, the fault switches, the -net
// options and the pcap record of an unplugged port.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>
#include "host/net_port.h"
#include "host/options.h"
#include "zorro/ide_boards.h"
#include "zorro/ne2000_boards.h"
#include "board/gayle.h"

using namespace ruze;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t tx_page = 0x40, rx_start = 0x4c, rx_stop = 0x80;
enum Reg { CR, PSTART, PSTOP, BNRY, TPSR, TBCR0, TBCR1, ISR, RSAR0, RSAR1, RBCR0, RBCR1, RCR, TCR, DCR, IMR };

uint32_t reflected_crc(const uint8_t* p, size_t n, bool final_xor) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (crc & 1 ? 0xedb88320u : 0);
    }
    return final_xor ? ~crc : crc;
}

uint32_t bit_reverse(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; i++) r |= ((v >> i) & 1) << (31 - i);
    return r;
}

Bytes frame_to(const uint8_t* dest, size_t len, uint8_t fill = 0xa5) {
    Bytes f(len, fill);
    std::copy(dest, dest + 6, f.begin());
    for (int i = 0; i < 6; i++) f[6 + i] = uint8_t(0x10 + i);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

// A board at its block with a driver's view of the chip.
struct Nic {
    Device& dev;
    uint32_t block;
    Dp8390& chip;
    Bytes sent_frame;
    int sent = 0;
    Nic(Device& d, uint32_t b, Dp8390& c) : dev(d), block(b), chip(c) {
        chip.transmit = [this](const uint8_t* p, size_t n) {
            sent_frame.assign(p, p + n);
            ++sent;
        };
    }
    uint8_t in(unsigned r) { return uint8_t(dev.read(block + 2 * r, 1)); }
    void out(unsigned r, uint8_t v) { dev.write(block + 2 * r, 1, v); }
    void reset() { dev.write(block + 0x3e, 1, dev.read(block + 0x3e, 1)); }
    Bytes remote_read(uint16_t addr, uint16_t count, bool words = true) {
        out(CR, 0x22);
        out(RBCR0, uint8_t(count));
        out(RBCR1, uint8_t(count >> 8));
        out(RSAR0, uint8_t(addr));
        out(RSAR1, uint8_t(addr >> 8));
        out(CR, 0x0a);
        Bytes b;
        for (unsigned i = 0; i < count; i += words ? 2 : 1) {
            if (!words) {
                b.push_back(uint8_t(dev.read(block + 0x20, 1)));
                continue;
            }
            uint16_t w = uint16_t(dev.read(block + 0x20, 2));
            b.push_back(uint8_t(w >> 8));
            b.push_back(uint8_t(w));
        }
        return b;
    }
    void remote_write(uint8_t page, const Bytes& data) {
        uint16_t count = uint16_t((data.size() + 1) & ~1u);
        out(CR, 0x22);
        out(RBCR0, uint8_t(count));
        out(RBCR1, uint8_t(count >> 8));
        out(RSAR0, 0);
        out(RSAR1, page);
        out(CR, 0x12);
        for (size_t i = 0; i < count; i += 2)
            dev.write(block + 0x20, 2, uint32_t(data[i]) << 8 | (i + 1 < data.size() ? data[i + 1] : 0));
    }
    // The start-up a driver does: stopped, ring set, station address, started, RCR given.
    void start(uint8_t rcr = 0x04) {
        out(CR, 0x21);
        out(DCR, 0x49);
        out(RBCR0, 0);
        out(RBCR1, 0);
        out(RCR, 0x20);
        out(TCR, 0x02);
        out(TPSR, tx_page);
        out(PSTART, rx_start);
        out(BNRY, rx_stop - 1);
        out(PSTOP, rx_stop);
        out(ISR, 0xff);
        out(IMR, 0);
        out(CR, 0x61);
        for (int i = 0; i < 6; i++) out(1 + i, mac[i]);
        out(7, rx_start);
        out(CR, 0x21);
        out(ISR, 0xff);
        out(IMR, 0x3f);
        out(CR, 0x22);
        out(TCR, 0x00);
        out(RCR, rcr);
    }
    uint8_t curr() {
        out(CR, 0x62);
        uint8_t c = in(7);
        out(CR, 0x22);
        return c;
    }
    void set_mar(const uint8_t* m) {
        out(CR, 0x62);
        for (int i = 0; i < 8; i++) out(8 + i, m[i]);
        out(CR, 0x22);
    }
};

struct Ariadne {
    NetChipSettings settings{{mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}, {}};
    Ariadne2Board board;
    Nic nic;
    bool int2 = false;
    explicit Ariadne(NetFaults f = {})
        : board(AutoConfigRom{}, 0xe90000, with(f)), nic(board, 0x600, board.chip()) {
        board.int2 = [this](bool on) { int2 = on; };
    }
    NetChipSettings with(NetFaults f) {
        settings.faults = f;
        return settings;
    }
};

} // namespace

TEST(Ethernet, ResetAndAddressProm) {
    Ariadne a;
    a.nic.reset();
    EXPECT_TRUE(a.nic.in(ISR) & 0x80);
    a.nic.out(ISR, 0xff);
    EXPECT_EQ(a.nic.in(ISR), 0);
    // A stop written to a stopped chip does not enter the reset state again; one to a running
    // chip does.
    a.nic.out(CR, 0x21);
    EXPECT_EQ(a.nic.in(ISR), 0);
    a.nic.out(CR, 0x22);
    a.nic.out(CR, 0x21);
    EXPECT_EQ(a.nic.in(ISR), 0x80);
    a.nic.out(DCR, 0x48);
    Bytes prom = a.nic.remote_read(0, 32, false);
    ASSERT_EQ(prom.size(), 32u);
    for (int i = 0; i < 16; i++) EXPECT_EQ(prom[2 * i], prom[2 * i + 1]) << i;
    for (int i = 0; i < 6; i++) EXPECT_EQ(prom[2 * i], mac[i]);
    EXPECT_EQ(prom[28], 0x57);
    EXPECT_EQ(prom[31], 0x57);
    EXPECT_TRUE(a.nic.in(ISR) & 0x40);   // remote DMA complete
    // Nothing else of the board answers but the block.
    EXPECT_EQ(a.board.read(0x100, 1), 0xffu);
}

TEST(Ethernet, ShortFrameIsPaddedAndCarriesItsFcs) {
    Ariadne a;
    a.nic.start();
    EXPECT_FALSE(a.int2);
    Bytes f = frame_to(mac, 42);
    ASSERT_TRUE(a.board.chip().receive(f.data(), f.size()));
    EXPECT_TRUE(a.int2);
    EXPECT_EQ(a.nic.in(ISR) & 0x01, 0x01);
    EXPECT_EQ(a.nic.curr(), rx_start + 1);
    Bytes hdr = a.nic.remote_read(rx_start << 8, 4);
    EXPECT_EQ(hdr[0], 0x01);              // good, not multicast
    EXPECT_EQ(hdr[1], rx_start + 1);
    EXPECT_EQ(hdr[2] | hdr[3] << 8, 4 + 60 + 4);
    Bytes body = a.nic.remote_read((rx_start << 8) + 4, 64);
    Bytes padded = f;
    padded.resize(60, 0);
    EXPECT_TRUE(std::equal(padded.begin(), padded.end(), body.begin()));
    uint32_t fcs = body[60] | body[61] << 8 | body[62] << 16 | uint32_t(body[63]) << 24;
    EXPECT_EQ(fcs, reflected_crc(padded.data(), 60, true));
    // The interrupt goes with the status bit.
    a.nic.out(ISR, 0x01);
    EXPECT_FALSE(a.int2);
}

TEST(Ethernet, FrameWrapsAtTheRingEndAndRemoteReadFollows) {
    Ariadne a;
    a.nic.start();
    // Full-sized frames take 6 pages each: the ninth starts 4 pages before the stop page.
    Bytes big = frame_to(mac, 1514);
    for (int i = 0; i < 4; i++) ASSERT_TRUE(a.board.chip().receive(big.data(), big.size()));
    a.nic.out(BNRY, uint8_t(rx_start + 23));   // the host has read them
    for (int i = 0; i < 4; i++) ASSERT_TRUE(a.board.chip().receive(big.data(), big.size()));
    const uint8_t ninth = rx_start + 48;
    a.nic.out(BNRY, uint8_t(ninth - 1));
    for (size_t i = 14; i < big.size(); i++) big[i] = uint8_t(i);
    ASSERT_TRUE(a.board.chip().receive(big.data(), big.size()));
    Bytes hdr = a.nic.remote_read(uint16_t(ninth << 8), 4);
    const unsigned ring = rx_stop - rx_start;
    EXPECT_EQ(hdr[1], rx_start + (ninth - rx_start + 6) % ring);
    EXPECT_EQ(hdr[1], rx_start + 2);
    // One remote read of the whole frame crosses the stop page.
    Bytes body = a.nic.remote_read(uint16_t((ninth << 8) + 4), 1514);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), body.begin()));
}

TEST(Ethernet, AddressFilter) {
    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 9}, bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, group2[6] = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x42};
    uint32_t crc = Dp8390::multicast_crc(group);
    // The chip's CRC, shifted left, is the bit mirror of the reflected CRC before inversion.
    EXPECT_EQ(crc, bit_reverse(reflected_crc(group, 6, false)));
    uint8_t mar[8] = {};
    mar[crc >> 29] |= uint8_t(1u << ((crc >> 26) & 7));
    uint32_t crc2 = Dp8390::multicast_crc(group2);
    ASSERT_FALSE(mar[crc2 >> 29] & (1u << ((crc2 >> 26) & 7))) << "pick a second group outside the hash";
    struct Case { uint8_t rcr; const uint8_t* dest; bool taken; uint8_t status; };
    const Case cases[] = {
        {0x04, mac, true, 0x01},    {0x04, other, false, 0},   {0x04, bcast, true, 0x21},
        {0x04, group, false, 0},    {0x0c, group, true, 0x21}, {0x0c, group2, false, 0},
        {0x1c, other, true, 0x01},  {0x1c, group2, true, 0x21}, {0x20, mac, false, 0},
    };
    for (const Case& c : cases) {
        Ariadne a;
        a.nic.start(c.rcr);
        a.nic.set_mar(mar);
        Bytes f = frame_to(c.dest, 60);
        EXPECT_EQ(a.board.chip().receive(f.data(), f.size()), c.taken) << int(c.rcr) << " " << int(c.dest[0]);
        if (c.taken) EXPECT_EQ(a.nic.remote_read(rx_start << 8, 2)[0], c.status);
    }
    // A stopped chip takes nothing.
    Ariadne a;
    Bytes f = frame_to(mac, 60);
    EXPECT_FALSE(a.board.chip().receive(f.data(), f.size()));
}

TEST(Ethernet, FullRingOverrunsUntilTheHostClearsIt) {
    Ariadne a;
    a.nic.start();
    Bytes big = frame_to(mac, 1514);   // 6 pages each, 52 in the ring, one kept free
    int taken = 0;
    while (a.board.chip().receive(big.data(), big.size())) ++taken;
    EXPECT_EQ(taken, 8);
    EXPECT_TRUE(a.nic.in(ISR) & 0x10);
    // Space alone does not do: the overrun must be cleared first.
    a.nic.out(BNRY, uint8_t(a.nic.curr() - 1));
    EXPECT_FALSE(a.board.chip().receive(big.data(), big.size()));
    a.nic.out(ISR, 0x10);
    EXPECT_TRUE(a.board.chip().receive(big.data(), big.size()));
    // Frames longer than any wire carries never arrive.
    Bytes huge = frame_to(mac, Dp8390::max_wire_frame + 1);
    EXPECT_FALSE(a.board.chip().receive(huge.data(), huge.size()));
}

TEST(Ethernet, TransmitAndLoopback) {
    Ariadne a;
    a.nic.start();
    Bytes f = frame_to(mac, 42);
    a.nic.remote_write(tx_page, f);
    EXPECT_TRUE(a.nic.in(ISR) & 0x40);
    a.nic.out(TBCR0, 60);
    a.nic.out(TBCR1, 0);
    a.nic.out(TPSR, tx_page);
    a.nic.out(CR, 0x26);
    ASSERT_EQ(a.nic.sent, 1);
    EXPECT_EQ(a.nic.sent_frame.size(), 60u);
    EXPECT_TRUE(std::equal(f.begin(), f.end(), a.nic.sent_frame.begin()));
    EXPECT_EQ(a.nic.in(ISR) & 0x02, 0x02);
    EXPECT_EQ(a.nic.in(TPSR), 0x01);   // TSR: sent
    EXPECT_FALSE(a.nic.in(CR) & 0x04);
    a.nic.out(TCR, 0x02);
    a.nic.out(CR, 0x26);
    EXPECT_EQ(a.nic.sent, 1);          // internal loopback: nothing on the wire
    EXPECT_EQ(a.board.chip().counts().tx_loopback, 1u);
}

TEST(Ethernet, FaultSwitches) {
    {
        Ariadne a(NetFaults{.tx_hang_at = 1});
        a.nic.start();
        a.nic.out(TBCR0, 60);
        a.nic.out(CR, 0x26);
        EXPECT_EQ(a.nic.sent, 0);
        EXPECT_TRUE(a.nic.in(CR) & 0x04);
        EXPECT_FALSE(a.nic.in(ISR) & 0x02);
        a.nic.out(CR, 0x20);
        EXPECT_TRUE(a.nic.in(CR) & 0x04);   // still in progress
        a.nic.reset();
        a.nic.start();
        a.nic.out(TBCR0, 60);
        a.nic.out(CR, 0x26);
        EXPECT_EQ(a.nic.sent, 1);
    }
    {
        Ariadne a(NetFaults{.overrun_at = 2});
        a.nic.start();
        Bytes f = frame_to(mac, 60);
        EXPECT_TRUE(a.board.chip().receive(f.data(), f.size()));
        EXPECT_FALSE(a.board.chip().receive(f.data(), f.size()));
        EXPECT_TRUE(a.nic.in(ISR) & 0x10);
    }
    {
        Ariadne a(NetFaults{.bad_next_at = 1, .bad_count_at = 2});
        a.nic.start();
        Bytes f = frame_to(mac, 60);
        ASSERT_TRUE(a.board.chip().receive(f.data(), f.size()));
        ASSERT_TRUE(a.board.chip().receive(f.data(), f.size()));
        Bytes h1 = a.nic.remote_read(rx_start << 8, 4), h2 = a.nic.remote_read((rx_start + 1) << 8, 4);
        EXPECT_EQ(h1[1], 0x00);
        EXPECT_EQ(h2[1], rx_start + 2);
        EXPECT_EQ(h2[2] | h2[3] << 8, 16);
        EXPECT_EQ(a.nic.curr(), rx_start + 2);   // the chip itself is not misled
    }
}

TEST(Ethernet, XsurfCarriesIdeAndEthernetOnOneLine) {
    ZorroIdeBoard board(ZorroIdeKind::xsurf, AutoConfigRom{}, 0xe90000);
    board.fit_ethernet(NetChipSettings{{mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]}, {}});
    bool int2 = false;
    board.int2 = [&](bool on) { int2 = on; };
    Nic nic(board, ZorroIdeBoard::xsurf_ethernet, *board.ethernet());
    nic.start();
    Bytes f = frame_to(mac, 60);
    ASSERT_TRUE(board.ethernet()->receive(f.data(), f.size()));
    EXPECT_TRUE(int2);
    // The IDE interrupt status shows only the drives.
    EXPECT_EQ(board.read(0x7e, 1), 0x00u);
    nic.out(ISR, 0xff);
    EXPECT_FALSE(int2);
}

TEST(Ethernet, NetOptions) {
    auto parse = [](std::vector<std::string> args, RunOptions& o) {
        args.insert(args.begin(), {"-kernel", "k", "-no-zorro"});
        return parse_options(args, o);
    };
    {
        RunOptions o;
        ASSERT_EQ(parse({"-net", "ariadne2,mac=02:01:02:03:04:05,fault=overrun@3,fault=tx-hang@2", "-net", "xsurf",
                         "-ide-board", "xsurf"}, o), "");
        ASSERT_EQ(o.machine.zorro.size(), 2u);
        EXPECT_EQ(o.machine.zorro[0].kind, ZorroBoardConfig::Kind::ariadne2);
        EXPECT_EQ(o.machine.zorro[0].rom.manufacturer, 0x0877);
        EXPECT_EQ(o.machine.zorro[0].rom.product, 0xca);
        EXPECT_EQ(o.machine.zorro[0].net.mac[5], 0x05);
        EXPECT_EQ(o.machine.zorro[0].net.faults.overrun_at, 3u);
        EXPECT_EQ(o.machine.zorro[0].net.faults.tx_hang_at, 2u);
        EXPECT_TRUE(o.machine.zorro[1].ethernet);
        EXPECT_EQ(o.machine.zorro[1].ide, ZorroIdeKind::xsurf);
        ASSERT_EQ(o.net_ports.size(), 2u);
        EXPECT_EQ(o.net_ports[1].board, 1u);
        EXPECT_NE(o.machine.zorro[0].net.mac, o.machine.zorro[1].net.mac);
    }
    struct Bad { std::vector<std::string> args; const char* error; };
    const Bad bad[] = {
        {{"-net", "lance"}, "-net: board 'lance' (ariadne2, xsurf, hydra, ne2000, ne1000, a2065, ariadne)"},
        {{"-net", "ne2000"}, "-net ne2000: this machine has no PCMCIA slot (the a1200 has one)"},
        {{"-machine", "a1200", "-pcmcia-card", "-net", "ne1000"}, "-net ne1000: the PCMCIA slot holds -pcmcia-card"},
        {{"-machine", "a1200", "-net", "ne2000", "-net", "ne1000"}, "-net: the PCMCIA slot holds one card"},
        {{"-net", "hydra,cis=other"}, "-net: prom= and cis= are for a PCMCIA card (ne2000, ne1000)"},
        {{"-machine", "a1200", "-net", "ne2000,cis=broken"}, "-net: cis= takes other, base-past-end or short-entry"},
        {{"-net", "xsurf", "-net", "xsurf"}, "-net: the X-Surf has one Ethernet port"},
        {{"-net", "ariadne2,mac=01:00:00:00:00:01"}, "-net: mac= takes a unicast address XX:XX:XX:XX:XX:XX"},
        {{"-net", "ariadne2,mac=02:00:00:00:00"}, "-net: mac= takes a unicast address XX:XX:XX:XX:XX:XX"},
        {{"-net", "ariadne2,fault=overrun@0"}, "-net: fault= takes KIND@N with N from 1 (overrun, tx-hang, bad-next, bad-count) or no-reset-ack"},
        {{"-net", "ariadne2,fault=melt@1"}, "-net: fault 'melt' (overrun, tx-hang, bad-next, bad-count; on a LANCE: miss, merr, rx-error, long-count, "
                                          "short-count, runt-count)"},
        {{"-net", "ariadne2,tap=aaaaaaaaaaaaaaaa"}, "-net: 'tap=aaaaaaaaaaaaaaaa' (tap=IFNAME of at most 15 characters, mac=, pcap=FILE, fault=KIND@N, and for a "
         "PCMCIA card prom=ctron, cis=KIND)"},
        {{"-net", "ariadne2", "-no-zorro"}, "-net ariadne2: the board went with -no-zorro"},
        {{"-pace", "sometimes"}, "-pace takes on or off"},
    };
    for (const Bad& b : bad) {
        RunOptions o;
        EXPECT_EQ(parse(b.args, o), b.error);
    }
}

TEST(Ethernet, HydraSharesItsMemoryAndSwapsItsRingHeaders) {
    NetChipSettings settings;
    settings.mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    settings.layout = HydraBoard::layout();
    HydraBoard board(AutoConfigRom{}, 0xe90000, settings);
    for (int i = 0; i < 6; i++) EXPECT_EQ(board.read(0xffc0 + 2 * i, 1), settings.mac[i]);
    auto out = [&](unsigned r, uint8_t v) { board.write(0xffe1 + 2 * r, 1, v); };
    // Register N answers on the odd byte: the low half of a word at 0xffe0 + 2N.
    out(CR, 0x21);
    out(PSTART, 0x0c);
    out(PSTOP, 0x40);
    out(BNRY, 0x3d);
    out(CR, 0x61);
    board.write(0xffe0 + 2 * 7, 2, 0x003e);   // CURR, two pages before the ring's end
    for (int i = 0; i < 6; i++) out(1 + i, settings.mac[i]);
    out(CR, 0x22);
    out(RCR, 0x04);
    EXPECT_EQ(board.read(0xffe0 + 2 * BNRY, 2), 0xff3du);
    // A 1000-byte frame from the third-last page wraps to the ring's start; the host reads
    // the header as two words it swaps: status, next, then the count in host order.
    Bytes f = frame_to(settings.mac.data(), 1000);
    ASSERT_TRUE(board.chip().receive(f.data(), f.size()));
    auto swapped = [&](uint32_t at) { uint16_t w = uint16_t(board.read(at, 2)); return uint16_t(w << 8 | w >> 8); };
    uint16_t w0 = swapped(0x3e00), w1 = swapped(0x3e02);
    EXPECT_EQ(w0 >> 8, 0x01);                          // status: received whole
    EXPECT_EQ(w0 & 0xff, 0x0c + 2);                     // next: 4 pages on, past the wrap
    EXPECT_EQ(w1, 1000 + 4 + 4);                        // with the FCS and the header
    for (size_t i = 0; i < 0x200 - 4; i++) ASSERT_EQ(board.read(0x3e04 + i, 1), f[i]) << i;
    for (size_t i = 0x200 - 4; i < f.size(); i++) ASSERT_EQ(board.read(0x0c00 + i - (0x200 - 4), 1), f[i]) << i;
    // The host writes a frame straight into the transmit pages.
    board.write(0x0000, 2, 0xabcd);
    EXPECT_EQ(board.chip().host_read(0x0001), 0xcd);
    EXPECT_EQ(board.read(0x4000, 1), 0xffu);            // nothing past the 16 KB
}

TEST(Ethernet, PcmciaCardAnswersOnlyOnceConfigured) {
    PcmciaNetConfig config;
    config.net.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
    Gayle gayle({}, &config);
    Gayle::CardSpace& space = gayle.card_space();
    EXPECT_EQ(gayle.read_byte(0) & Gayle::status_card_present, Gayle::status_card_present);
    // The CIS on even bytes: FUNCID 6 (network) after the device tuple.
    EXPECT_EQ(space.read(2 * 5, 1), 0x21u);
    EXPECT_EQ(space.read(2 * 7, 1), 0x06u);
    const uint32_t isr = 0x20000 + 0x300 + 7;
    EXPECT_EQ(space.read(isr, 1), 0xffu);               // not configured: the ports float
    space.write(0x3f8, 1, 0x01);
    EXPECT_EQ(space.read(isr, 1), 0x80u);               // the chip's reset state
    // The data port gives two chip bytes per word: the doubled PROM.
    const uint32_t base = 0x20000 + 0x300;
    space.write(base + RBCR0, 1, 4);
    space.write(base + RSAR0, 1, 0);
    space.write(base + RSAR1, 1, 0);
    space.write(base + CR, 1, 0x0a);
    EXPECT_EQ(space.read(base + 0x10, 2), 0x0202u);
    EXPECT_EQ(space.read(base + 0x10, 2), 0x0000u);
    // The card's interrupt reaches INT2 through the enable and request bits.
    bool int2 = false;
    gayle.on_int2 = [&](bool on) { int2 = on; };
    gayle.write_byte(0x2000, Gayle::irq_card);
    space.write(base + IMR, 1, 0x40);
    EXPECT_TRUE(int2);
    gayle.write_byte(0x1000, 0xf8);                     // the request is held while the line is
    EXPECT_TRUE(int2);
    space.write(base + IMR, 1, 0x00);
    gayle.write_byte(0x1000, 0xf8);
    EXPECT_FALSE(int2);
    EXPECT_EQ(gayle.read_byte(0x1000) & Gayle::irq_card, 0);
    // The slot's reset forgets the configuration.
    space.write(0x40000, 1, 0);
    (void)space.read(0x40000, 1);
    EXPECT_EQ(space.read(isr, 1), 0xffu);
}

TEST(Ethernet, UnpluggedPortRecordsAndCountsWhatIsSent) {
    Timeline timeline;
    Ariadne a;
    char path[] = "/tmp/ruze-pcap-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    RunOptions::NetPort o;
    o.pcap = path;
    std::string error;
    auto port = NetPort::open(o, a.board.chip(), timeline, error);
    ASSERT_TRUE(port) << error;
    EXPECT_EQ(port->descriptor(), -1);
    a.nic.start();
    a.nic.remote_write(tx_page, frame_to(mac, 60));
    a.nic.out(TBCR0, 60);
    a.nic.out(CR, 0x26);
    EXPECT_EQ(port->counts().unplugged, 1u);
    EXPECT_EQ(timeline.next_due(), ~Picoseconds(0));   // no cable, nothing to poll
    port.reset();
    FILE* f = fopen(path, "rb");
    ASSERT_TRUE(f);
    uint8_t buf[200];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    unlink(path);
    ASSERT_EQ(n, 24u + 16u + 60u);
    EXPECT_EQ(buf[0] | buf[1] << 8 | buf[2] << 16 | uint32_t(buf[3]) << 24, 0xa1b2c3d4u);
    EXPECT_EQ(buf[20], 1);   // Ethernet
    EXPECT_EQ(buf[24 + 8], 60);
    EXPECT_EQ(buf[24 + 16 + 5], mac[5]);
}
