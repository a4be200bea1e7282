// The SCSI options: -scsi-board NAME and -drive if=scsi,...
#include "host/options.h"
#include "scsi/test_host.h"

namespace ruze {

namespace {

// `out` may be used only after a true result: the number has then been parsed and is no greater
// than the limit, so callers can narrow it without loss.
bool count(const std::string& text, uint64_t& out, uint64_t limit) { return number(text, out) && out <= limit; }

// Plain ASCII from space to '~'. Bytes of 0x80 and above are refused whether char is signed (they
// are negative) or not (they exceed 0x7e). Empty text passes.
bool printable(const std::string& text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// fault=NAME or fault=NAME:N; empty on success.
std::string parse_fault(const std::string& val, ScsiDriveConfig& d) {
    // "parity:4" splits into the name "parity" and the argument "4"; without a colon the whole
    // text is the name. An empty argument, as in "parity:", counts as none.
    size_t colon = val.find(':');
    std::string name = val.substr(0, colon), arg = colon == std::string::npos ? "" : val.substr(colon + 1);
    uint64_t n = 0;
    // The 32-bit limit makes the casts to unsigned and uint32_t below exact.
    bool has_n = !arg.empty() && count(arg, n, 0xffffffffu);
    if (!arg.empty() && !has_n) return "fault=" + name + ": takes a number";
    ScsiTargetConfig& t = d.target;
    ScsiUnitConfig& u = d.unit;
    // For counts with a lowest sensible value: a missing number fails just as a small one does.
    auto need = [&](uint64_t low) { return has_n && n >= low; };
    if (name == "reject-sdtr") t.reject_sdtr = true;
    else if (name == "reject-wdtr") t.reject_wdtr = true;
    else if (name == "disconnect") t.disconnect = true;
    else if (name == "cdb-byte-phases") t.cdb_byte_phases = true;
    else if (name == "stray-reselect") t.stray_reselect = true;
    else if (name == "reselect-after-reset") t.reselect_after_reset = true;
    else if (name == "reselect-bad-lun") t.reselect_bad_lun = true;
    else if (name == "reselect-leave-tag") t.reselect_leave_tag = true;
    else if (name == "greedy-sdtr") t.greedy_sdtr = true;
    else if (name == "sdtr-leave-msgout") t.sdtr_leave_msgout = true;
    else if (name == "bad-ending") t.bad_ending = true;
    else if (name == "long-extended") t.long_extended = true;
    else if (name == "hold-bus") t.hold_bus = true;
    else if (name == "scsi1") u.scsi1 = true;
    else if (name == "odd-message" || name == "sdtr-from-target" || name == "sdtr-offset") {
        // These values are stored in one byte, hence the upper bound; 0 is refused as well.
        if (!has_n || n == 0 || n > 0xff) return "fault=" + name + ":N takes N 1-255";
        (name == "odd-message" ? t.odd_message : name == "sdtr-offset" ? t.sdtr_offset : t.sdtr_period) = uint8_t(n);
    }
    else if (name == "data-flips") {
        if (!need(1)) return "fault=data-flips:N takes N >= 1";
        t.data_flips = unsigned(n);
    }
    else if (name == "parity") {
        if (!need(1)) return "fault=parity:N takes N >= 1 (every Nth DATA IN phase)";
        t.parity_every = unsigned(n);
    } else if (name == "medium-error") {
        // Block 0 is a valid place for a fault, so here, as with hang, stall and vanish, it is the
        // presence of a number that is tested and not its size.
        if (!has_n) return "fault=medium-error:BLOCK takes a block number";
        u.medium_error_block = n;
    } else if (name == "hang") {
        if (!has_n) return "fault=hang:BLOCK takes a block number";
        u.hang_block = n;
    } else if (name == "stall") {
        if (!has_n) return "fault=stall:BLOCK takes a block number";
        u.stall_block = n;
    } else if (name == "vanish") {
        if (!has_n) return "fault=vanish:BLOCK takes a block number";
        u.vanish_block = n;
    } else if (name == "busy" || name == "queue-full") {
        if (!need(1)) return "fault=" + name + ":N takes N >= 1 (every Nth READ or WRITE)";
        (name == "busy" ? u.busy_every : u.queue_full_every) = unsigned(n);
    } else if (name == "queue-full-first") {
        if (!need(1)) return "fault=queue-full-first:N takes N >= 1 (the first N READs or WRITEs)";
        u.queue_full_first = unsigned(n);
    } else if (name == "reservation-conflict") u.reservation_conflict = true;
    else if (name == "inquiry-attention") {
        if (!has_n || n == 0 || n > 0xff) return "fault=inquiry-attention:ASC takes an additional sense code 1-255 (0x28, 0x29)";
        u.inquiry_attention = uint8_t(n);
    } else if (name == "power-on-attention") u.power_on_attention = true;
    else if (name == "no-10-byte") u.no_ten_byte = true;
    else if (name == "short-inquiry") u.short_inquiry = true;
    else if (name == "capacity") {
        if (!has_n) return "fault=capacity:BLOCKS takes a block count";
        u.capacity_blocks = uint32_t(n);
    } else if (name == "block-size") {
        if (!has_n) return "fault=block-size:BYTES takes a size";
        u.block_size = uint32_t(n);
    } else if (name == "long-sense") u.long_sense = true;
    else if (name == "sense-check") u.sense_check = true;
    else if (name == "no-caps-page") d.cd.no_caps_page = true;
    else if (name == "no-play-ti") d.cd.no_play_ti = true;
    else if (name == "no-read-cd") d.cd.no_read_cd = true;
    else if (name == "short-toc") d.cd.short_toc = true;
    else if (name == "long-subchannel") d.cd.long_subchannel = true;
    else if (name == "attention-loop") d.cd.check_condition_loop = true;
    else return "fault= of a SCSI unit takes reject-sdtr, reject-wdtr, disconnect, cdb-byte-phases, parity:N, "
                "medium-error:BLOCK, hang:BLOCK, stall:BLOCK, vanish:BLOCK, busy:N, queue-full:N, queue-full-first:N, reservation-conflict, inquiry-attention:ASC, "
                "power-on-attention, no-10-byte, short-inquiry, capacity:BLOCKS, block-size:BYTES, long-sense, sense-check, "
                "odd-message:BYTE, sdtr-from-target:PERIOD, sdtr-offset:OFFSET, stray-reselect, reselect-after-reset, reselect-bad-lun, reselect-leave-tag, greedy-sdtr, sdtr-leave-msgout, bad-ending, long-extended, data-flips:N, hold-bus, scsi1, and for a CD-ROM no-caps-page, no-play-ti, no-read-cd, short-toc, long-subchannel or attention-loop";
    // One call sets one fault. Nothing is cleared, so several fault= keys in one specification add
    // up.
    return "";
}

} // namespace

// Tells whether a drive specification is for SCSI, wherever the key stands. Whole items are
// compared: "id=3,if=scsi" is split at 4, and the item from 5 on matches, while "file=if=scsi"
// does not.
bool scsi_drive_spec(const std::string& spec) {
    for (size_t at = 0; at <= spec.size();) {
        size_t comma = spec.find(',', at);
        std::string item = spec.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (item == "if=scsi") return true;
        // After the last item `at` goes one past the size, which ends the loop; the size itself is
        // still a valid start, for the empty item after a trailing comma.
        at = comma == std::string::npos ? spec.size() + 1 : comma + 1;
    }
    return false;
}

// Fills `d` key by key and returns the first complaint, or the empty text. Keys before a bad one
// have then already been applied, so `d` must not be used after an error. What depends on other
// drives or boards is left to `check_scsi_drives`.
std::string parse_scsi_drive(const std::string& spec, ScsiDriveConfig& d) {
    bool have_id = false;
    for (size_t at = 0; at <= spec.size();) {
        size_t comma = spec.find(',', at);
        std::string item = spec.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? spec.size() + 1 : comma + 1;
        // Split at the first '=', so a value may hold more of them: "file=a=b.img" names the file
        // "a=b.img". A comma cannot be part of a value, as it ends the item.
        size_t eq = item.find('=');
        if (eq == std::string::npos) return "'" + item + "' is not KEY=VALUE";
        std::string key = item.substr(0, eq), val = item.substr(eq + 1);
        uint64_t n;
        bool b;
        if (key == "if") {
            continue;
        } else if (key == "id") {
            if (!count(val, n, scsi_test_host::bus_ids - 1)) return "id= takes a SCSI id 0 to 15";
            d.id = unsigned(n);
            // A flag is needed because id 0 is valid and could not be told from a missing key.
            have_id = true;
        } else if (key == "lun") {
            if (!count(val, n, 7)) return "lun= takes 0 to 7";
            d.lun = unsigned(n);
        } else if (key == "bus") {
            if (!count(val, n, 7)) return "bus= takes a SCSI board number 0 to 7";
            d.bus = unsigned(n);
        } else if (key == "file") {
            if (val.empty()) return "file= needs a name";
            d.file = val;
        } else if (key == "media") {
            // A worm sets both `cdrom` and `write_once`, so the later test for a file treats it
            // like a CD-ROM.
            if (val == "disk") d.cdrom = false;
            else if (val == "cdrom") d.cdrom = true;
            else if (val == "worm") d.cdrom = d.unit.write_once = true;
            else return "media= of a SCSI unit takes disk, cdrom or worm";
        } else if (key == "sessions") {
            if (std::string why = cd_parse_sessions(val, d.sessions); !why.empty()) return why;
        } else if (key == "readonly" || key == "removable") {
            if (!on_off(val, b)) return key + "= takes on or off";
            (key == "readonly" ? d.read_only : d.unit.removable) = b;
        } else if (key == "vendor" || key == "model" || key == "rev") {
            // The widths of the vendor, product and revision fields in SCSI INQUIRY data.
            size_t limit = key == "vendor" ? 8 : key == "model" ? 16 : 4;
            if (val.size() > limit) return key + "= takes at most " + std::to_string(limit) + " characters";
            if (!printable(val)) return key + "= takes printable characters";
            (key == "vendor" ? d.unit.vendor : key == "model" ? d.unit.model : d.unit.revision) = val;
        } else if (key == "caps") {
            // A list joined by '+' or '|': sync, wide, tags; none for an asynchronous narrow target.
            d.target.sync = d.target.wide = d.target.tags = false;
            for (size_t p = 0; p <= val.size();) {
                size_t sep = val.find_first_of("+|", p);
                std::string c = val.substr(p, sep == std::string::npos ? std::string::npos : sep - p);
                p = sep == std::string::npos ? val.size() + 1 : sep + 1;
                // "none" sets nothing. An empty item, from "caps=" or "caps=sync+", matches no
                // word and is an error.
                if (c == "sync") d.target.sync = true;
                else if (c == "wide") d.target.wide = true;
                else if (c == "tags") d.target.tags = true;
                else if (c != "none") return "caps= takes sync, wide, tags (joined by +) or none";
            }
        } else if (key == "fault") {
            if (std::string why = parse_fault(val, d); !why.empty()) return why;
        } else {
            return "unknown key '" + key + "' of a SCSI unit";
        }
    }
    // Required keys are checked after the loop, so the keys can come in any order.
    if (!have_id) return "id= is required";
    if (d.file.empty() && !d.cdrom) return "file= is required for a disk";
    return "";
}

namespace {

// Decides which expansion boards take a bus number. A new kind of SCSI board has to be added here,
// or drives cannot be attached to it by number and later buses shift.
bool scsi_board(const ZorroBoardConfig& z) {
    return z.kind == ZorroBoardConfig::Kind::scsi_test_host || z.kind == ZorroBoardConfig::Kind::wd33c93 ||
           z.kind == ZorroBoardConfig::Kind::esp || z.kind == ZorroBoardConfig::Kind::ncr710;
}

// SCSI buses of the machine: the A3000's built-in one first, then the boards in order.
unsigned scsi_bus_count(const MachineConfig& m) {
    // Either built-in controller counts as one bus. With it and two SCSI boards the result is 3,
    // and bus= may be 0, 1 or 2.
    unsigned n = m.a3000_scsi || m.a4000t_scsi ? 1 : 0;
    for (const ZorroBoardConfig& z : m.zorro) n += scsi_board(z);
    return n;
}

} // namespace

namespace {

// The 53C9x boards by name: kind and product (manufacturer 0x2140 but for the Oktagon).
struct EspBoardName { const char* name; EspBoardKind kind; uint16_t manufacturer; uint8_t product; };
// Looked up by exact name in `add_scsi_board`. Manufacturer and product go into the board's Zorro
// identity, by which a guest driver recognises it; a new name also belongs in the usage text
// there.
constexpr EspBoardName esp_boards[] = {
    {"oktagon", EspBoardKind::oktagon, 0x082c, 0x05},       {"fastlane", EspBoardKind::fastlane, 0x2140, 0x0b},
    {"cyberstorm", EspBoardKind::cyberstorm, 0x2140, 0x0b}, {"cyberstorm2", EspBoardKind::cyberstorm2, 0x2140, 0x19},
    {"blizzard2060", EspBoardKind::blizzard2060, 0x2140, 0x18},
    {"blizzard1230", EspBoardKind::blizzard1230, 0x2140, 0x11},
};

// Ranges are half-open, so boards that touch do not overlap: one of 0x10000 bytes at 0xe90000
// leaves 0xea0000 free. The sums are 64-bit, so a board at the top of the 32-bit space does not
// wrap.
bool overlaps(const MachineConfig& m, uint64_t at, uint64_t size) {
    for (const ZorroBoardConfig& o : m.zorro)
        if (at < uint64_t(o.address) + o.size && o.address < at + size) return true;
    return false;
}

// A free window of `size` bytes, aligned to its size, in [from, to); 0 when there is none.
uint32_t free_window(const MachineConfig& m, uint64_t from, uint64_t to, uint32_t size) {
    // Rounds the start up to a multiple of the size: from 0xe90000 with 0x20000 bytes the first
    // candidate is 0xea0000. `size` must not be 0. The result 0 can mean "none" because the ranges
    // searched by the callers start well above it.
    for (uint64_t at = (from + size - 1) / size * size; at + size <= to; at += size)
        if (!overlaps(m, at, size)) return uint32_t(at);
    return 0;
}

// The 53C710 boards by name.
struct Ncr710BoardName { const char* name; Ncr710BoardKind kind; uint16_t manufacturer; uint8_t product; };
constexpr Ncr710BoardName ncr710_boards[] = {
    {"a4091", Ncr710BoardKind::a4091, 0x0202, 0x54},
    {"warpengine", Ncr710BoardKind::warpengine, 0x089b, 0x13},
    {"blizzard603e", Ncr710BoardKind::blizzard603e, 0x2140, 0x6e},
    {"cyberstormppc", Ncr710BoardKind::cyberstormppc, 0x2140, 0x64},
};

// The chip of these boards is not inside their Zorro window, so the window found for them serves
// for identification and two of them would collide at the chip's address.
bool fixed_at_f40000(Ncr710BoardKind k) { return k == Ncr710BoardKind::blizzard603e || k == Ncr710BoardKind::cyberstormppc; }

// Adds the board to the configuration, or returns a complaint and leaves it unchanged:
// `board_scsi` and the list are touched after the checks that can fail. `boards` is the number of
// SCSI boards already present.
std::string add_ncr710_board(MachineConfig& m, const Ncr710BoardName& e, unsigned boards, bool cached) {
    ZorroBoardConfig z;
    z.ncr_cached_registers = cached;
    z.kind = ZorroBoardConfig::Kind::ncr710;
    z.ncr710 = e.kind;
    if (fixed_at_f40000(e.kind)) {
        // Both accelerators put their chip at 0xf40000: one such board only.
        for (const ZorroBoardConfig& o : m.zorro)
            if (o.kind == ZorroBoardConfig::Kind::ncr710 && fixed_at_f40000(o.ncr710))
                return o.ncr710 == e.kind ? std::string("-scsi-board: one ") + e.name + " only (its chip is at 0xf40000)"
                                          : "-scsi-board: blizzard603e and cyberstormppc both have their chip at "
                                            "0xf40000; give one of them";
        z.size = 0x10000;
        z.address = free_window(m, 0xe90000, 0xf00000, z.size);
        if (!z.address) return "-scsi-board: no free 64 KB left in the Zorro II I/O space";
        z.rom.type = zorro_type_z2 | 0x01;
        // The 53C710 front end drives the chip only when the boot information says the board
        // has SCSI; the 53C770's driver finds its board by the Zorro id alone.
        if (e.kind == Ncr710BoardKind::blizzard603e) m.board_scsi = true;
    } else {
        z.size = Ncr710Board::zorro3_size;
        z.address = free_window(m, 0x40000000, 0x80000000, z.size);
        if (!z.address) return "-scsi-board: no free 16 MB left in the Zorro III space";
        z.rom.type = zorro_type_z3;
    }
    z.rom.manufacturer = e.manufacturer;
    z.rom.product = e.product;
    // Adding the count of earlier SCSI boards gives each its own serial number: after two others,
    // this one gets 0x5702.
    z.rom.serial = 0x5700 + boards;
    m.zorro.push_back(z);
    return "";
}

} // namespace

// Splits NAME[,OPTION], finds the board, checks option and limits, then picks an address and
// appends the board. Order on the command line matters: it decides the bus number and which free
// window is left.
std::string add_scsi_board(MachineConfig& m, const std::string& spec) {
    size_t comma = spec.find(',');
    std::string name = spec.substr(0, comma), rest = comma == std::string::npos ? "" : spec.substr(comma + 1);
    bool test = name == "testhost", gvp = name == "gvp2";
    const EspBoardName* esp = nullptr;
    for (const EspBoardName& e : esp_boards)
        if (name == e.name) esp = &e;
    const Ncr710BoardName* ncr = nullptr;
    for (const Ncr710BoardName& e : ncr710_boards)
        if (name == e.name) ncr = &e;
    if (!test && !gvp && !esp && !ncr && name != "a2091" && name != "a590")
        return "-scsi-board takes testhost, a2091, a590, gvp2[,sub=WORD], cyberstorm, cyberstorm2, blizzard2060, "
               "blizzard1230, fastlane, oktagon, a4091, warpengine, blizzard603e or cyberstormppc";
    // The sub-type word when gvp2 is given without an option.
    uint64_t sub = 0x00f8;
    bool cached = false;
    if (ncr && ncr->kind == Ncr710BoardKind::cyberstormppc && rest == "fault=cached-registers") {
        cached = true;
    } else if (!rest.empty()) {
        // `compare` is nonzero when the option does not begin with "sub=". Being the last test,
        // `count` runs only for a gvp2 with that prefix, and its limit keeps the word within 16
        // bits.
        if (!gvp || rest.compare(0, 4, "sub=") || !count(rest.substr(4), sub, 0xffff))
            return "-scsi-board: only gvp2 takes an option, sub=WORD (the sub-type word, 0 to 0xffff), and "
                   "cyberstormppc one, fault=cached-registers";
    }
    // Counted before the new board is added, so both serve as its zero-based number. A test host
    // counts in both.
    unsigned boards = 0, tests = 0;
    for (const ZorroBoardConfig& z : m.zorro) {
        boards += scsi_board(z);
        tests += z.kind == ZorroBoardConfig::Kind::scsi_test_host;
    }
    // bus= reaches numbers 0 to 7, hence eight SCSI boards; the second limit includes boards of
    // other kinds.
    if (boards >= 8 || m.zorro.size() >= 16) return "-scsi-board: at most 8 SCSI boards and 16 Zorro boards";
    if (ncr) return add_ncr710_board(m, *ncr, boards, cached);
    if (esp) {
        ZorroBoardConfig z;
        z.kind = ZorroBoardConfig::Kind::esp;
        z.esp = esp->kind;
        z.size = EspScsiBoard::layout(esp->kind).size;
        bool z3 = esp->kind == EspBoardKind::fastlane;
        // Fastlane is the one board of this family placed in Zorro III space; the others share the
        // Zorro II I/O range with the 64 KB boards.
        z.address = z3 ? free_window(m, 0x40000000, 0x80000000, z.size) : free_window(m, 0xe90000, 0xf00000, z.size);
        if (!z.address)
            return z3 ? "-scsi-board: no free 32 MB left in the Zorro III space"
                      : "-scsi-board: no free " + std::to_string(z.size >> 10) + " KB left in the Zorro II I/O space";
        // The low bits of a Zorro II type give the size: 0x01 for 64 KB, 0x02 for the larger
        // layout.
        z.rom.type = z3 ? zorro_type_z3 : zorro_type_z2 | (z.size == 0x10000 ? 0x01 : 0x02);
        z.rom.manufacturer = esp->manufacturer;
        z.rom.product = esp->product;
        z.rom.serial = 0x5700 + boards;
        m.zorro.push_back(z);
        return "";
    }
    // From here on it is the test host or a WD33C93 board, which take one 64 KB slot each.
    uint32_t at = free_io_slot(m);
    if (!at) return "-scsi-board: no free 64 KB left in the Zorro II I/O space";
    ZorroBoardConfig z;
    z.rom.type = zorro_type_z2 | 0x01;   // 64 KB
    z.address = at;
    z.size = 0x10000;
    if (test) {
        z.kind = ZorroBoardConfig::Kind::scsi_test_host;
        // Index and serial number both follow the count of test hosts, not of SCSI boards, so
        // other boards in between do not shift them.
        z.index = tests;
        z.rom.manufacturer = scsi_test_host::manufacturer;
        z.rom.product = scsi_test_host::product;
        z.rom.serial = scsi_test_host::serial_base + tests;
    } else {
        z.kind = ZorroBoardConfig::Kind::wd33c93;
        // The A590 and A2091 share a manufacturer and differ in the product number below.
        z.wd = gvp ? WdBoardKind::gvp2 : name == "a590" ? WdBoardKind::a590 : WdBoardKind::a2091;
        z.rom.manufacturer = gvp ? 0x07e1 : 0x0202;
        z.rom.product = gvp ? 0x0b : name == "a590" ? 0x02 : 0x03;
        z.rom.serial = 0x5700 + boards;
        // Places the sub-type word at offset 0x8000 of the board's window.
        if (gvp) z.words = {{0x8000, uint16_t(sub)}};
    }
    m.zorro.push_back(z);
    return "";
}

// Needs the finished configuration, because a drive may name a bus whose board is added by a later
// option. With no drives there is nothing to refuse.
std::string check_scsi_drives(const MachineConfig& m) {
    unsigned boards = scsi_bus_count(m);
    for (size_t i = 0; i < m.scsi_drives.size(); i++) {
        const ScsiDriveConfig& d = m.scsi_drives[i];
        if (d.bus >= boards)
            return d.name() + ": there is no SCSI board " + std::to_string(d.bus) + " (each -scsi-board adds one, after the A3000's own)";
        // The host adapter sits on the bus under this id itself, so a drive cannot have it on any
        // bus.
        if (d.id == scsi_test_host::own_id) return d.name() + ": id " + std::to_string(d.id) + " is the board's own";
        // Comparing with the earlier drives alone covers each pair once. Bus, id and lun must all
        // be equal to clash: two luns of one id, or the same id on two buses, are fine.
        for (size_t k = 0; k < i; k++)
            if (m.scsi_drives[k].bus == d.bus && m.scsi_drives[k].id == d.id && m.scsi_drives[k].lun == d.lun)
                return d.name() + ": two units at one address";
    }
    return "";
}

} // namespace ruze
