/*
 * Turns the command line into a filled RunOptions and the MachineConfig inside it. parse_options
 * applies a machine preset first, then looks each argument up in the options table and calls that
 * entry's function with a shared OptionStep; usage_text prints the same table as help. Parsers
 * report failure by returning an error text, an empty string meaning success, while the small text
 * helpers return a bool. Options that add Zorro boards search the boards already in the machine's
 * list for free address space, so their order decides the addresses. Checks that need the complete
 * machine run after the last argument.
 */
#include "host/options.h"
#include "host/display_capture.h"
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "cpu/cpu.h"

namespace ruze {

// Reads an unsigned number that must fill the whole text. Nothing is written to `out` on failure,
// so callers can keep a default there.
bool number(const std::string& text, uint64_t& out) {
    if (text.empty()) return false;
    // strtoull reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the notation from the prefix: "16" is 16, "0x10" is 16 and "010" is octal, 8.
    // "08" stops at the 8, which leaves *end non-zero and refuses the text.
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the result, so "-1" would otherwise come out as the
    // largest 64-bit value.
    if (errno || *end || text[0] == '-') return false;
    out = v;
    return true;
}

bool on_off(const std::string& text, bool& out) {
    // `out` keeps its old value when the word is none of the six. Callers such as add_a2232_board
    // pass a settings field directly and depend on the return value to notice a bad word.
    if (text == "on" || text == "yes" || text == "1") out = true;
    else if (text == "off" || text == "no" || text == "0") out = false;
    else return false;
    return true;
}

namespace {



// Reads a non-negative finite decimal number that must fill the whole text. Unlike number(), it
// writes `out` even when it returns false, so a caller must not use the value without testing the
// result.
bool real(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = strtod(text.c_str(), &end);
    // strtod also understands "inf" and "nan", and gives infinity for something like "1e400";
    // isfinite refuses these, so range checks in the callers work on real numbers.
    return !*end && std::isfinite(out) && out >= 0;
}

bool parse_time(const std::string& text, ClockTime& t) {
    int y, mo, d, h, mi, s;
    char tail;
    // The trailing %c is there to catch extra text. "2024-05-01T12:00:00" converts six fields and
    // passes; the same text followed by "Z" converts seven and is refused, as is a text that stops
    // early.
    if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return false;
    if (y < 1970 || y > 2069 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
        return false;
    // The clock keeps a two-digit year. The accepted range 1970 to 2069 is exactly one hundred
    // years, so each pair of digits stands for one year: 70 is 1970 and 69 is 2069. The weekday is
    // filled in below.
    t = {s, mi, h, d, mo, y % 100, 0};
    // Day of the week by Zeller's congruence (0 = Sunday).
    int m = mo < 3 ? mo + 12 : mo, yy = mo < 3 ? y - 1 : y;
    // January and February count as months 13 and 14 of the year before, which is why yy can
    // differ from y. For 1970-01-01: m = 13, yy = 1969, k = 69, j = 19, and the sum is 1 + 36 + 69
    // + 17 + 4 + 95 = 222, which leaves 5 modulo 7.
    int k = yy % 100, j = yy / 100;
    int dow = (d + 13 * (m + 1) / 5 + k + k / 4 + j / 4 + 5 * j) % 7;   // 0 = Saturday
    // Moves the count from 0 = Saturday to 0 = Sunday. The 5 from 1970-01-01 becomes (5 + 6) % 7 =
    // 4, a Thursday.
    t.weekday = (dow + 6) % 7;
    return true;
}


// The keys of an ATAPI drive; false when `key` is none of them.
bool parse_atapi_key(const std::string& key, const std::string& val, IdeDriveConfig& d, std::string& why) {
    // The return value says whether the key belongs to this kind of drive, not whether its value
    // was good. A recognised key with a bad value returns true with `why` filled, and parse_drive
    // has to look at both.
    uint64_t n;
    bool b;
    if (key.rfind("file", 0) == 0 && key.size() > 4) {
        // The comma operator sets `why` and then returns true, so a key such as "file0" or "filex"
        // is claimed here and gets this message instead of being passed on as an unknown key.
        if (!number(key.substr(4), n) || n < 1 || n > 16) return why = "fileN= takes a slot 1 to 16", true;
        if (val.empty()) return why = key + "= needs a name", true;
        // Slots may be named in any order and with gaps. "file3=" on an empty list makes three
        // entries of which the first two stay empty strings; a later "file1=" fills the first
        // without shrinking the list.
        if (d.slot_files.size() < n) d.slot_files.resize(n);
        d.slot_files[n - 1] = val;
    } else if (key == "drq") {
        if (val == "polled") d.atapi.drq_type = 0;
        else if (val == "interrupt") d.atapi.drq_type = 1;
        else if (val == "fast") d.atapi.drq_type = 2;
        else why = "drq= takes polled, interrupt or fast";
    } else if (key == "speed") {
        // A failed number() leaves n unset, so it has to be the first test; the || then skips the
        // range checks.
        if (!number(val, n) || n < 1 || n > 72) why = "speed= takes 1 to 72";
        else d.cdrom.max_speed = unsigned(n);
    } else if (key == "dvd") {
        if (!on_off(val, b)) why = "dvd= takes on or off";
        else d.cdrom.dvd = b;
    } else if (key == "sessions") {
        why = cd_parse_sessions(val, d.cdrom.sessions);
    } else if (key == "slots") {
        if (!number(val, n) || n < 1 || n > 16) why = "slots= takes 1 to 16";
        else d.cdrom.slots = unsigned(n);
    } else if (key == "fault") {
        // Each fault= sets one flag and clears none, so repeating the key adds faults up. Only the
        // empty-chunk form carries a value of its own.
        CdromConfig& c = d.cdrom;
        if (val == "short-mode-page") c.short_mode_page = true;
        else if (val == "oversized-mode-page") c.oversized_mode_page = true;
        else if (val == "toc-out-of-order") c.toc_out_of_order = true;
        else if (val == "toc-out-of-range") c.toc_out_of_range = true;
        else if (val == "odd-byte-count") c.odd_byte_count = true;
        else if (val.rfind("empty-chunk:", 0) == 0) {
            // The 12 is the length of "empty-chunk:". The frame number is held in 32 bits, so a
            // larger one is refused here rather than cut down by the cast below.
            if (!number(val.substr(12), n) || n > 0xffffffffu) why = "fault=empty-chunk: takes a frame number";
            else c.empty_chunk = uint32_t(n);
        }
        else if (val == "check-condition-loop") c.check_condition_loop = true;
        else if (val == "short-sense") c.short_sense = true;
        else if (val == "no-door-lock") c.no_door_lock = true;
        else if (val == "no-read-cd") c.no_read_cd = true;
        else if (val == "no-disc-info") c.no_disc_info = true;
        else if (val == "formatting") c.formatting = true;
        else if (val == "becoming-ready") c.becoming_ready = true;
        else why = "fault= of a CD-ROM drive takes short-mode-page, oversized-mode-page, toc-out-of-order, "
                   "toc-out-of-range, odd-byte-count, empty-chunk:FRAME, check-condition-loop, short-sense, no-door-lock, "
                   "no-read-cd, no-disc-info, formatting or becoming-ready";
    } else {
        return false;
    }
    return true;
}

// The keys of an ATAPI removable disk; false when `key` is none of them.
bool parse_removable_key(const std::string& key, const std::string& val, IdeDriveConfig& d, std::string& why) {
    // Follows the same contract as parse_atapi_key: true means the key was recognised, and `why`
    // tells whether its value was accepted.
    bool b;
    if (key == "drq") {
        if (val == "polled") d.atapi.drq_type = 0;
        else if (val == "interrupt") d.atapi.drq_type = 1;
        else if (val == "fast") d.atapi.drq_type = 2;
        else why = "drq= takes polled, interrupt or fast";
    } else if (key == "readonly" || key == "protect" || key == "formatted") {
        // Three on/off keys share one value check, and the key is then told apart to choose the
        // field. readonly goes to the drive as a whole, protect and formatted to the removable
        // medium's settings.
        if (!on_off(val, b)) why = key + "= takes on or off";
        else if (key == "readonly") d.read_only = b;
        else if (key == "protect") d.removable.write_protected = b;
        else d.removable.formatted = b;
    } else if (key == "progress") {
        if (val == "sense") d.removable.progress_by_sense = true;
        else if (val == "dsc") d.removable.progress_by_sense = false;
        else why = "progress= takes sense or dsc";
    } else if (key == "fault") {
        if (val == "short-flexible-page") d.removable.short_flexible_page = true;
        else if (val == "stuck-eject") d.removable.stuck_eject = true;
        else if (val == "short-read") d.removable.short_read = true;
        else if (val == "hang-read") d.removable.hang_read = true;
        else why = "fault= of a removable disk takes short-flexible-page, stuck-eject, short-read or hang-read";
    } else {
        return false;
    }
    return true;
}

// file=F,if=NAME,bus=N,unit=U and the drive's identity and faults.
std::string parse_drive(const std::string& spec, IdeDriveConfig& d) {
    // The media decides how the other keys read.
    for (size_t at = 0; at <= spec.size();) {
        // The last item has no comma after it. `at` is then set past spec.size(), which ends the
        // loop; without the + 1 an item reaching the end of the text would be looked at again as
        // an empty one.
        size_t comma = spec.find(',', at);
        std::string item = spec.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? spec.size() + 1 : comma + 1;
        // This first pass passes over everything that is not media=, even malformed items. Those
        // are reported by the second pass, which visits the items again from the start.
        if (item.rfind("media=", 0) != 0) continue;
        std::string m = item.substr(6);
        if (m == "disk") d.media = IdeDriveConfig::Media::disk;
        else if (m == "cdrom") d.media = IdeDriveConfig::Media::cdrom;
        else if (m == "atapi-disk") d.media = IdeDriveConfig::Media::atapi_disk;
        else return "media= takes disk, cdrom or atapi-disk";
    }
    // Both media other than a plain disk count as ATAPI here. This decides which keys are refused
    // below and whether a missing file= is allowed at the end.
    bool atapi = d.media != IdeDriveConfig::Media::disk;
    size_t start = 0;
    bool have_file = false;
    while (start <= spec.size()) {
        size_t comma = spec.find(',', start);
        std::string item = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? spec.size() + 1 : comma + 1;
        size_t eq = item.find('=');
        // An empty item also lands here, so an empty specification, a doubled comma or a comma at
        // the end is an error and not skipped.
        if (eq == std::string::npos) return "'" + item + "' is not KEY=VALUE";
        // The split is at the first '=', so a value may contain further ones: "file=a=b.img" names
        // the file "a=b.img". A comma cannot be part of a value, since the items were cut at
        // commas before.
        std::string key = item.substr(0, eq), val = item.substr(eq + 1);
        uint64_t n;
        bool b;
        std::string why;
        if (key == "media") {
            // Already handled by the first pass, which also refused unknown media names.
            continue;
        } else if (key == "file") {
            if (val.empty()) return "file= needs a name";
            d.file = val;
            have_file = true;
        } else if (d.media == IdeDriveConfig::Media::atapi_disk && parse_removable_key(key, val, d, why)) {
            // The helper claimed the key. An empty `why` means the value was stored and the loop
            // goes on to the next item; none of the branches further down sees the key.
            if (!why.empty()) return why;
        } else if (d.media == IdeDriveConfig::Media::cdrom && parse_atapi_key(key, val, d, why)) {
            // Drive keys are tried before the common ones, so "drq", "speed", "fault" and the like
            // take their CD-ROM meaning here and do not reach the plain disk's fault= branch
            // below.
            if (!why.empty()) return why;
        } else if (atapi && key != "if" && key != "bus" && key != "unit" && key != "model" && key != "serial" &&
                   key != "firmware") {
            // What remains for an ATAPI drive is the six keys common to the drive kinds. Because
            // of this test the branches from readonly= to fault= further down, apart from the
            // identity texts, are reached for a plain disk alone; a new common key has to be added
            // to the condition too.
            return "'" + key + "=' is not a key of an ATAPI drive";
        } else if (key == "if") {
            using I = IdeDriveConfig::Interface;
            if (val == "gayle" || val == "ide") d.where = I::gayle;
            else if (val == "buddha") d.where = I::buddha;
            else if (val == "catweasel") d.where = I::catweasel;
            else if (val == "xsurf") d.where = I::xsurf;
            else return "if= takes gayle, buddha, catweasel or xsurf";
        } else if (key == "bus") {
            // 2 is the highest channel over all interfaces. Whether the chosen interface really
            // has that channel is decided in check_drives, since if= may come after bus= and the
            // doubler may be switched on by a later option.
            if (!number(val, n) || n > 2) return "bus= takes a channel number 0 to 2";
            d.channel = unsigned(n);
        } else if (key == "unit") {
            if (!number(val, n) || n > 1) return "unit= takes 0 (master) or 1 (slave)";
            d.unit = unsigned(n);
        } else if (key == "readonly" || key == "lba" || key == "lba48" || key == "removable" || key == "wcache") {
            if (!on_off(val, b)) return key + "= takes on or off";
            if (key == "readonly") d.read_only = b;
            else if (key == "lba") d.drive.lba = b;
            else if (key == "lba48") d.drive.lba48 = b;
            else if (key == "removable") d.drive.removable = b;
            else d.drive.write_cache = b;
        } else if (key == "model" || key == "serial" || key == "firmware") {
            // These are the field lengths of the ATA identify data: 40 bytes for the model, 20 for
            // the serial number and 8 for the firmware revision.
            size_t limit = key == "model" ? 40 : key == "serial" ? 20 : 8;
            if (val.size() > limit) return key + "= takes at most " + std::to_string(limit) + " characters";
            // 0x20 to 0x7e is the printable ASCII range. The test holds whether char is signed or
            // not: a byte of 0x80 or more is either negative, hence below 0x20, or above 0x7e.
            for (char c : val)
                if (c < 0x20 || c > 0x7e) return key + "= takes printable characters";
            // The text is copied to the settings of each drive kind that has the field, so it does
            // not matter here which medium was chosen. A drive kind added later needs its own copy
            // in this chain.
            if (key == "model") d.drive.model = d.atapi.model = d.cdrom.model = d.removable.model = val;
            else if (key == "serial") d.drive.serial = d.atapi.serial = val;
            else d.drive.firmware = d.atapi.firmware = d.cdrom.firmware = val;
        } else if (key == "chs") {
            unsigned c, h, s;
            char tail;
            // As in parse_time, the extra %c makes trailing text count as a fourth conversion:
            // "1024/16/63" gives 3 and passes, "1024/16/63x" gives 4 and fails. The comparison
            // with 3 must come first, because the numbers are unset when the conversion stopped
            // early.
            if (sscanf(val.c_str(), "%u/%u/%u%c", &c, &h, &s, &tail) != 3 || !c || c > 65535 || !h || h > 16 || !s || s > 255)
                return "chs= takes CYLINDERS/HEADS/SECTORS, at most 65535/16/255";
            d.drive.cylinders = c;
            d.drive.heads = h;
            d.drive.sectors = s;
        } else if (key == "udma") {
            if (!number(val, n) || n > 6) return "udma= takes an Ultra DMA mode 0 to 6";
            d.drive.udma = int(n);
        } else if (key == "nest") {
            if (val != "on") return "nest= takes on";
            d.drive.nest = true;
        } else if (key == "multiple") {
            // n & (n - 1) clears the lowest set bit, so it is zero for a power of two: 16 & 15 is
            // 0, while 24 & 23 is 16 and is refused. Zero passes as well, and the help gives it
            // the meaning "none".
            if (!number(val, n) || n > 128 || (n & (n - 1))) return "multiple= takes 0 or a power of two up to 128";
            d.drive.max_multiple = unsigned(n);
        } else if (key == "fault") {
            if (val.rfind("unc:", 0) == 0) {
                if (!number(val.substr(4), n)) return "fault=unc: takes a sector number";
                // Sector faults are appended to lists, so the key can be repeated to mark several
                // sectors. The number is not compared with the size of the image here.
                d.drive.unreadable.push_back(n);
            } else if (val.rfind("bad-write:", 0) == 0) {
                std::string range = val.substr(10);
                size_t dash = range.find('-');
                uint64_t first, last;
                // Without a dash, substr(0, npos) is the whole text and the same text is read
                // again as the end, so "100" becomes the pair 100, 100. "100-107" becomes 100,
                // 107, with both ends included, and "107-100" is refused by last < first.
                if (!number(range.substr(0, dash), first) ||
                    !number(dash == std::string::npos ? range : range.substr(dash + 1), last) || last < first)
                    return "fault=bad-write: takes FIRST or FIRST-LAST sector numbers";
                d.drive.unwritable.push_back({first, last});
            } else if (val.rfind("read-no-drq:", 0) == 0) {
                if (!number(val.substr(12), n)) return "fault=read-no-drq: takes a sector number";
                d.drive.read_no_drq.push_back(n);
            } else if (val == "no-irq") d.drive.no_irq = true;
            else if (val == "drq-after-write") d.drive.drq_after_write = true;
            else if (val == "busy-after-reset") d.drive.busy_after_reset = true;
            else if (val == "multwrite-short") d.drive.multwrite_short = true;
            else if (val == "specify-not-ready") d.drive.specify_not_ready = true;
            else return "fault= takes unc:SECTOR, bad-write:FIRST[-LAST], read-no-drq:SECTOR, no-irq, "
                        "drq-after-write, busy-after-reset, multwrite-short or specify-not-ready";
        } else {
            return "unknown key '" + key + "'";
        }
    }
    // An ATAPI drive may start without a medium; a plain disk has nothing to work on without its
    // image. The test waits for the end of the loop because file= can stand anywhere in the list.
    if (!have_file && !atapi) return "file= is required";
    if (d.media == IdeDriveConfig::Media::cdrom) {
        if (have_file) {
            // file= is another name for file1=, and the two are merged into slot 1 here. The list
            // may be empty, or may have been made by file2= with an empty first entry; both cases
            // take d.file. Giving both keys is accepted when they name the same file.
            if (d.slot_files.empty()) d.slot_files.resize(1);
            if (!d.slot_files[0].empty() && d.slot_files[0] != d.file) return "file= and file1= name two discs for slot 1";
            d.slot_files[0] = d.file;
        }
        // Runs after the merge so that a disc given by file= alone is counted too, and after the
        // loop because slots= may follow the fileN= keys. The list's length is the highest slot
        // that was named, not the number of discs.
        if (d.slot_files.size() > cdrom_slots(d.cdrom)) return "fileN= names a slot past slots=";
    }
    return "";
}

// hda-hdd, or IF.BUS.UNIT.
bool parse_position(const std::string& text, MediaEvent& e) {
    using I = IdeDriveConfig::Interface;
    // The letter is an index from 0 to 3: dividing by 2 gives the channel and the remainder gives
    // the unit. "hdc" is 2, so channel 1, unit 0. add_drive_at lays out -hda to -hdd the same way,
    // and the two must agree.
    if (text.size() == 3 && text[0] == 'h' && text[1] == 'd' && text[2] >= 'a' && text[2] <= 'd') {
        e.where = I::gayle;
        e.channel = unsigned(text[2] - 'a') / 2;
        e.unit = unsigned(text[2] - 'a') % 2;
        return true;
    }
    // Both '.' and '/' separate the parts. When the first is missing, the second search starts
    // from 0 again and also finds nothing, so the test below catches both cases.
    size_t d1 = text.find_first_of("./"), d2 = text.find_first_of("./", d1 == std::string::npos ? 0 : d1 + 1);
    if (d1 == std::string::npos || d2 == std::string::npos) return false;
    std::string iface = text.substr(0, d1);
    if (iface == "scsi") {
        // scsi.BUS.ID.LUN
        size_t d3 = text.find_first_of("./", d2 + 1);
        uint64_t bus, id, lun;
        // The || chain stops at a missing third separator before d3 is used in a substr.
        // "scsi.0.3.0" gives bus 0, id 3, lun 0. Nothing is written to `e` until the three numbers
        // have passed.
        if (d3 == std::string::npos || !number(text.substr(d1 + 1, d2 - d1 - 1), bus) || bus > 7 ||
            !number(text.substr(d2 + 1, d3 - d2 - 1), id) || id > 15 || !number(text.substr(d3 + 1), lun) || lun > 7)
            return false;
        e.scsi = true;
        e.bus = unsigned(bus);
        e.id = unsigned(id);
        e.lun = unsigned(lun);
        return true;
    }
    if (iface == "gayle") e.where = I::gayle;
    else if (iface == "buddha") e.where = I::buddha;
    else if (iface == "catweasel") e.where = I::catweasel;
    else if (iface == "xsurf") e.where = I::xsurf;
    else return false;
    uint64_t bus, unit;
    // The last part runs to the end of the text, so a fourth part is refused by number():
    // "gayle.0.1.2" leaves "1.2", which is not a number. The limits are the same as those of bus=
    // and unit= in parse_drive.
    if (!number(text.substr(d1 + 1, d2 - d1 - 1), bus) || bus > 2 || !number(text.substr(d2 + 1), unit) || unit > 1)
        return false;
    e.channel = unsigned(bus);
    e.unit = unsigned(unit);
    return true;
}

std::string parse_media_event(const std::string& v, MediaEvent& e) {
    const char* usage = "-media-event takes SECONDS:POSITION:eject|open-tray|close|insert=FILE";
    // Only the first two colons separate fields, so a file name after insert= may hold more. In
    // "5:hdc:insert=a:b.iso" c1 is 1, c2 is 5 and the action is "insert=a:b.iso". A missing first
    // colon gives npos for both.
    size_t c1 = v.find(':'), c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
    if (c2 == std::string::npos) return usage;
    // 1e6 seconds is the longest delay accepted, the same bound as in -watch-heartbeat.
    if (!real(v.substr(0, c1), e.seconds) || e.seconds < 0 || e.seconds > 1e6) return usage;
    if (!parse_position(v.substr(c1 + 1, c2 - c1 - 1), e))
        return "-media-event: the position is hda-hdd or IF.BUS.UNIT (scsi.BUS.ID.LUN for a SCSI unit)";
    std::string action = v.substr(c2 + 1);
    using A = MediaEvent::Action;
    if (action == "eject") e.action = A::eject;
    else if (action == "open-tray") e.action = A::open_tray;
    else if (action == "close") e.action = A::close;
    else if (action.rfind("insert=", 0) == 0 && action.size() > 7) {
        // The size test above refuses "insert=" with nothing after it; 7 is the length of that
        // prefix. The file is not opened here, just remembered.
        e.action = A::insert;
        e.file = action.substr(7);
    } else {
        return usage;
    }
    return "";
}

} // namespace

// The first free 64 KB of the Zorro II I/O space from 0xe90000, or 0.
uint32_t free_io_slot(const MachineConfig& m) {
    // Seven places are tried, 0xe90000 to 0xef0000. The result is a suggestion that reserves
    // nothing: the caller must push its board into m.zorro before asking again, or the next call
    // returns the same address. 0 can mean "none" because it lies outside the range.
    for (uint32_t at = 0xe90000; at < 0xf00000; at += 0x10000) {
        bool taken = false;
        // Two half-open ranges overlap when each starts before the other ends, so a board ending
        // exactly at `at` does not block it. The sum is made in 64 bits because a board at the top
        // of the 32-bit space would wrap to a small address and seem to end before it starts.
        for (const ZorroBoardConfig& z : m.zorro) taken |= at < uint64_t(z.address) + z.size && z.address < at + 0x10000;
        if (!taken) return at;
    }
    return 0;
}

namespace {

// Adds one board at the first free I/O place, after counting the boards of this kind already
// there. The count also goes into the serial number, 0x200 for the first and 0x201 for the second,
// so that otherwise identical boards can be told apart.
std::string add_gvp_parallel(MachineConfig& m, const std::string& capture) {
    unsigned boards = 0;
    for (const ZorroBoardConfig& z : m.zorro) boards += z.kind == ZorroBoardConfig::Kind::gvp_parallel;
    // Both limits are checked before anything is changed, so a refused board leaves the machine's
    // list as it was.
    if (boards >= 5 || m.zorro.size() >= 24) return "-gvp-parallel: at most 5 such boards and 24 Zorro boards";
    uint32_t at = free_io_slot(m);
    if (!at) return "-gvp-parallel: no free 64 KB left in the Zorro II I/O space";
    ZorroBoardConfig z;
    z.kind = ZorroBoardConfig::Kind::gvp_parallel;
    z.rom.type = zorro_type_z2 | 0x01;   // 64 KB
    z.rom.manufacturer = 0x07e1;
    z.rom.product = 0x0b;
    z.rom.serial = 0x200 + boards;
    z.address = at;
    z.size = 0x10000;
    z.capture = capture;
    m.zorro.push_back(z);
    return "";
}

} // namespace

namespace {

// The Zorro III graphics boards with windows of their own: the first free stretch of the
// board's size above 0x40000000, aligned to it.
std::string add_z3_video_board(MachineConfig& m, ZorroBoardConfig::Kind kind, const std::string& name) {
    // One routine serves three board kinds: the first half fills in identity and size by kind, the
    // second finds an address. z.address stays 0 until a place is found, and the searches below
    // use that both to stop and to notice failure.
    ZorroBoardConfig z;
    z.kind = kind;
    if (kind == ZorroBoardConfig::Kind::cv64) {
        // The prefix "cv64:" is five characters long. Plain "cv64" has no suffix and takes 4m, and
        // "cv64:2m" gives "2m", hence 0x200000 bytes.
        std::string memory = name.size() > 5 ? name.substr(5) : "4m";
        if (memory != "2m" && memory != "4m") return "-video-board cv64:MEMORY takes 2m or 4m";
        z.video = "cv64";
        z.video_memory = memory == "2m" ? 0x200000 : 0x400000;
        z.rom.manufacturer = 0x2140;
        z.rom.product = 0x22;
        z.size = 0x4000000;
    } else if (kind == ZorroBoardConfig::Kind::retinaz3) {
        // Each -video-board retinaz3 adds a board: retinaz3, retinaz3-2, ... as pictures.
        unsigned n = 0;
        for (const ZorroBoardConfig& b : m.zorro) n += b.kind == kind;
        if (n >= 4) return "-video-board: at most 4 retinaz3 boards";
        // The picture name has to differ from board to board, because the test for duplicates
        // further down compares kind and name. The first is "retinaz3", and with one present n is
        // 1 and the next is "retinaz3-2".
        z.video = n ? "retinaz3-" + std::to_string(n + 1) : "retinaz3";
        z.rom.manufacturer = 0x4754;
        z.rom.product = 0x10;
        z.size = 0x1000000;
    }
    bool zorro2 = false;
    if (kind == ZorroBoardConfig::Kind::cv3d) {
        std::string mode = name.size() > 5 ? name.substr(5) : "z3";
        if (mode != "z2" && mode != "z3") return "-video-board cv3d:MODE takes z2 or z3";
        // This kind can sit in either address space. The choice changes the size as well, 4 MB
        // against 256 MB, and sends the board into the Zorro II branch below.
        zorro2 = mode == "z2";
        z.video = "cv3d";
        z.rom.manufacturer = 0x2140;
        z.rom.product = 0x43;
        z.size = zorro2 ? 0x400000 : 0x10000000;
    }
    for (const ZorroBoardConfig& b : m.zorro)
        if (b.kind == kind && b.video == z.video) return "-video-board: one " + z.video + " only";
    if (m.zorro.size() >= 15) return "-video-board: at most 16 Zorro boards";
    // Tells whether a stretch meets a board already placed, using half-open ranges, so neighbours
    // that just touch are allowed. The sums are widened to 64 bits to keep a stretch near the top
    // of the address space from wrapping.
    auto overlaps = [&](uint32_t at, uint32_t size) {
        for (const ZorroBoardConfig& b : m.zorro)
            if (at < uint64_t(b.address) + b.size && b.address < uint64_t(at) + size) return true;
        return false;
    };
    if (zorro2) {
        // As the other Zorro II boards: the towers' 8 MB memory board gives up its lower half.
        for (ZorroBoardConfig& b : m.zorro)
            if (b.kind == ZorroBoardConfig::Kind::memory && b.address == 0x200000 && b.size == 0x800000) {
                // The 8 MB from 0x200000 to 0x9fffff become the 4 MB from 0x600000, which frees
                // the lower half for the search that follows; doing this after the search would be
                // too late. The low three bits of the type are the size code, and 7 means 4 MB. A
                // board that was already halved no longer matches the condition, so it does not
                // shrink twice.
                b.address = 0x600000;
                b.size = 0x400000;
                b.rom.type = uint8_t((b.rom.type & ~0x07) | 0x07);
            }
        // With a 4 MB step there are two candidates, 0x200000 and 0x600000; the second ends
        // exactly at 0xa00000. The steps count from 0x200000, the start of the space. The loop
        // ends at the first free place because z.address is then non-zero.
        for (uint32_t at = 0x200000; at + z.size <= 0xa00000 && !z.address; at += z.size)
            if (!overlaps(at, z.size)) z.address = at;
        if (!z.address) return "-video-board: no free 4 MB left in the Zorro II memory space";
        z.rom.type = uint8_t(zorro_type_z2 | 0x07);
        z.rom.serial = 0x300 + unsigned(m.zorro.size());
        m.zorro.push_back(z);
        return "";
    }
    // Starting at 0x40000000 and stepping by the board's size keeps the address a multiple of that
    // size. With a 64 MB board at 0x40000000, a 256 MB board overlaps there and goes to
    // 0x50000000. `at` is 64 bits wide, so the sums cannot wrap, and the casts lose nothing
    // because `at` stays below 0x80000000.
    for (uint64_t at = 0x40000000; at + z.size <= 0x80000000 && !z.address; at += z.size)
        if (!overlaps(uint32_t(at), z.size)) z.address = uint32_t(at);
    if (!z.address) return "-video-board: no free room in the Zorro III space";
    z.rom.type = zorro_type_z3;
    // The serial number comes from the length of the list before the push, so boards added one
    // after the other get different numbers.
    z.rom.serial = 0x300 + unsigned(m.zorro.size());
    m.zorro.push_back(z);
    return "";
}

} // namespace

// A graphics board: the memory part in Zorro II memory (the first free stretch of its size,
// aligned to it), a register part in the Zorro II I/O space, or one Zorro III board.
std::string add_video_board(MachineConfig& m, const std::string& name) {
    struct Kind {
        const char* name;
        uint16_t manufacturer;
        uint8_t product, register_product;   // 0: no register part
        uint32_t size;
        bool z3;
    };
    // A row with a register product makes two boards, a memory part and a 64 KB register part, and
    // a zero there means the memory board does the whole job. The sizes must be powers of two in
    // the Zorro II rows, and only 2 MB and 4 MB have a size code below.
    static const Kind kinds[] = {
        {"fm2", 0x082c, 0x20, 0, 0x200000, false},      {"rainbow2", 0x0861, 0x20, 0, 0x200000, false},
        {"sd64", 0x0893, 0x0a, 0x0b, 0x400000, false},   {"piccolo", 0x0893, 0x05, 0x06, 0x200000, false},
        {"picasso", 0x0877, 0x0b, 0x0c, 0x200000, false}, {"spectrum", 0x0891, 0x01, 0x02, 0x200000, false},
        {"picasso4", 0x0877, 0x18, 0, 0x2000000, true},
    };
    // Not a Zorro board: it lies behind the accelerator's PCI bridge, so it takes no entry in
    // m.zorro and no address. The effect is the same as that of -pci-bridge, and repeating it
    // changes nothing.
    if (name == "cvppc") {
        m.pci_bridge = true;
        return "";
    }
    // rfind with position 0 tests for a prefix. The text after the colon is checked in
    // add_z3_video_board, so a bad suffix gets the message for that board rather than the general
    // list of names.
    if (name == "cv64" || name.rfind("cv64:", 0) == 0)
        return add_z3_video_board(m, ZorroBoardConfig::Kind::cv64, name);
    if (name == "retinaz3") return add_z3_video_board(m, ZorroBoardConfig::Kind::retinaz3, name);
    if (name == "cv3d" || name.rfind("cv3d:", 0) == 0)
        return add_z3_video_board(m, ZorroBoardConfig::Kind::cv3d, name);
    const Kind* k = nullptr;
    for (const Kind& c : kinds) if (name == c.name) k = &c;
    if (!k) return "-video-board takes fm2, rainbow2, sd64, piccolo, picasso, spectrum, picasso4, cv64[:2m|:4m], retinaz3, cv3d[:z2|:z3] or cvppc";
    // A kind with a register part pushes two entries, so with 14 boards present the list can grow
    // to 16. Testing once here, before the first push, covers both.
    if (m.zorro.size() >= 15) return "-video-board: at most 16 Zorro boards";
    // Asking again for the same board is accepted and does nothing, unlike in add_z3_video_board,
    // where a second board of the same name is an error.
    for (const ZorroBoardConfig& z : m.zorro)
        if (z.kind == ZorroBoardConfig::Kind::video && z.video == name) return "";   // one of each kind
    auto overlaps = [&](uint32_t at, uint32_t size) {
        for (const ZorroBoardConfig& z : m.zorro)
            if (at < uint64_t(z.address) + z.size && z.address < uint64_t(at) + size) return true;
        return false;
    };
    ZorroBoardConfig z;
    z.kind = ZorroBoardConfig::Kind::video;
    z.video = name;
    z.rom.manufacturer = k->manufacturer;
    z.rom.product = k->product;
    z.rom.serial = 0x300 + unsigned(m.zorro.size());
    z.size = k->size;
    if (k->z3) {
        // The step is 32 MB and the space from 0x40000000 to 0x80000000 is a whole number of
        // steps, so the last candidate, 0x7e000000, still fits and no separate test of the end is
        // needed.
        for (uint32_t at = 0x40000000; at < 0x80000000 && !z.address; at += k->size)
            if (!overlaps(at, k->size)) z.address = at;
        if (!z.address) return "-video-board: no free room in the Zorro III space";
        z.rom.type = zorro_type_z3;
        m.zorro.push_back(z);
        return "";
    }
    // The towers' 8 MB memory board fills the space: it gives up its lower half.
    for (ZorroBoardConfig& b : m.zorro)
        if (b.kind == ZorroBoardConfig::Kind::memory && b.address == 0x200000 && b.size == 0x800000) {
            // Has to happen before the search below, which would otherwise find the whole space
            // taken. The board keeps its upper half, and its size code changes to 7 for 4 MB to
            // match. Boards at another address or of another size stay as they are.
            b.address = 0x600000;
            b.size = 0x400000;
            b.rom.type = uint8_t((b.rom.type & ~0x07) | 0x07);
        }
    // With the memory board halved, 0x200000 to 0x5fffff is free. A first 2 MB board takes
    // 0x200000 and a second 0x400000; for a third the remaining candidates overlap the memory
    // board and the search fails. One 4 MB board uses up the same room.
    for (uint32_t at = 0x200000; at + k->size <= 0xa00000 && !z.address; at += k->size)
        if (!overlaps(at, k->size)) z.address = at;
    if (!z.address) return "-video-board: no free " + std::to_string(k->size >> 20) + " MB left in the Zorro II memory space";
    // Size code 7 is 4 MB and 6 is 2 MB. A table row with another Zorro II size would be announced
    // as 2 MB, so this line has to grow along with the table.
    z.rom.type = uint8_t(zorro_type_z2 | (k->size == 0x400000 ? 0x07 : 0x06));
    m.zorro.push_back(z);
    // The memory part is already in the list, so the register part comes after it and its serial
    // number is one higher, for example 0x302 and 0x303 when two boards were there before. Both
    // carry the same name in `video`, which ties them together.
    if (k->register_product) {
        uint32_t at = free_io_slot(m);
        if (!at) return "-video-board: no free 64 KB left in the Zorro II I/O space";
        ZorroBoardConfig r;
        r.kind = ZorroBoardConfig::Kind::video_registers;
        r.video = name;
        r.rom.type = zorro_type_z2 | 0x01;   // 64 KB
        r.rom.manufacturer = k->manufacturer;
        r.rom.product = k->register_product;
        r.rom.serial = 0x300 + unsigned(m.zorro.size());
        r.address = at;
        r.size = 0x10000;
        m.zorro.push_back(r);
    }
    return "";
}

// Zorro II I/O space for the IDE boards: the first free 64 KB from 0xe90000.
std::string add_ide_board(MachineConfig& m, ZorroIdeKind kind) {
    // Reached both from -ide-board and, once per drive, from check_drives. That is why an existing
    // board of the kind counts as success: several drives on one interface must share it.
    if (m.zorro.size() >= 24) return "-ide-board: at most 24 Zorro boards";
    for (const ZorroBoardConfig& z : m.zorro)
        if (z.kind == ZorroBoardConfig::Kind::ide && z.ide == kind) return "";   // one of each kind
    // free_io_slot returns 0 when the space is full, which makes the condition false and leads to
    // the error at the end.
    if (uint32_t at = free_io_slot(m)) {
        const ZorroIdeIdentity& id = zorro_ide_identity(kind);
        ZorroBoardConfig z;
        z.kind = ZorroBoardConfig::Kind::ide;
        z.ide = kind;
        z.rom.type = zorro_type_z2 | 0x01;   // 64 KB
        z.rom.manufacturer = id.manufacturer;
        z.rom.product = id.product;
        z.rom.serial = 0x100 + unsigned(kind);
        z.address = at;
        z.size = ZorroIdeBoard::board_size;
        m.zorro.push_back(z);
        return "";
    }
    return "-ide-board: no free 64 KB left in the Zorro II I/O space";
}

namespace {

// The number of IOBlix boards already present becomes this board's index. It is also the number
// check_board_port expects in "ioblix.B.N", because that function collects the boards in list
// order.
std::string add_ioblix_board(MachineConfig& m, unsigned uarts) {
    unsigned count = 0;
    for (const ZorroBoardConfig& z : m.zorro) count += z.kind == ZorroBoardConfig::Kind::ioblix;
    if (count >= 5) return "-ioblix: at most 5 boards";
    if (m.zorro.size() >= 24) return "-ioblix: at most 24 Zorro boards";
    uint32_t at = free_io_slot(m);
    if (!at) return "-ioblix: no free 64 KB left in the Zorro II I/O space";
    ZorroBoardConfig z;
    z.kind = ZorroBoardConfig::Kind::ioblix;
    z.index = count;
    // May be 0 to 4, as the -ioblix option checks it before calling. check_board_port compares
    // port numbers with this count, so a port beyond the fitted UARTs is refused.
    z.uarts = uarts;
    z.rom.type = zorro_type_z2 | 0x01;   // 64 KB
    z.rom.manufacturer = IoblixBoard::manufacturer;
    z.rom.product = IoblixBoard::product;
    z.rom.serial = 0x200 + count;
    z.address = at;
    z.size = IoblixBoard::board_size;
    m.zorro.push_back(z);
    return "";
}

// Serves both as the limit for adding a board and as the bound for board numbers in "a2232.B.P",
// so the numbering starts at 0 and has no gaps.
unsigned a2232_count(const MachineConfig& m) {
    unsigned n = 0;
    for (const ZorroBoardConfig& z : m.zorro) n += z.kind == ZorroBoardConfig::Kind::a2232;
    return n;
}

// "-a2232 crystal=normal|turbo,prototype=on,firmware-stall=on", every key optional.
std::string add_a2232_board(MachineConfig& m, const std::string& value) {
    A2232Settings s;
    // An empty value means the option was given without one and leaves the default settings.
    // Otherwise the list is walked item by item; when no comma is left, `comma` becomes the length
    // and `at` ends up past it, which stops the loop.
    for (size_t at = 0; !value.empty() && at <= value.size();) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        std::string item = value.substr(at, comma - at);
        at = comma + 1;
        size_t eq = item.find('=');
        // An item without '=' gets an empty value, which neither the crystal test nor on_off
        // accepts, so it falls through to the error. The same happens to the empty item after a
        // trailing comma.
        std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "crystal" && (val == "normal" || val == "turbo")) s.turbo = val == "turbo";
        else if (key == "prototype" && on_off(val, s.prototype)) {}
        else if (key == "firmware-stall" && on_off(val, s.firmware_stall)) {}
        else return "-a2232: '" + item + "' (crystal=normal|turbo, prototype=on|off, firmware-stall=on|off)";
    }
    // The value is parsed completely before the machine is touched. n is taken before the push, so
    // the first board has number 0 and serial number 0x2232.
    unsigned n = a2232_count(m);
    if (n >= 5) return "-a2232: at most 5 boards";
    if (m.zorro.size() >= 24) return "-a2232: at most 24 Zorro boards";
    uint32_t at = free_io_slot(m);
    if (!at) return "-a2232: no free 64 KB left in the Zorro II I/O space";
    ZorroBoardConfig z;
    z.kind = ZorroBoardConfig::Kind::a2232;
    z.a2232 = s;
    z.rom.type = zorro_type_z2 | 0x01;   // 64 KB
    z.rom.manufacturer = A2232Board::manufacturer;
    z.rom.product = s.prototype ? A2232Board::product_prototype : A2232Board::product;
    z.rom.serial = 0x2232 + n;
    z.address = at;
    z.size = A2232Board::board_size;
    m.zorro.push_back(z);
    return "";
}

// Must run after all options have been applied, because -port may stand before the -a2232 or
// -ioblix that adds its board. It is shared by -port and -port-event; the caller puts the option's
// name in front of the message.
std::string check_board_port(const MachineConfig& m, const BoardPortName& p) {
    if (p.kind == "a2232") {
        if (p.board > 4) return p.text + ": A2232 boards are numbered 0-4";
        if (p.port >= A2232Board::ports) return p.text + ": A2232 ports are numbered 0-6";
        if (p.board >= a2232_count(m))
            return p.text + ": there is no A2232 board " + std::to_string(p.board) + " (each -a2232 adds one)";
        return "";
    }
    if (p.kind == "ioblix") {
        // Collects the IOBlix boards in the order of the Zorro list, so that p.board counts boards
        // of this kind and not places in the whole list.
        std::vector<const ZorroBoardConfig*> boards;
        for (const ZorroBoardConfig& z : m.zorro)
            if (z.kind == ZorroBoardConfig::Kind::ioblix) boards.push_back(&z);
        // Comes before the port test because that one indexes `boards` with p.board.
        if (p.board >= boards.size())
            return p.text + ": there is no IOBlix board " + std::to_string(p.board) + " (each -ioblix adds one)";
        if (p.port >= boards[p.board]->uarts)
            return p.text + ": IOBlix board " + std::to_string(p.board) + " has UARTs 0-" +
                   std::to_string(int(boards[p.board]->uarts) - 1);
        return "";
    }
    return p.text + ": no such board port (a2232.B.P, ioblix.B.N)";
}

// Checks each IDE drive against the interface it asks for and adds the Zorro IDE board a drive
// needs, which is why the machine is not const. It has to wait until all options are read, since
// the doubler and the other drives may come later on the command line.
std::string check_drives(MachineConfig& m) {
    using I = IdeDriveConfig::Interface;
    for (size_t i = 0; i < m.ide_drives.size(); i++) {
        // The reference stays valid although boards are added in the loop: add_ide_board appends
        // to m.zorro and does not touch m.ide_drives.
        IdeDriveConfig& d = m.ide_drives[i];
        unsigned channels = 0;
        if (d.where == I::gayle) {
            if (m.gayle_ide == GayleIdeStyle::none) return d.name() + ": this machine has no IDE interface on its main board";
            // The main board has one channel, and a second one with the doubler. A "-drive bus=1"
            // on the main board does not switch the doubler on by itself, so without -ide-doubler,
            // or an option that implies it, the drive is refused below.
            channels = m.ide_doubler ? 2 : 1;
        } else {
            ZorroIdeKind kind = d.where == I::buddha ? ZorroIdeKind::buddha
                                : d.where == I::catweasel ? ZorroIdeKind::catweasel : ZorroIdeKind::xsurf;
            // An -ide-board option is not required for a drive there: the board is made on demand,
            // and a second drive on the same interface finds it present. This can still fail when
            // the Zorro list or the I/O space is full.
            if (std::string why = add_ide_board(m, kind); !why.empty()) return why;
            channels = zorro_ide_identity(kind).channels;
        }
        // parse_drive lets through channels 0 to 2 for any interface, and here the number is held
        // against the real count. Channels count from 0, so with one channel just 0 passes.
        if (d.channel >= channels) return d.name() + ": that interface has " + std::to_string(channels) + " channel(s)";
        // Compares with the drives before this one, which is enough to meet each pair once. The
        // later drive of a clashing pair is the one named in the message.
        for (size_t k = 0; k < i; k++)
            if (m.ide_drives[k].where == d.where && m.ide_drives[k].channel == d.channel && m.ide_drives[k].unit == d.unit)
                return d.name() + ": two drives on one position";
    }
    return "";
}

// Numbers split at colons (none past 32 bits); false at the first that is not one.
bool colon_numbers(const std::string& v, std::vector<uint64_t>& parts) {
    // Appends to `parts` and keeps what it already added when it fails, so callers pass an empty
    // vector and drop it on false. "0x1000:512" gives 4096 and 512. An empty piece, also one after
    // a final colon, is refused because number() refuses empty text.
    size_t start = 0;
    for (;;) {
        size_t colon = v.find(':', start);
        uint64_t x;
        if (!number(v.substr(start, colon == std::string::npos ? std::string::npos : colon - start), x) || x > 0xffffffff)
            return false;
        parts.push_back(x);
        if (colon == std::string::npos) return true;
        start = colon + 1;
    }
}

// -zorro-board MANUFACTURER:PRODUCT:ADDRESS:SIZE, already split.
std::string add_zorro_board(MachineConfig& m, const std::vector<uint64_t>& parts) {
    // The size test comes first in each of these conditions since the elements may not exist. The
    // parts are 64-bit values below 2^32, so address plus size cannot wrap here.
    bool zorro3 = parts.size() == 4 && parts[2] >= 0x40000000 && parts[2] + parts[3] <= 0x80000000;
    bool in_window = parts.size() == 4 &&
                     ((parts[2] >= 0x200000 && parts[2] + parts[3] <= 0xa00000) ||
                      (parts[2] >= 0xe80000 && parts[2] + parts[3] <= 0xf00000) || zorro3);
    // The order matters: a size of 0 is caught by the 64 KB minimum before the remainder is taken,
    // which would otherwise divide by zero. parts[3] & (parts[3] - 1) is zero for a power of two,
    // and the remainder then requires the address to be a multiple of the size.
    if (parts.size() != 4 || parts[0] > 0xffff || parts[1] > 0xff || parts[3] < 0x10000 || parts[3] > 0x800000 ||
        (parts[3] & (parts[3] - 1)) || parts[2] % parts[3] || !in_window)
        return "-zorro-board takes MANUFACTURER:PRODUCT:ADDRESS:SIZE: a power-of-two size from 64 KB to 8 MB, "
               "aligned, inside 0x200000-0x9fffff or 0xe80000-0xefffff (Zorro II) or 0x40000000-0x7fffffff (Zorro III)";
    if (m.zorro.size() >= 24) return "-zorro-board: at most 24 boards";
    ZorroBoardConfig z;
    unsigned code = 1;   // Zorro II size codes: 1 = 64 KB doubling up to 7 = 4 MB, 0 = 8 MB
    // Counts the doublings from 64 KB. For 1 MB (0x100000) there are four, so the code goes from 1
    // to 5; for 8 MB there are seven and the mask turns 8 into 0.
    for (uint64_t sz = 0x10000; sz < parts[3]; sz <<= 1) code = (code + 1) & 7;
    z.rom.type = uint8_t((zorro3 ? zorro_type_z3 : zorro_type_z2) | code);
    z.rom.manufacturer = uint16_t(parts[0]);
    z.rom.product = uint8_t(parts[1]);
    z.address = uint32_t(parts[2]);
    z.size = uint32_t(parts[3]);
    m.zorro.push_back(z);
    return "";
}

// What an option works on: the run's settings, the option as named with one dash, its value.
struct OptionStep {
    // References into the caller's RunOptions. `m` is the machine inside `o`, so a change through
    // either is seen through the other, and neither may outlive the parse_options call that made
    // the step.
    RunOptions& o;
    MachineConfig& m;
    // `a` is rewritten to the one-dash form before each call, which lets one function serve
    // several options and tell them apart by name. `v` is empty for an option without a value.
    std::string a, v;
    std::optional<bool> pal;     // -pal or -ntsc, applied after the others
    bool agnus_given = false;    // an -agnus-id stays over the standard's
};

// One option, from which both the parser and -help are made. `arg` is what its value looks
// like (empty: it takes none; in brackets: it may take one, when the next word is not an
// option).
struct Option {
    // Compared with the argument after its double dash has become a single one, so names are
    // written with one dash. The order of the table is the order of the help text.
    const char* name;
    const char* arg;
    std::string (*apply)(OptionStep& s);   // null: a help line for another form of the option above
    const char* text;
};

// -timeout-virtual and -timeout.
std::string set_timeout(OptionStep& s) {
    double t;
    // Zero is refused too, so a guard that was asked for has a positive length. The name and value
    // are repeated in the message because two options share the function.
    if (!real(s.v, t) || t <= 0) return "bad " + s.a + " '" + s.v + "'";
    (s.a == "-timeout" ? s.o.wall_timeout : s.o.virtual_timeout) = t;
    return {};
}

// -core-mhz and -bus-mhz.
std::string set_clock_rate(OptionStep& s) {
    double mhz;
    // The rate is given in MHz and kept in whole Hz. Rounding rather than cutting matters because
    // a decimal fraction such as 66.6 has no exact binary form, and the product may fall just
    // below the whole number.
    if (!real(s.v, mhz) || mhz < 1 || mhz > 5000) return "bad " + s.a + " '" + s.v + "'";
    (s.a == "-core-mhz" ? s.m.core_hz : s.m.bus_hz) = uint64_t(std::llround(mhz * 1e6));
    return {};
}

// -hid0, -hid1, -l2cr and -l3cr: a register's value at entry.
std::string set_entry_register(OptionStep& s) {
    uint64_t n;
    // The four registers are 32 bits wide. Below, a name that is not one of the first three means
    // L3CR, so another option sharing this function needs its own case there.
    if (!number(s.v, n) || n > 0xffffffff) return "bad " + s.a + " value '" + s.v + "'";
    (s.a == "-hid0" ? s.m.hid0 : s.a == "-hid1" ? s.m.hid1 : s.a == "-l2cr" ? s.m.l2cr : s.m.l3cr) = uint32_t(n);
    return {};
}

// -hda to -hdd: a disk at a fixed place.
std::string add_drive_at(OptionStep& s) {
    IdeDriveConfig d;
    d.file = s.v;
    // The letter gives the place: hda is 0/0, hdb 0/1, hdc 1/0 and hdd 1/1 as channel/unit, the
    // same layout parse_position uses for -media-event.
    d.channel = s.a == "-hdc" || s.a == "-hdd";
    d.unit = s.a == "-hdb" || s.a == "-hdd";
    // The second channel exists only with the doubler, and check_drives would refuse the drive
    // without it.
    if (d.channel) s.m.ide_doubler = true;
    s.m.ide_drives.push_back(d);
    return {};
}

// -fd0 to -fd3, -floppy, -fd-type, -fd-event and -fd-fault.
std::string floppy_option(OptionStep& s) {
    // The option's name goes along because the floppy options share this one entry and the parser
    // needs to know which of them was given.
    return parse_floppy_option(s.a, s.v, s.o);
}

// -rtc and -rtc-base: the battery clock's start.
std::string set_clock_start(OptionStep& s) {
    // Dropping the fixed start means host time, which also undoes an earlier -rtc or -rtc-base.
    // The word is accepted for -rtc alone; with -rtc-base it goes to parse_time and is refused as
    // a date.
    if (s.a == "-rtc" && s.v == "host") {
        s.m.clock_start.reset();
        return {};
    }
    ClockTime t;
    if (!parse_time(s.v, t)) return s.a + " takes YYYY-MM-DDTHH:MM:SS between 1970 and 2069";
    s.m.clock_start = t;
    return {};
}

// The entries are captureless lambdas or plain functions, so they convert to the function pointer
// in Option and keep no state of their own; what has to last beyond one option goes into
// OptionStep or the settings. An entry that returns a text stops the parsing.
const Option options[] = {
    {"-machine", "NAME",
     [](OptionStep& s) -> std::string {
         return {};   // taken before the others, so that they change its preset
     },
     "a4000 (default: A4000, AGA), a1200 (Gayle), a3000 (ECS), a4000t; help lists them"},
    {"-cpu", "NAME",
     [](OptionStep& s) -> std::string {
         // There is no separate case for "help": a name the lookup does not know ends in the
         // message that lists the known ones, and that is how -cpu help works.
         auto pvr = cpu_pvr_by_name(s.v);
         if (!pvr) {
             std::string names;
             for (const CpuModelName& c : cpu_model_names()) names += " " + std::string(c.name);
             return "unknown processor '" + s.v + "' (known:" + names + ")";
         }
         s.m.pvr = *pvr;
         return {};
     },
     "processor model (604e default; -cpu help lists them)"},
    {"-pvr", "VALUE",
     [](OptionStep& s) -> std::string {
         uint64_t n;
         if (!number(s.v, n) || n > 0xffffffff) return "bad -pvr value '" + s.v + "'";
         s.m.pvr = uint32_t(n);
         return {};
     },
     "any processor version value"},
    {"-m", "MEGABYTES",
     [](OptionStep& s) -> std::string {
         uint64_t n;
         // 1016 is the 1 GB limit less the lowest RAM base of 8 MB. Whether the size fits above
         // the base actually chosen is tested at the end of parse_options, since -ram-base may
         // follow. 1016 << 20 still fits in 32 bits.
         if (!number(s.v, n) || n < 8 || n > 1016 || n % 2)
             return "-m takes an even number of megabytes from 8 to 1016 (896 with the default -ram-base)";
         s.m.ram_size = uint32_t(n << 20);
         return {};
     },
     "board RAM, a multiple of 2 (default 64; 32 on the a1200)"},
    {"-ram-base", "ADDR",
     [](OptionStep& s) -> std::string {
         uint64_t n;
         if (!number(s.v, n) || n % 0x800000 || n == 0 || n >= 0x40000000)
             return "-ram-base takes an 8 MB-aligned address from 8 MB below 1 GB";
         s.m.ram_base = uint32_t(n);
         return {};
     },
     "physical address of board RAM, 8 MB-aligned (default 0x08000000)"},
    {"-chip-kb", "KB",
     [](OptionStep& s) -> std::string {
         uint64_t n;
         if (!number(s.v, n) || (n != 512 && n != 1024 && n != 2048)) return "-chip-kb takes 512, 1024 or 2048";
         s.m.chip_ram = uint32_t(n << 10);
         return {};
     },
     "chip RAM: 512, 1024 or 2048 (default)"},
    {"-pal", "",
     [](OptionStep& s) -> std::string {
         // Just remembered here and applied after the loop, so the position among the other
         // options does not matter; of several -pal and -ntsc the last one counts.
         s.pal = true;
         return {};
     },
     "PAL timing (default)"},
    {"-ntsc", "",
     [](OptionStep& s) -> std::string {
         s.pal = false;
         return {};
     },
     "NTSC timing"},
    {"-kernel", "FILE",
     [](OptionStep& s) -> std::string {
         s.o.kernel = s.v;
         return {};
     },
     "the kernel's ELF image (required)"},
    {"-initrd", "FILE",
     [](OptionStep& s) -> std::string {
         s.o.initrd = s.v;
         // Kept apart from the file name, so a RAM disk that was asked for can be told from one
         // that was not, whatever the name is.
         s.o.has_initrd = true;
         return {};
     },
     "initial RAM disk, placed page-aligned at the top of memory"},
    {"-append", "TEXT",
     [](OptionStep& s) -> std::string {
         if (s.v.size() > 4000) return "-append: at most 4000 characters";
         s.o.append = s.v;
         return {};
     },
     "kernel command line"},
    {"-serial", "BACKEND",
     [](OptionStep& s) -> std::string {
         s.o.serial = s.v;
         return {};
     },
     "stdio (default), file:PATH, pty, tcp:PORT (loopback), none"},
    {"-serial-lines", "fd:N",
     [](OptionStep& s) -> std::string {
         s.o.serial_lines = s.v;
         return {};
     },
     "modem lines and breaks of the serial port over descriptor N"},
    {"-serial-record", "FILE",
     [](OptionStep& s) -> std::string {
         // An empty name would quietly record nothing.
         if (s.v.empty()) return "-serial-record takes a FILE";
         s.o.serial_record = s.v;
         return {};
     },
     "record what crosses the serial port, both ways, with virtual-time stamps, in the "
     "record format pppdump reads (1/2 sent/received, 5/6 time steps, 7 start time)"},
    {"-keyboard", "stdio|tcp:PORT|file:SCRIPT",
     [](OptionStep& s) -> std::string {
         s.o.keyboard = s.v;
         return {};
     },
     "keys typed on the Amiga keyboard, as a key script (below)"},
    {"-key-at", "ADDRESS:N:KEYCODE",
     [](OptionStep& s) -> std::string {
         // One breakpoint only: a second would silently replace the first.
         if (s.o.key_at) return "-key-at is given once";
         const std::string& v = s.v;
         uint64_t address = 0, hit = 0, code = 0;
         size_t c1 = v.find(':'), c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
         // Signs, blanks and numbers past 64 bits are refused, not wrapped or cut.
         std::string at = c2 == std::string::npos ? "" : v.substr(0, c1);
         // The address is hexadecimal with or without its prefix, while number() needs the prefix
         // to see that: "1000" becomes "0x1000", which is 4096. The count and the keycode get no
         // such treatment and are decimal unless written with 0x.
         if (at.rfind("0x", 0) != 0) at = "0x" + at;
         // A missing second colon is tested first because c2 + 1 would wrap to 0 further along the
         // chain. The set of allowed characters shuts out the signs and blanks strtoull would
         // skip, and address & 3 requires a multiple of 4, where an instruction can stand.
         if (c2 == std::string::npos || v.find_first_not_of("0123456789abcdefABCDEFx:") != std::string::npos ||
             !number(at, address) || !number(v.substr(c1 + 1, c2 - c1 - 1), hit) || !number(v.substr(c2 + 1), code) ||
             address > 0xffffffffull || (address & 3) || hit == 0 || hit > 0xffffffffull || code > 0x77)
             return "-key-at takes ADDRESS:N:KEYCODE (a word address in hex, N from 1 to 4294967295, a keycode up to 0x77)";
         s.o.key_at = RunOptions::KeyAt{uint32_t(address), hit, uint8_t(code)};
         return {};
     },
     "send that key the Nth time the processor reaches ADDRESS (hex), and take its interrupt there"},
    {"-mouse", "stdio|tcp:PORT|file:SCRIPT",
     [](OptionStep& s) -> std::string {
         s.o.mouse = s.v;
         return {};
     },
     "mouse moves and buttons, as a key script (below)"},
    {"-nographic", "",
     [](OptionStep& s) -> std::string {
         return {};
     },
     "accepted; there is no window (pictures come from -display)"},
    {"-display", "png:FILE[,of=SCREEN][,on=TEXT] | off",
     [](OptionStep& s) -> std::string {
         if (s.v == "off") {
             s.m.chip_display = false;
             return {};
         }
         return DisplayCapture::parse(s.v, s.o.display_path, s.o.display_trigger, s.o.display_screen);
     },
     "off: no model of the chip set's picture (its registers are stored nowhere, VPOSR always says long frame; for measuring the model's cost); png: the chip set's screen as a PNG: at the end of the run, or at the next whole picture after console text TEXT (FILE ending in / : a directory of numbered frames); of=SCREEN takes a graphics board's picture instead, SCREEN being its -video-board name (fm2, rainbow2, cvppc, sd64, piccolo, picasso, spectrum, picasso4, cv64, retinaz3, retinaz3-2, ..., cv3d)"},
    {"-gdb", "tcp::PORT",
     [](OptionStep& s) -> std::string {
         const std::string& v = s.v;
         std::string port = v.rfind("tcp::", 0) == 0 ? v.substr(5) : v.rfind("tcp:", 0) == 0 ? v.substr(4) : "";
         // The stub listens on the loopback only; naming it is allowed.
         for (const char* host : {"127.0.0.1:", "localhost:"})
             if (port.rfind(host, 0) == 0) port = port.substr(strlen(host));
         uint64_t n;
         if (!number(port, n) || n == 0 || n > 65535) return "-gdb takes tcp::PORT (loopback)";
         s.o.gdb_port = int(n);
         return {};
     },
     "GDB remote stub on 127.0.0.1:PORT"},
    {"-S", "",
     [](OptionStep& s) -> std::string {
         s.o.wait_for_debugger = true;
         return {};
     },
     "wait for the debugger before the first instruction"},
    {"-trace", "LIST",
     [](OptionStep& s) -> std::string {
         const std::string& v = s.v;
         size_t start = 0;
         while (start <= v.size()) {
             size_t comma = v.find(',', start);
             std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
             // Flags are set and not cleared, so several -trace options add up. An empty item
             // matches no name and is an error.
             if (item == "exceptions") s.o.trace_exceptions = true;
             else if (item == "board") s.o.trace_board = true;
             else if (item == "instructions") s.o.trace_instructions = true;
             else if (item == "display") s.o.trace_display = true;
             else return "unknown trace '" + item + "' (exceptions, instructions, board, display)";
             if (comma == std::string::npos) break;
             start = comma + 1;
         }
         return {};
     },
     "exceptions, instructions, board, display (comma-separated), to stderr; display: every picture-register write with its frame, beam line and clock"},
    {"-led-log", "FILE",
     [](OptionStep& s) -> std::string {
         s.o.led_log = s.v;
         return {};
     },
     "log power-LED changes and beeps with their emulated time"},
    {"-audio-wav", "FILE",
     [](OptionStep& s) -> std::string {
         s.o.audio_wav = s.v;
         return {};
     },
     "at the end: Paula's mixed audio channels (0 and 3 left, 1 and 2 right) as a 44.1 kHz 16-bit "
     "stereo WAV file, from the first channel start to the last stop"},
    {"-icount-limit", "N",
     [](OptionStep& s) -> std::string {
         uint64_t n;
         if (!number(s.v, n) || !n) return "bad -icount-limit '" + s.v + "'";
         s.o.icount_limit = n;
         return {};
     },
     "stop after N instructions (exit 6)"},
    {"-timeout-virtual", "SECONDS", set_timeout,
     "stop after this much emulated time (exit 6)"},
    {"-timeout", "SECONDS", set_timeout,
     "stop after this much host time (exit 6)"},
    {"-watch-heartbeat", "TEXT:SECONDS",
     [](OptionStep& s) -> std::string {
         // The text may hold colons itself: the seconds follow the last one.
         size_t colon = s.v.rfind(':');
         double t;
         // Searching from the end allows "login: ok:30", which gives the text "login: ok" and 30
         // seconds. A colon at position 0 would mean an empty text and is refused.
         if (colon == std::string::npos || colon == 0 || !real(s.v.substr(colon + 1), t) || t <= 0 || t > 1e6)
             return "-watch-heartbeat takes TEXT:SECONDS (a text and 0 to 1e6 seconds), not '" + s.v + "'";
         s.o.heartbeat_text = s.v.substr(0, colon);
         s.o.heartbeat_seconds = t;
         return {};
     },
     "stop when no console line has held TEXT for this much emulated time (exit 7)"},
    {"-stats", "",
     [](OptionStep& s) -> std::string {
         s.o.stats = true;
         return {};
     },
     "at the end: guest instructions, emulated and host time, MIPS, the last console output's instruction, "
     "whether the run was paced"},
    {"-net", "BOARD[,KEY=VALUE...]",
     [](OptionStep& s) -> std::string {
         if (std::string why = parse_net_option(s.v, s.o); !why.empty()) return "-net: " + why;
         return {};
     },
     "an Ethernet port (repeatable, one per board): BOARD ariadne2, hydra, a2065 or ariadne "
     "(adds a board; on the LANCE boards serial=N the board's serial number, the source of its "
     "address, id=0x02025a00|0x02027000|0x041d0100 the A2065's Zorro id, part=N the Am79C960's part "
     "number), "
     "xsurf (fits the X-Surf's chip, adding the board if needed), or ne2000 or ne1000 (a card in the "
     "a1200's PCMCIA slot; prom=ctron: its PROM without the NE mark; cis=other|base-past-end|"
     "short-entry: a CIS of another function, a configuration register past attribute memory, a "
     "configuration entry cut short); tap=IFNAME an existing TAP device (else "
     "the cable is unplugged: frames sent are dropped and counted); mac=XX:XX:XX:XX:XX:XX the address "
     "PROM; pcap=FILE records what the port sees; fault=overrun@N|tx-hang@N|bad-next@N|bad-count@N|"
     "no-reset-ack (repeatable): the Nth received frame finds the ring full, the Nth transmit never "
     "completes, the Nth stored frame's header has a bad next page or byte count; the reset port "
     "does not reset the chip; on the LANCE boards miss@N|merr@N|rx-error@N|long-count@N|"
     "short-count@N|runt-count@N: the Nth frame is missed or meets a memory error, the Nth stored "
     "frame is marked with a CRC error or gets a message count too long, too short, or shorter "
     "than a link header and its FCS"},
    {"-pace", "on|off",
     [](OptionStep& s) -> std::string {
         if (s.v != "on" && s.v != "off") return "-pace takes on or off";
         s.o.pace = s.v == "on" ? RunOptions::Pace::on : RunOptions::Pace::off;
         return {};
     },
     "keep emulated time from running ahead of host time (default: on while a TAP port or a "
     "pty or tcp: serial backend (-serial, -port) is attached, or the console is -serial stdio on a "
     "terminal: peers that keep real timers)"},
    {"-strict", "",
     [](OptionStep& s) -> std::string {
         s.m.strict = true;
         return {};
     },
     "processor traps instructions and registers its model lacks"},
    {"-no-tlb", "",
     [](OptionStep& s) -> std::string {
         s.m.tlb = false;
         return {};
     },
     "processor without its translation cache (every access walks)"},
    {"-strict-user-alignment", "",
     [](OptionStep& s) -> std::string {
         s.m.strict_user_alignment = true;
         return {};
     },
     "misaligned user integer accesses raise an alignment exception"},
    {"-jit", "on|off",
     [](OptionStep& s) -> std::string {
         if (s.v != "on" && s.v != "off") return "-jit takes on or off";
         // Asking for generated code on a host that cannot run it is an error rather than a silent
         // change to the interpreter. "-jit off" is accepted on such a host.
         if (s.v == "on" && !Cpu::jit_supported()) return "-jit on: this host has no code generator (x86-64 only)";
         // jit holds the resulting setting, which parse_options has preset from what the host
         // supports. jit_asked becomes true only for an explicit "on", so that the default can be
         // told from a request.
         s.m.jit = s.o.jit_asked = s.v == "on";
         return {};
     },
     "run straight code as generated host code (default on where the host has it: x86-64)"},
    {"-core-mhz", "MHZ", set_clock_rate,
     "core clock (default 200)"},
    {"-bus-mhz", "MHZ", set_clock_rate,
     "bus clock; the time base runs at a quarter of it"},
    {"-cia-cost", "N",
     [](OptionStep& s) -> std::string {
         uint64_t n;
         if (!number(s.v, n) || n < 1 || n > 16) return "-cia-cost takes 1 to 16";
         s.m.cia_access_eclocks = unsigned(n);
         return {};
     },
     "E-clock cycles each CIA access takes"},
    {"-custom-cost", "NS",
     [](OptionStep& s) -> std::string {
         uint64_t n;
         if (!number(s.v, n) || n > 100000) return "-custom-cost takes 0 to 100000 nanoseconds";
         // The setting is kept in picoseconds: 100 ns is stored as 100000. The limit of 100000 ns
         // keeps the product at 10^8.
         s.m.custom_access_ps = n * 1000;
         return {};
     },
     "nanoseconds each custom-chip access takes (default 0)"},
    {"-hid0", "VALUE", set_entry_register,
     "HID0 at entry (default 0xc000: caches on)"},
    {"-hid1", "VALUE", set_entry_register,
     "HID1 at entry"},
    {"-l2cr", "VALUE", set_entry_register,
     "L2CR at entry"},
    {"-l3cr", "VALUE", set_entry_register,
     "L3CR at entry"},
    {"-model", "N",
     [](OptionStep& s) -> std::string {
         uint64_t n;
         if (!number(s.v, n) || n > 0xff) return "bad -model value '" + s.v + "'";
         s.m.model = unsigned(n);
         return {};
     },
     "Amiga model number in the boot records"},
    {"-chipset", "N",
     [](OptionStep& s) -> std::string {
         uint64_t n;
         if (!number(s.v, n) || n > 0xff) return "bad -chipset value '" + s.v + "'";
         s.m.chipset = unsigned(n);
         return {};
     },
     "chip-set code in the boot records (1 OCS, 2 ECS, 3 AGA)"},
    {"-agnus-id", "N",
     [](OptionStep& s) -> std::string {
         uint64_t n;
         // Seven bits, as the value goes into bits 8 to 14 of the register.
         if (!number(s.v, n) || n > 0x7f) return "bad -agnus-id value '" + s.v + "'";
         s.m.chips.agnus_id = uint8_t(n);
         // Tells parse_options to put this value back after -pal or -ntsc has been applied;
         // otherwise the standard's own identification would replace it.
         s.agnus_given = true;
         return {};
     },
     "Agnus/Alice identification in VPOSR bits 8-14"},
    {"-deniseid", "VALUE",
     [](OptionStep& s) -> std::string {
         uint64_t n;
         if (!number(s.v, n) || n > 0xffff) return "bad -deniseid value '" + s.v + "'";
         s.m.chips.deniseid = uint16_t(n);
         return {};
     },
     "value of the Denise/Lisa identification register"},
    {"-pci-bridge", "",
     [](OptionStep& s) -> std::string {
         s.m.pci_bridge = true;
         return {};
     },
     "the accelerator board has its PCI bridge, with the CVisionPPC's Permedia2 behind it (-display ...,of=cvppc)"},
    {"-rom-shadow", "",
     [](OptionStep& s) -> std::string {
         s.m.rom_shadow = true;
         return {};
     },
     "the 512 KB below the vector window hold a ROM copy"},
    {"-rtc", "host|YYYY-MM-DDTHH:MM:SS", set_clock_start,
     "battery clock set from the host time (UTC) or a fixed time"},
    {"-rtc-base", "YYYY-MM-DDTHH:MM:SS", set_clock_start,
     "battery-clock start (default: host time, UTC)"},
    {"-rtc-stuck", "",
     [](OptionStep& s) -> std::string {
         s.m.clock_stuck = true;
         return {};
     },
     "the battery clock never advances"},
    {"-rtc-12h", "",
     [](OptionStep& s) -> std::string {
         s.m.clock_12_hour = true;
         return {};
     },
     "A2000-style clock in 12-hour mode"},
    {"-mouse-button", "",
     [](OptionStep& s) -> std::string {
         s.m.mouse_button = true;
         return {};
     },
     "left mouse button held from the start"},
    {"-ipl-raw-report", "",
     [](OptionStep& s) -> std::string {
         s.m.ipl_raw_report = true;
         return {};
     },
     "interrupt-level register reports Paula's level unmasked"},
    {"-mem-chunk", "ADDR:SIZE",
     [](OptionStep& s) -> std::string {
         std::vector<uint64_t> parts;
         if (!colon_numbers(s.v, parts)) return "bad -mem-chunk value '" + s.v + "'";
         if (parts.size() != 2) return "-mem-chunk takes ADDR:SIZE";
         // Both parts are below 2^32 and the sum is made in 64 bits, so a chunk reaching past 4 GB
         // is seen as such. A chunk that ends exactly at 4 GB is accepted.
         uint64_t end = parts[0] + parts[1];
         if (!parts[1] || parts[1] > (256u << 20) || end > 0x100000000ull) return "-mem-chunk: at most 256 MB, below 4 GB";
         // Below 16 MB a chunk must lie between 0x200000 and 0xd80000: 0xc00000 with 0x180000
         // bytes ends exactly at the limit and passes. From 16 MB up this test does not apply.
         // Overlap with board RAM is checked at the end of parse_options, when base and size are
         // final.
         if (parts[0] < 0x200000 || (parts[0] < 0x1000000 && end > 0xd80000))
             return "-mem-chunk: not over chip RAM or the Amiga's device space";
         s.m.extra_chunks.push_back({uint32_t(parts[0]), uint32_t(parts[1])});
         return {};
     },
     "one more memory-chunk record (repeatable)"},
    {"-zorro-board", "MAN:PROD:ADDR:SIZE",
     [](OptionStep& s) -> std::string {
         std::vector<uint64_t> parts;
         if (!colon_numbers(s.v, parts)) return "bad -zorro-board value '" + s.v + "'";
         return add_zorro_board(s.m, parts);
     },
     "one more Zorro board with that identity (repeatable)"},
    {"-no-zorro", "",
     [](OptionStep& s) -> std::string {
         s.m.zorro.clear();
         return {};
     },
     "none of the preset's Zorro boards"},
    {"-bootinfo", "TAG[:HEX]",
     [](OptionStep& s) -> std::string {
         const std::string& v = s.v;
         size_t colon = v.find(':');
         uint64_t tag;
         if (!number(v.substr(0, colon), tag) || tag == 0 || tag > 0xffff) return "-bootinfo takes TAG[:HEX], a non-zero tag";
         BootRecord rec{uint16_t(tag), {}};
         std::string hex = colon == std::string::npos ? "" : v.substr(colon + 1);
         // Two hex digits make a byte, so an odd count is refused and 2000 digits are 1000 bytes.
         // Without a colon the text is empty and the record has a tag and no data.
         if (hex.size() % 2 || hex.size() > 2000) return "-bootinfo data must be whole bytes of hex, at most 1000";
         for (size_t k = 0; k < hex.size(); k += 2) {
             uint64_t b;
             // The prefix is added so that number() reads the pair as hex: "1f2a" gives 0x1f and
             // 0x2a, and "08" is 8 instead of a bad octal number. The record is stored after the
             // whole text has passed.
             if (!number("0x" + hex.substr(k, 2), b)) return "bad hex in -bootinfo '" + v + "'";
             rec.data.push_back(uint8_t(b));
         }
         s.o.extra_records.push_back(rec);
         return {};
     },
     "one more boot record with raw data (repeatable)"},
    {"-bootinfo-empty", "",
     [](OptionStep& s) -> std::string {
         s.o.no_records = true;
         return {};
     },
     "no boot records but the end record"},
    {"-pcmcia-card", "",
     [](OptionStep& s) -> std::string {
         // A small memory card: a device tuple, a version tuple, the end.
         s.m.pcmcia_cis = {0x01, 0x03, 0xd9, 0x01, 0xff, 0x15, 0x06, 0x04, 0x01, 'R', 'U', 'Z', 0x00, 0xff};
         return {};
     },
     "a card in the A1200's PCMCIA slot"},
    {"-hda", "FILE", add_drive_at,
     "disk image as master of the main board's IDE channel (A4000/A1200 Gayle)"},
    {"-hdb", "FILE", add_drive_at,
     "disk image as slave of that channel"},
    {"-hdc", "FILE", add_drive_at,
     "master of the IDE doubler's channel (implies -ide-doubler)"},
    {"-hdd", "FILE", add_drive_at,
     "slave of the IDE doubler's channel (implies -ide-doubler)"},
    {"-drive", "KEY=VALUE,...",
     [](OptionStep& s) -> std::string {
         // -drive has two sets of keys, and the specification itself decides which parser gets it.
         // The drive joins its list only when the whole text was accepted; position and clashes
         // are checked after the last option.
         if (scsi_drive_spec(s.v)) {
             ScsiDriveConfig d;
             if (std::string why = parse_scsi_drive(s.v, d); !why.empty()) return "-drive: " + why;
             s.m.scsi_drives.push_back(d);
             return {};
         }
         IdeDriveConfig d;
         if (std::string why = parse_drive(s.v, d); !why.empty()) return "-drive: " + why;
         s.m.ide_drives.push_back(d);
         return {};
     },
     "an IDE drive (repeatable): file=FILE (required for disks), if=gayle|buddha|catweasel|xsurf, "
     "bus=CHANNEL, unit=0|1, readonly=on (the file stays untouched), model=TEXT, serial=TEXT, "
     "firmware=TEXT, chs=C/H/S, lba=off (CHS only), lba48=on|off, multiple=MAX (0: none), udma=MODE (announced), "
     "removable=on, wcache=off, nest=on (behind a tape NEST until ENABLE NEST), fault=unc:SECTOR|bad-write:FIRST[-LAST]|read-no-drq:SECTOR|no-irq|drq-after-write|busy-after-reset|"
     "multwrite-short|specify-not-ready (repeatable; bad-write: writes reaching those sectors end in a "
     "bad-block error; read-no-drq: a read of the sector stops ready with no data; multwrite-short: "
     "WRITE MULTIPLE ends before its last block; specify-not-ready: INITIALIZE DEVICE PARAMETERS "
     "leaves the drive not ready). "
     "media=cdrom: an ATAPI CD/DVD-ROM drive; file= is its disc (none: an empty tray; "
     "NAME.cue: BIN/CUE, else an ISO image of 2048-byte frames); drq=polled|interrupt|fast "
     "(how it asks for the packet; default polled); speed=N (times 176 kB/s, default 24); "
     "dvd=on (a DVD-ROM drive; ISO discs are DVDs); sessions=LBA:LBA[:...] (an ISO disc's sessions start "
     "at those frames, as xorriso -toc lists them; the first session also holds the frames "
     "before it); slots=N (a changer, 2-16 slots; the "
     "\"CD-ROM CDR-C3 G\" models have 3, switched by TEST UNIT READY) with file1=...fileN= "
     "(file= is file1=); fault=short-mode-page|oversized-mode-page|toc-out-of-order|"
     "toc-out-of-range|odd-byte-count (READ(10) of more than 31 frames in 2000-byte chunks)|"
     "empty-chunk:FRAME (a READ(10) of that frame announces 0 bytes and then stalls)|"
     "check-condition-loop (unit attention forever)|short-sense (14-byte sense)|no-door-lock|"
     "no-read-cd|no-disc-info|formatting (TEST UNIT READY says 02/04/04)|becoming-ready "
     "(02/04/01 for a second after power-on and each disc change). media=atapi-disk: an ATAPI removable-disk drive (ZIP, LS-120 "
     "style; \"IOMEGA ZIP 100 ATAPI\" needs 3 jiffies before its packet, \"IOMEGA Clik!\" "
     "has no lock and no eject) over a plain image of 512-byte blocks (no file: no disk); "
     "readonly=on, protect=on (a write-protected disk), formatted=off (unformatted until "
     "FORMAT UNIT), progress=sense|dsc (how format progress is told), fault=short-flexible-page|stuck-eject|short-read|hang-read"},
    {"-scsi-board", "NAME",
     [](OptionStep& s) -> std::string {
         return add_scsi_board(s.m, s.v);
     },
     "one more SCSI host board (repeatable, up to 8): testhost, a test board that runs one "
     "command at a time from a register window; a2091 or a590, the Commodore WD33C93 boards "
     "(24-bit DMA); gvp2[,sub=WORD], a GVP Series II WD33C93 board whose sub-type word at "
     "+0x8000 is WORD (default 0xf8: identity WORD & 0xf8, bit 0 the clock select); oktagon, "
     "the BSC Oktagon (a 53C9x chip at 25 MHz, data through a 32-bit port); fastlane, a Zorro III "
     "board of 32 MB with a 53C9x chip at 40 MHz and a DMA engine (ZORRO3 presets only); cyberstorm, "
     "cyberstorm2, blizzard2060 and blizzard1230, the accelerators' 53C9x at 40 MHz with "
     "their DMA engines (no address bit 0: an odd address moves from the even one below); a4091 "
     "and warpengine, Zorro III boards of 16 MB with a 53C710 SCRIPTS processor at +0x800000 "
     "and +0x40000; blizzard603e, the accelerator's 53C710 at 0xf40000 (it sets the boot "
     "information's SCSI word); cyberstormppc, the accelerator's 53C770 at 0xf40000 with 4 KB of "
     "SCRIPTS RAM at 0xf41000 (Zorro id 0x21406400; not with blizzard603e). Its drives: -drive if=scsi,bus=N; on the a3000 the built-in "
     "WD33C93 controller at 0xdd0000, on the a4000t the built-in 53C710 at 0xdd0040, is bus 0 "
     "and the boards follow"},
    {"-esp-part", "PART",
     [](OptionStep& s) -> std::string {
         static const std::pair<const char*, Esp::Part> parts[] = {
             {"esp100", Esp::Part::esp100}, {"esp100a", Esp::Part::esp100a}, {"esp236", Esp::Part::esp236},
             {"fas216", Esp::Part::fas216}, {"fas366", Esp::Part::fas366}, {"fas-unknown", Esp::Part::fas_unknown}};
         for (auto& [name, part] : parts)
             if (s.v == name) {
                 s.m.esp_part = part;
                 return {};
             }
         return "-esp-part takes esp100, esp100a, esp236, fas216, fas366 or fas-unknown";
     },
     "the part of every 53C9x chip: esp100 (no configuration 2), esp100a (no "
     "configuration 3), esp236, fas216 (default; family 2 version 2), fas366 or "
     "fas-unknown (families the kernel cannot drive)"},
    {"-wd33c93-part", "PART",
     [](OptionStep& s) -> std::string {
         if (s.v == "wd33c93") s.m.wd_part = Wd33c93::Part::wd33c93;
         else if (s.v == "a") s.m.wd_part = Wd33c93::Part::a;
         else if (s.v == "b") s.m.wd_part = Wd33c93::Part::b;
         else return "-wd33c93-part takes wd33c93, a or b";
         return {};
     },
     "the part of every WD33C93: wd33c93 (no advanced features), a, or b (default; "
     "the only one that keeps the queue-tag register)"},
    {"-wd33c93-fault", "FAULT",
     [](OptionStep& s) -> std::string {
         if (s.v == "late-reselect") s.m.wd_late_reselect = true;
         else if (s.v == "stuck-select") s.m.wd_stuck_select = true;
         else return "-wd33c93-fault takes late-reselect or stuck-select";
         return {};
     },
     "a fault of every WD33C93 (repeatable): late-reselect (a reselection is reported only "
     "when the host writes its next command, or 1 ms later, so a selection started "
     "meanwhile loses to it), stuck-select (the first selection never ends: no answer, "
     "no time-out)"},
    {"-drive if=scsi", "KEY=VALUE,...", nullptr,   // the other form of -drive
     "a SCSI unit (repeatable): id=0-15 (required; 7 is the board's own), lun=0-7, "
     "bus=N (the Nth -scsi-board, default 0), file=FILE (a raw image of 512-byte blocks; "
     "writes reach it), media=disk|cdrom|worm (file= is then the disc, none: an empty tray; worm: a CD-ROM that INQUIRY calls a write-once unit; sessions=LBA:LBA[:...] as for an IDE drive), "
     "readonly=on (write-protected: the file stays untouched), removable=on, vendor=TEXT (8), "
     "model=TEXT (16), rev=TEXT (4), caps=sync+wide+tags|none (default sync; INQUIRY byte 7 "
     "and what negotiation grants), fault= (repeatable): reject-sdtr, reject-wdtr, disconnect "
     "(after the CDB and 4 KB of data, when IDENTIFY allows it), cdb-byte-phases, parity:N "
     "(every Nth DATA IN), medium-error:BLOCK, hang:BLOCK (a READ/WRITE reaching it never ends), "
     "stall:BLOCK (the first READ/WRITE reaching it waits, silent, for an ABORT message), "
     "vanish:BLOCK (the first READ reaching it disconnects after 4 KB of data and never reselects), "
     "busy:N, queue-full:N (every Nth READ/WRITE, once), reservation-conflict, "
     "odd-message:BYTE (sent unasked after the first CDB), sdtr-from-target:PERIOD "
     "(the target starts SDTR after the first CDB), bad-ending (once, after a CDB, an extended "
     "message of length 0, then the target leaves the bus), stray-reselect (a reselection with "
     "nothing disconnected, after the first command), greedy-sdtr (SDTR answered with 100 ns "
     "and offset 15, whatever was offered), long-extended (once, after a CDB, an extended "
     "message whose length byte says 16), data-flips:N (once, on the first command without "
     "data: N one-byte data phases, DATA OUT and DATA IN by turns, before its status), hold-bus (BSY and the "
     "unit's data line stay asserted for good, through resets), scsi1 (INQUIRY gives ANSI version 1), "
     "inquiry-attention:ASC (the first INQUIRY), power-on-attention (0x29 to the first command), "
     "no-10-byte (READ/WRITE(10) refused), short-inquiry (5 bytes), capacity:BLOCKS, "
     "block-size:BYTES, long-sense (additional length past the buffer), "
     "sense-check (the first REQUEST SENSE answers CHECK CONDITION); of a CD-ROM: "
     "no-caps-page (MODE SENSE page 0x2A refused), no-play-ti (PLAY AUDIO TRACK/INDEX refused), "
     "no-read-cd, short-toc (READ TOC shorter than its header says), long-subchannel "
     "(READ SUB-CHANNEL claims 0xFFFF bytes and sends 252), attention-loop (every command meets "
     "UNIT ATTENTION). A CD-ROM whose vendor= is TOSHIBA "
     "or NEC answers that maker's session command (0xC7, 0xDE)"},
    {"-cdrom", "FILE",
     [](OptionStep& s) -> std::string {
         IdeDriveConfig d;
         d.media = IdeDriveConfig::Media::cdrom;
         d.file = s.v;
         // parse_drive is not run for this short form, so its merging of file= into slot 1 is done
         // by hand. The result resembles "-drive media=cdrom,file=FILE,bus=1", together with the
         // doubler that the second channel needs.
         d.slot_files = {s.v};
         d.channel = 1;
         s.m.ide_doubler = true;
         s.m.ide_drives.push_back(d);
         return {};
     },
     "an ATAPI CD-ROM drive with that disc as master of the IDE doubler's channel (implies -ide-doubler)"},
    {"-media-event", "SECONDS:POSITION:ACTION",
     [](OptionStep& s) -> std::string {
         MediaEvent e;
         if (std::string why = parse_media_event(s.v, e); !why.empty()) return why;
         s.m.media_events.push_back(e);
         return {};
     },
     "at that virtual time, at the ATAPI drive at POSITION (hda-hdd or "
     "IF.BUS.UNIT or IF/BUS/UNIT, e.g. buddha.1.0, or scsi.BUS.ID.LUN for a SCSI unit): eject (open the tray, take the disc out), open-tray, "
     "close, or insert=FILE (put that disc in and close the tray). A locked door refuses "
     "all but close; the refusal is logged (repeatable)"},
    {"-ide-board", "NAME",
     [](OptionStep& s) -> std::string {
         ZorroIdeKind kind;
         if (!zorro_ide_kind(s.v, kind)) return "-ide-board takes buddha, catweasel or xsurf";
         return add_ide_board(s.m, kind);
     },
     "one more Zorro IDE board: buddha, catweasel or xsurf (an -drive if=NAME adds it too)"},
    {"-a2232", "[KEY=VALUE,...]",
     [](OptionStep& s) -> std::string {
         return add_a2232_board(s.m, s.v);
     },
     "an A2232 seven-port serial board (repeatable, up to 5): crystal=normal|turbo, "
     "prototype=on (the prototype's product code), firmware-stall=on (its 65C02 never runs); "
     "-trace board shows its 65C02's starts and stops, each port's DTR/RTS changes and the settings its ACIA is given"},
    {"-port", "NAME=BACKEND[,record=FILE]",
     [](OptionStep& s) -> std::string {
         BoardPortBackend b;
         if (std::string why = parse_port_backend(s.v, b); !why.empty()) return "-port: " + why;
         // A port can have one host end. The names are compared as text, and whether the board
         // exists is left to check_board_port after all options are read.
         for (const BoardPortBackend& other : s.o.port_backends)
             if (other.port.text == b.port.text) return "-port: " + b.port.text + " is given twice";
         s.o.port_backends.push_back(b);
         return {};
     },
     "host end of a board's serial port: a2232.B.P (board 0-4, port 0-6) or ioblix.B.N (UART 0-3) = pty, "
     "tcp:PORT, file:PATH or none (default: none); BACKEND,record=FILE also records the port as -serial-record does"},
    {"-port-event", "SECONDS:NAME:LINES",
     [](OptionStep& s) -> std::string {
         BoardPortEvent e;
         if (std::string why = parse_port_event(s.v, e); !why.empty()) return why;
         s.o.port_events.push_back(e);
         return {};
     },
     "at that virtual time set a board port's lines or send a break; LINES: "
     "cd=0|1,cts=0|1,dsr=0|1,ri=0|1,break (1 = asserted; all start asserted)"},
    {"-ide-doubler", "",
     [](OptionStep& s) -> std::string {
         s.m.ide_doubler = true;
         return {};
     },
     "a second channel on the main board's IDE interface"},
    {"-disk-log", "FILE",
     [](OptionStep& s) -> std::string {
         s.m.disk_log = s.v;
         return {};
     },
     "log every sector the drives write and every cache flush, IDE and SCSI (ruze-disk-replay reads it)"},
    {"-ioblix", "[uarts=N]",
     [](OptionStep& s) -> std::string {
         unsigned uarts = 4;
         // No value means all four UARTs. With a value the text must be exactly "uarts=" and one
         // digit from 0 to 4; another key leaves `count` empty, which the length test refuses.
         if (!s.v.empty()) {
             std::string count = s.v.rfind("uarts=", 0) == 0 ? s.v.substr(6) : "";
             if (count.size() != 1 || count[0] < '0' || count[0] > '4') return "-ioblix uarts= takes 0 to 4";
             uarts = unsigned(count[0] - '0');
         }
         return add_ioblix_board(s.m, uarts);
     },
     "one more IOBlix serial board (repeatable, at most 5); uarts=N fits only channels 0 to N-1 (default 4)"},
    {"-fd0", "FILE", floppy_option,
     "floppy image in drive 0: 901120/1802240 bytes hold Amiga tracks, 737280/1474560 MS-DOS ones"},
    {"-fd1", "FILE", floppy_option,
     "floppy image in drive 1 (its size or -fd-type gives the drive type)"},
    {"-fd2", "FILE", floppy_option,
     "floppy image in drive 2"},
    {"-fd3", "FILE", floppy_option,
     "floppy image in drive 3"},
    {"-floppy", "N:FILE[,KEY=VALUE]", floppy_option,
     "image in drive N; type=dd35|hd35|dd525 (default: by size), wp=on (file untouched), "
     "layout=amiga|msdos"},
    {"-fd-type", "N:TYPE", floppy_option,
     "drive N is dd35, hd35, dd525 or none (default: dd35 for drive 0, none for 1-3)"},
    {"-fd-event", "SECONDS:N:ACTION", floppy_option,
     "at that emulated time eject, or insert=FILE[,wp=on], drive N's disk, or unplug the drive (repeatable)"},
    {"-fd-fault", "N:TRACK:FAULT", floppy_option,
     "until written, track (cyl*2+head) of drive N has: bad-header-checksum, "
     "bad-data-checksum, wrong-track, no-sync, no-sync-at-all"},
    {"-parallel", "FILE",
     [](OptionStep& s) -> std::string {
         s.m.parallel_capture = s.v;
         return {};
     },
     "a printer on the built-in parallel port; what it prints goes to FILE"},
    {"-video-board", "NAME",
     [](OptionStep& s) -> std::string {
         return add_video_board(s.m, s.v);
     },
     "a graphics board (one of each): cvppc (the Permedia2 behind the PCI bridge, as -pci-bridge); "
     "fm2 (FrameMaster II) or rainbow2 (Rainbow II), 2 MB of Zorro II memory; the Cirrus Logic "
     "boards sd64 (4 MB), piccolo, picasso, spectrum (2 MB), each with a register board in the "
     "Zorro II I/O space, and picasso4 (one 32 MB Zorro III board); cv64 or cv64:2m (the Cybervision 64, "
     "a 64 MB Zorro III board with 4 MB, or 2 MB, of video memory); retinaz3 (the Retina Z3, a 16 MB Zorro III "
     "board; repeatable, the pictures being retinaz3, retinaz3-2, ...); cv3d or cv3d:z2 (the CyberVision/3D as a "
     "256 MB Zorro III board, or as a 4 MB Zorro II one). Zorro II memory is taken from "
     "0x200000 (an 8 MB memory board there keeps its upper 4 MB); -display ...,of=NAME takes the picture"},
    {"-gvp-parallel", "FILE",
     [](OptionStep& s) -> std::string {
         return add_gvp_parallel(s.m, s.v);
     },
     "a GVP IO-Extender board whose parallel port's printer prints to FILE (repeatable, up to 5)"},
    {"-inject", "FAULT@SECONDS",
     [](OptionStep& s) -> std::string {
         size_t at = s.v.find('@');
         double when;
         // The time may be 0 but must be there. `kind` is looked up after this, so a bad time is
         // reported before an unknown fault name.
         if (at == std::string::npos || !real(s.v.substr(at + 1), when)) return "-inject takes FAULT@SECONDS";
         std::string kind = s.v.substr(0, at);
         using F = RunOptions::Fault;
         F f;
         if (kind == "nmi") f = F::nmi;
         else if (kind == "machine-check") f = F::machine_check;
         else if (kind == "smi") f = F::smi;
         else if (kind == "thermal") f = F::thermal;
         else if (kind == "reset") f = F::reset;
         else if (kind == "spurious-int") f = F::spurious_int;
         else return "unknown fault '" + kind + "' (nmi, machine-check, smi, thermal, reset, spurious-int)";
         // Faults are collected in the order given, which need not be the order of their times,
         // and the same kind may be given several times.
         s.o.injections.push_back({f, when});
         return {};
     },
     "nmi, machine-check, smi, thermal, reset or spurious-int at that time"},
    {"-help", "",
     [](OptionStep& s) -> std::string {
         // Does not end the parsing: the arguments after it are still read and can still fail.
         // parse_options then returns success before it asks for a kernel.
         s.o.help = true;
         return {};
     },
     "this text (also --help)"},
};

} // namespace

