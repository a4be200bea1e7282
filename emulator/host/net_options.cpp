// -net: an Ethernet port on a Zorro board, and the chip settings it carries.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include "host/options.h"
#include "zorro/ne2000_boards.h"
#include "zorro/lance_boards.h"

namespace ruze {

namespace {

// Wants exactly six two-digit groups, as in 02:52:55:5a:00:01. The length rules out one-digit
// groups, and the %c would raise the count to 7 if anything followed. mac is written only on
// success.
bool parse_mac(const std::string& text, std::array<uint8_t, 6>& mac) {
    unsigned b[6];
    char tail;
    if (text.size() != 17 ||
        sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++) mac[i] = uint8_t(b[i]);
    return true;
}

std::string parse_fault(const std::string& text, NetChipSettings& s) {
    NetFaults& f = s.faults;
    size_t at = text.find('@');
    uint64_t n = 0;
    if (text == "no-reset-ack") {
        s.no_reset_ack = true;
        return "";
    }
    // The npos test has to come first: npos + 1 wraps to 0, and the whole text would be read as
    // the number.
    if (at == std::string::npos || !number(text.substr(at + 1), n) || n == 0 || n > 1000000)
        return "fault= takes KIND@N with N from 1 (overrun, tx-hang, bad-next, bad-count) or no-reset-ack";
    std::string kind = text.substr(0, at);
    // Each kind has its own field, so several fault= items add up, and repeating a kind keeps its
    // last N. overrun@3 sets overrun_at to 3.
    if (kind == "overrun") f.overrun_at = unsigned(n);
    else if (kind == "tx-hang") f.tx_hang_at = unsigned(n);
    else if (kind == "bad-next") f.bad_next_at = unsigned(n);
    else if (kind == "bad-count") f.bad_count_at = unsigned(n);
    else if (kind == "miss") f.miss_at = unsigned(n);
    else if (kind == "merr") f.merr_at = unsigned(n);
    else if (kind == "rx-error") f.rx_error_at = unsigned(n);
    else if (kind == "long-count") f.long_count_at = unsigned(n);
    else if (kind == "short-count") f.short_count_at = unsigned(n);
    else if (kind == "runt-count") f.runt_count_at = unsigned(n);
    else return "fault '" + kind + "' (overrun, tx-hang, bad-next, bad-count; on a LANCE: miss, merr, rx-error, "
                "long-count, short-count, runt-count)";
    return "";
}

// A 64 KB Zorro II board with an Ethernet chip of its own.
template <typename Board>
std::string add_net_board(MachineConfig& m, ZorroBoardConfig::Kind kind, size_t& index,
                          uint16_t manufacturer = Board::manufacturer, uint8_t product = Board::product) {
    // Counts the boards of this kind already fitted. The count also gives the serial: 0x300 for
    // the first, 0x301 for the second.
    unsigned boards = 0;
    for (const ZorroBoardConfig& z : m.zorro) boards += z.kind == kind;
    if (boards >= 5 || m.zorro.size() >= 24) return "at most 5 boards of a kind and 24 Zorro boards";
    uint32_t at = free_io_slot(m);
    // Address 0 means that no slot was found.
    if (!at) return "no free 64 KB left in the Zorro II I/O space";
    ZorroBoardConfig z;
    z.kind = kind;
    z.rom.type = zorro_type_z2 | 0x01;   // 64 KB
    z.rom.manufacturer = manufacturer;
    z.rom.product = product;
    z.rom.serial = 0x300 + boards;
    z.address = at;
    z.size = Board::board_size;
    z.ethernet = true;
    // Taken before the push, so it is the position of the new board; the caller uses it to reach
    // the board again.
    index = m.zorro.size();
    m.zorro.push_back(z);
    return "";
}

// add_ide_board() hands back only an error text, so the board is looked up afterwards by kind. The
// ethernet flag marks its port as taken, and a second -net xsurf that finds it set is refused.
std::string fit_xsurf(MachineConfig& m, size_t& index) {
    if (std::string why = add_ide_board(m, ZorroIdeKind::xsurf); !why.empty()) return why;
    for (size_t i = 0; i < m.zorro.size(); i++) {
        ZorroBoardConfig& z = m.zorro[i];
        if (z.kind != ZorroBoardConfig::Kind::ide || z.ide != ZorroIdeKind::xsurf) continue;
        if (z.ethernet) return "the X-Surf has one Ethernet port";
        z.ethernet = true;
        index = i;
        return "";
    }
    return "no X-Surf";
}

} // namespace

// Reads KIND[,item...] in two stages: the items are first gathered into local settings, then the
// board is added and given them. A bad item therefore returns before the machine is changed. The
// port joins net_ports last, and its length there numbers the default MAC address and serial of
// the next port.
std::string parse_net_option(const std::string& value, RunOptions& o) {
    size_t comma = value.find(',');
    RunOptions::NetPort port;
    port.kind = value.substr(0, comma);
    NetChipSettings settings;
    PcmciaNetConfig card;
    uint32_t lance_id = A2065Board::ids[0];
    std::optional<uint32_t> serial;
    // A locally administered address of its own for each port.
    settings.mac = {0x02, 0x52, 0x55, 0x5a, 0x00, uint8_t(o.net_ports.size() + 1)};
    // `at` stands on the comma before the current item. A value with no comma is all kind, and the
    // loop does not run.
    for (size_t at = comma; at != std::string::npos;) {
        size_t next = value.find(',', at + 1);
        std::string item = value.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        at = next;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
        // A Linux interface name has 15 characters at most, plus its terminator. An empty value
        // matches no branch here and ends in the list of accepted items.
        if (key == "tap" && !val.empty() && val.size() < 16) port.tap = val;
        else if (key == "pcap" && !val.empty()) port.pcap = val;
        else if (key == "mac") {
            // The low bit of the first byte marks a group address, which a port cannot have as its
            // own: 01:00:00:00:00:01 is refused.
            if (!parse_mac(val, settings.mac) || (settings.mac[0] & 1))
                return "mac= takes a unicast address XX:XX:XX:XX:XX:XX";
        } else if (key == "fault") {
            if (std::string why = parse_fault(val, settings); !why.empty()) return why;
        } else if (key == "serial") {
            uint64_t n = 0;
            if (!number(val, n) || n > 0xffffffffu) return "serial= takes a 32-bit number";
            serial = uint32_t(n);
        } else if (key == "id") {
            uint64_t n = 0;
            if (!number(val, n) || std::find(std::begin(A2065Board::ids), std::end(A2065Board::ids), n) ==
                                       std::end(A2065Board::ids))
                return "id= takes an A2065's Zorro id: 0x02025a00, 0x02027000 or 0x041d0100";
            // Holds manufacturer and product in one number: 0x02025a00 is split below into
            // manufacturer 0x0202 and product 0x5a, and the low byte is dropped.
            lance_id = uint32_t(n);
        } else if (key == "part") {
            uint64_t n = 0;
            if (!number(val, n) || n > 0xffff) return "part= takes a 16-bit part number";
            settings.lance_part = uint16_t(n);
        } else if (key == "prom" && val == "ctron") {
            card.ctron = true;
        } else if (key == "cis") {
            using C = PcmciaNetConfig::Cis;
            if (val == "other") card.cis = C::other_function;
            else if (val == "base-past-end") card.cis = C::base_past_end;
            else if (val == "short-entry") card.cis = C::short_entry;
            else return "cis= takes other, base-past-end or short-entry";
        } else {
            return "'" + item + "' (tap=IFNAME of at most 15 characters, mac=, pcap=FILE, fault=KIND@N, and for "
                   "a PCMCIA card prom=ctron, cis=KIND)";
        }
    }
    const bool pcmcia = port.kind == "ne2000" || port.kind == "ne1000";
    // cis= cannot select Cis::network, so any other value here shows that the item was given.
    if (!pcmcia && (card.ctron || card.cis != PcmciaNetConfig::Cis::network))
        return "prom= and cis= are for a PCMCIA card (ne2000, ne1000)";
    std::string why;
    if (port.kind == "ariadne2") why = add_net_board<Ariadne2Board>(o.machine, ZorroBoardConfig::Kind::ariadne2, port.board);
    else if (port.kind == "hydra") {
        why = add_net_board<HydraBoard>(o.machine, ZorroBoardConfig::Kind::hydra, port.board);
        // The layout travels in settings, which reach the board only at the end, once it has been
        // accepted.
        settings.layout = HydraBoard::layout();
    } else if (port.kind == "a2065") {
        why = add_net_board<A2065Board>(o.machine, ZorroBoardConfig::Kind::a2065, port.board, uint16_t(lance_id >> 16),
                                        uint8_t(lance_id >> 8));
    } else if (port.kind == "ariadne") {
        // An Ariadne passes the LANCE check further down, so a foreign id has to be refused here.
        if (lance_id != A2065Board::ids[0]) return "id= is for an A2065";
        why = add_net_board<AriadneBoard>(o.machine, ZorroBoardConfig::Kind::ariadne, port.board);
    } else if (port.kind == "xsurf") why = fit_xsurf(o.machine, port.board);
    else if (pcmcia) {
        // The slot holds one card.
        if (o.machine.pcmcia_net) return "the PCMCIA slot holds one card";
        // A card has no entry in the Zorro list, so it carries its settings itself and this branch
        // returns early. The marker pcmcia_net_board takes the place of an index, and
        // check_net_ports() recognises the port by it.
        card.kind = port.kind == "ne1000" ? PcmciaNetConfig::Kind::ne1000 : PcmciaNetConfig::Kind::ne2000;
        card.net = settings;
        o.machine.pcmcia_net = card;
        port.board = pcmcia_net_board;
        o.net_ports.push_back(port);
        return "";
    } else return "board '" + port.kind + "' (ariadne2, xsurf, hydra, ne2000, ne1000, a2065, ariadne)";
    // Must come before port.board is used: after a failure it is not the index of a board.
    if (!why.empty()) return why;
    // Replaces the serial from add_net_board(). Without serial= the first port gets 0x00123401,
    // the second 0x00123402.
    if (port.kind == "a2065" || port.kind == "ariadne")
        o.machine.zorro[port.board].rom.serial = serial ? *serial : 0x00123400u + uint32_t(o.net_ports.size()) + 1;
    else if (serial || settings.lance_part != 0x0003 || lance_id != A2065Board::ids[0])
        return "serial=, id= and part= are for a LANCE board (a2065, ariadne)";
    o.machine.zorro[port.board].net = settings;
    o.net_ports.push_back(port);
    return "";
}

// Checks the ports against the machine as it finally stands, since other options can change it
// after a -net was read. Returns the first problem, or an empty string.
std::string check_net_ports(const RunOptions& o) {
    for (const RunOptions::NetPort& p : o.net_ports) {
        // Tested first because the marker is not an index into the Zorro boards.
        if (p.board == pcmcia_net_board) {
            if (!o.machine.gayle) return "-net " + p.kind + ": this machine has no PCMCIA slot (the a1200 has one)";
            if (!o.machine.pcmcia_cis.empty()) return "-net " + p.kind + ": the PCMCIA slot holds -pcmcia-card";
            continue;
        }
        // The index may lie past the end of a list that was emptied, or land on another board that
        // was put there later; the ethernet flag catches one without a port.
        if (p.board >= o.machine.zorro.size() || !o.machine.zorro[p.board].ethernet)
            return "-net " + p.kind + ": the board went with -no-zorro";
    }
    return "";
}

} // namespace ruze
