// The floppy drives' command-line options.
#include <cstdlib>
#include "host/options.h"

namespace ruze {

namespace {

// Takes plain digits only, since strtoul alone would also accept blanks and signs, and at most six
// of them, so the value cannot overflow. The limit itself is excluded: "159" passes a limit of 160
// and "160" does not, though `out` is written in both cases.
bool small_number(const std::string& text, unsigned limit, unsigned& out) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = unsigned(strtoul(text.c_str(), nullptr, 10));
    return out < limit;
}

bool kind_by_name(const std::string& name, FloppyKind& kind) {
    for (FloppyKind k : {FloppyKind::none, FloppyKind::dd35, FloppyKind::hd35, FloppyKind::dd525})
        if (name == floppy_kind_name(k)) {
            kind = k;
            return true;
        }
    return false;
}

// FILE[,type=..][,wp=on|off][,layout=amiga|msdos]; `drive` takes the type when one is named.
std::string parse_medium(const std::string& spec, FloppyMedium& m, FloppyDriveConfig* drive) {
    // Commas separate the items, so a file name given this way cannot hold one. For "a.adf,wp=on"
    // the file is "a.adf", the single item is "wp=on", and the search for another comma then ends
    // the loop.
    size_t comma = spec.find(',');
    m.file = spec.substr(0, comma);
    if (m.file.empty()) return "no image file named";
    while (comma != std::string::npos) {
        size_t next = spec.find(',', comma + 1);
        std::string item = spec.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
        comma = next;
        size_t eq = item.find('=');
        // An item without "=" gets an empty value, which no key accepts; a trailing comma gives an
        // empty item and is refused the same way.
        std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "wp" && (val == "on" || val == "off")) {
            m.write_protected = val == "on";
        } else if (key == "layout" && (val == "amiga" || val == "msdos")) {
            m.layout = val == "amiga" ? FloppyLayout::amiga : FloppyLayout::msdos;
        } else if (key == "type" && drive) {
            // The name "none" is a known kind but is refused together with a medium; -fd-type
            // accepts it.
            if (!kind_by_name(val, drive->kind) || drive->kind == FloppyKind::none) return "type= takes dd35, hd35 or dd525";
            drive->kind_given = true;
        } else {
            return "'" + item + "' is not one of " + (drive ? "type=dd35|hd35|dd525, " : "") + "wp=on|off, layout=amiga|msdos";
        }
    }
    return "";
}

} // namespace

std::string parse_floppy_option(const std::string& a, const std::string& v, RunOptions& o) {
    std::array<FloppyDriveConfig, 4>& fd = o.machine.floppies;
    unsigned n = 0;
    if (a.size() == 4 && a[3] >= '0' && a[3] <= '3') {
        // The whole value is the file name here, commas included. The medium is replaced as a
        // whole, so write protection or a layout set by an earlier option goes back to its
        // default.
        fd[a[3] - '0'].medium = FloppyMedium{.file = v};
        return v.empty() ? a + " needs an image file" : "";
    }
    if (a == "-fd-event") {
        // SECONDS:N:ACTION, the seconds before the drive number.
        double when;
        char* end = nullptr;
        size_t colon = v.find(':');
        std::string secs = v.substr(0, colon), rest = colon == std::string::npos ? "" : v.substr(colon + 1);
        when = strtod(secs.c_str(), &end);
        size_t c2 = rest.find(':');
        // The end pointer catches text after the number, and the negated comparison also refuses
        // NaN, for which every ordering test is false. "2.5:1:eject" passes with 2.5 seconds,
        // drive 1 and the action "eject".
        if (secs.empty() || *end || !(when >= 0) || when > 1e6 || c2 == std::string::npos ||
            !small_number(rest.substr(0, c2), 4, n))
            return "-fd-event takes SECONDS:N:eject, SECONDS:N:unplug or SECONDS:N:insert=FILE[,wp=on]";
        std::string action = rest.substr(c2 + 1);
        // Unplugging sets the eject field too, and the last field tells it apart from a plain
        // eject.
        RunOptions::FloppyEvent e{when, n, action == "eject" || action == "unplug", {}, action == "unplug"};
        if (!e.eject) {
            if (action.rfind("insert=", 0) != 0) return "-fd-event: the action is eject, unplug or insert=FILE";
            // With no drive passed, parse_medium refuses type=: a disk inserted during the run
            // cannot change the drive's kind.
            if (std::string why = parse_medium(action.substr(7), e.medium, nullptr); !why.empty()) return "-fd-event: " + why;
        }
        o.floppy_events.push_back(e);
        return "";
    }
    size_t colon = v.find(':');
    // The options below share this drive number, already checked to be a valid index into the
    // drives.
    if (colon == std::string::npos || !small_number(v.substr(0, colon), 4, n))
        return a + " takes a drive number 0 to 3 first (" + a + " N:...)";
    std::string rest = v.substr(colon + 1);
    if (a == "-floppy") {
        FloppyDriveConfig& d = fd[n];
        FloppyMedium m;
        // The medium is built aside and stored only when the whole text is good, so an error keeps
        // the drive's former medium. The type goes straight into the drive as it is read.
        if (std::string why = parse_medium(rest, m, &d); !why.empty()) return "-floppy: " + why;
        d.medium = m;
        return "";
    }
    if (a == "-fd-type") {
        if (!kind_by_name(rest, fd[n].kind)) return "-fd-type takes N:dd35|hd35|dd525|none";
        fd[n].kind_given = true;
        return "";
    }
    if (a == "-fd-fault") {
        size_t c2 = rest.find(':');
        unsigned track;
        if (c2 == std::string::npos || !small_number(rest.substr(0, c2), 160, track))
            return "-fd-fault takes N:TRACK:FAULT with a track from 0 to 159";
        std::string kind = rest.substr(c2 + 1);
        TrackFault f;
        if (kind == "bad-header-checksum") f = TrackFault::bad_header_checksum;
        else if (kind == "bad-data-checksum") f = TrackFault::bad_data_checksum;
        else if (kind == "wrong-track") f = TrackFault::wrong_track;
        else if (kind == "no-sync") f = TrackFault::no_sync;
        else if (kind == "no-sync-at-all") f = TrackFault::no_sync_at_all;
        else return "-fd-fault: bad-header-checksum, bad-data-checksum, wrong-track, no-sync or no-sync-at-all";
        // Faults add up: repeating the option for a drive keeps the earlier ones.
        fd[n].faults.push_back({track, f});
        return "";
    }
    return "unknown option '" + a + "' (ruze --help lists them)";
}

} // namespace ruze