// Builds the help from the options table, so an entry added there appears here without further
// work. Entries without a function are printed as well; the second form of -drive is one.
std::string usage_text() {
    std::string s = "usage: ruze -kernel FILE [options]\n\noptions:\n";
    for (const Option& o : options) {
        // Long texts must not be cut (nor lose their line end) by the fixed-size columns.
        char head[64];
        // The name and the argument are padded to line up the texts, and a longer one pushes its
        // text to the right. snprintf cuts at 63 characters, so with a name of up to 16 characters
        // an argument of up to 43 is shown in full; the text itself is added outside the buffer.
        snprintf(head, sizeof head, "  %-16s %-20s ", o.name, o.arg);
        s += std::string(head) + o.text + "\n";
    }
    s += "\n-serial stdio from a terminal: every key goes to the guest (Ctrl-C, Ctrl-Z and the\n"
         "arrows too); Ctrl-A x quits, Ctrl-A Ctrl-A sends Ctrl-A.\n";
    s += "\nkey scripts (-keyboard, -mouse): text is typed on the US layout; a carriage return is\n"
         "  Return, line feeds are skipped (a script file's lines only lay it out)\n"
         "  <Name>          a key: Help Return Enter Esc Tab Space Backspace Del Up Down Left Right\n"
         "                  F1-F10 CapsLock KP0-KP9 KP. KP- KP( KP) KP/ KP* KP+ Shift RShift Ctrl\n"
         "                  Alt RAlt LAmiga RAmiga, a character (<a>, <[>) or a keycode (<0x45>)\n"
         "  <Mod-Name>      with modifiers held, e.g. <Shift-Alt-R>, <Ctrl-c>, <Alt-F2>\n"
         "  <+Name> <-Name> press and hold / release\n"
         "  <wait MS>       pause; <rate MS> how long a stroke holds its key and waits after it (30)\n"
         "  <await TEXT>    wait until the serial output shows TEXT\n"
         "  <mouse DX DY>   move the mouse; MouseLeft, MouseMiddle, MouseRight are its buttons\n"
         "  <<              a '<'\n";
    s += "\nexit status: 0 power-off, 1 emulator error, 2 usage error, 3 halt, 4 restart,\n"
         "             5 guest panic, 6 guard timeout, 7 heartbeat stalled, 8 guest stuck in an\n"
         "             exception loop, 9 guest lost (spins with interrupts off, saying nothing)\n";
    return s;
}

// Fills `o` from the arguments and returns an empty string, or the first error found. After an
// error `o` may be partly filled, including boards already added, and should not be used to start
// a run.
std::string parse_options(const std::vector<std::string>& args, RunOptions& o) {
    // Starts from the defaults, so nothing is carried over from an earlier use of the same object.
    // The a4000 preset below stands when no -machine is given.
    o = RunOptions{};
    machine_preset("a4000", o.machine);
    // The machine comes first so that the other options change its preset.
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "-machine" || args[i] == "--machine") {
            if (!machine_preset(args[i + 1], o.machine)) {
                std::string names;
                for (const std::string& n : machine_preset_names()) names += " " + n;
                return "unknown machine '" + args[i + 1] + "' (known:" + names + ")";
            }
        }
    // The default for -jit, set before the options are applied so that "-jit off" can override it.
    o.machine.jit = Cpu::jit_supported();
    // One step serves the whole loop. Its name and value are replaced for each option, while pal
    // and agnus_given gather information that is used after the loop.
    OptionStep step{o, o.machine, {}, {}, {}};
    for (size_t i = 0; i < args.size(); i++) {
        std::string a = args[i];
        // Makes "--kernel" and "-kernel" the same. A lone "--" is too short to be changed and is
        // reported as unknown. Messages about unknown options show the argument as it was typed.
        if (a.size() > 2 && a[0] == '-' && a[1] == '-') a = a.substr(1);
        if (a == "-h") a = "-help";
        const Option* opt = nullptr;
        // Entries without a function are help lines and are passed over, so `apply` can be called
        // below without a test.
        for (const Option& x : options)
            if (x.apply && a == x.name) opt = &x;
        if (!opt) return "unknown option '" + args[i] + "' (ruze --help lists them)";
        step.a = a;
        // An option without a value, or with an optional one left out, must not see the value of
        // the option before it; -a2232 and -ioblix take an empty text to mean their defaults.
        step.v.clear();
        if (opt->arg[0] == '[') {
            // An optional value is taken only when the next word does not look like an option: in
            // "-a2232 -stats" the board gets no value and -stats is read on its own. Advancing i
            // keeps a value that was taken from being read as an option.
            if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') step.v = args[++i];
        } else if (opt->arg[0]) {
            if (i + 1 >= args.size()) return "option " + a + " needs a value";
            // A required value is taken whatever it looks like, so a kernel command line or a file
            // name may begin with a dash.
            step.v = args[++i];
        }
        if (std::string why = opt->apply(step); !why.empty()) return why;
    }
    if (step.pal) {
        // Keep an identification the user chose; only the timing follows the standard.
        uint8_t agnus = o.machine.chips.agnus_id;
        // Sets the timing, and with it an Agnus identification of its own, which is why the old
        // value was saved first. Without -pal or -ntsc the preset's standard stays as it is.
        o.machine.set_video_standard(*step.pal);
        if (step.agnus_given) o.machine.chips.agnus_id = agnus;
    }
    // A request for help needs no kernel and no consistent machine, so the checks below are
    // skipped.
    if (o.help) return "";
    if (o.kernel.empty()) return "no kernel given (-kernel FILE)";
    const MachineConfig& mc = o.machine;
    // The sum is made in 64 bits. A RAM that ends exactly at 0x40000000 is accepted. At the
    // default base of 0x08000000 the room is 0x38000000 bytes, which the message gives as 896 MB.
    if (uint64_t(mc.ram_base) + mc.ram_size > 0x40000000ull) {
        char why[160];
        snprintf(why, sizeof why, "-m: board RAM at 0x%08x holds at most %u MB (it must end below the Zorro III space at 0x40000000)",
                 mc.ram_base, (0x40000000u - mc.ram_base) >> 20);
        // The array is local, but the return type is std::string, so its text is copied before the
        // buffer goes away.
        return why;
    }
    // The first error ends the checks. This call may still add Zorro IDE boards to the machine;
    // `mc` is a reference to the same object, so the checks after it see them.
    if (std::string why = check_drives(o.machine); !why.empty()) return why;
    if (std::string why = check_scsi_drives(o.machine); !why.empty()) return why;
    for (const BoardPortBackend& b : o.port_backends)
        if (std::string why = check_board_port(mc, b.port); !why.empty()) return "-port " + why;
    for (const BoardPortEvent& e : o.port_events)
        if (std::string why = check_board_port(mc, e.port); !why.empty()) return "-port-event " + why;
    if (std::string why = check_net_ports(o); !why.empty()) return why;
    // Waits until here because -m and -ram-base may come after -mem-chunk. The ranges are
    // half-open, so a chunk that starts exactly where board RAM ends is allowed, and both sums are
    // widened to 64 bits.
    for (const MemoryChunk& c : mc.extra_chunks)
        if (c.address < uint64_t(mc.ram_base) + mc.ram_size && uint64_t(c.address) + c.size > mc.ram_base)
            return "a memory chunk overlaps board RAM";
    return "";
}

} // namespace ruze
