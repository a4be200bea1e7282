/*
 * Turns the text of the board port options into structures, returning an empty string on success
 * and a usage message otherwise. Both option parsers cut their value at its separators and hand
 * the port name to the same name parser. Output fields are filled along the way, so a refused
 * value may leave them partly set.
 */
#include "host/port_options.h"
#include <cmath>
#include <cstdlib>

namespace ruze {

namespace {

// Three digits at most keep atoi from overflowing; signs and spaces are refused.
bool small_number(const std::string& text, unsigned& out) {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = unsigned(atoi(text.c_str()));
    return true;
}

} // namespace

std::string parse_board_port_name(const std::string& text, BoardPortName& out) {
    size_t a = text.find('.');
    // A missing first dot is passed on as npos, since npos + 1 would wrap to 0 and search from the
    // start. In a2232.0.3 the dots are at 5 and 7, giving board 0 and port 3; a third dot would
    // fail as a non-digit in the port.
    size_t b = a == std::string::npos ? a : text.find('.', a + 1);
    if (a == 0 || b == std::string::npos || !small_number(text.substr(a + 1, b - a - 1), out.board) ||
        !small_number(text.substr(b + 1), out.port))
        return "'" + text + "' is not a port name (KIND.BOARD.PORT, e.g. a2232.0.3)";
    out.kind = text.substr(0, a);
    out.text = text;
    return "";
}

std::string parse_port_backend(const std::string& value, BoardPortBackend& out) {
    size_t eq = value.find('=');
    if (eq == std::string::npos || eq + 1 == value.size()) return "-port takes NAME=BACKEND";
    out.backend = value.substr(eq + 1);
    // The last ",record=" splits: a file backend's path may hold commas of its own.
    if (size_t r = out.backend.rfind(",record="); r != std::string::npos) {
        out.record = out.backend.substr(r + 8);
        out.backend.erase(r);
        if (out.record.empty()) return "-port NAME=BACKEND,record=FILE needs a FILE";
        if (out.backend.empty()) return "-port takes NAME=BACKEND";
    }
    // Tested after the record part is cut off, so stdio,record=FILE is refused too.
    if (out.backend == "stdio") return "stdio belongs to the console (-serial); a board port takes pty, tcp:PORT, file:PATH or none";
    return parse_board_port_name(value.substr(0, eq), out.port);
}

std::string parse_port_event(const std::string& value, BoardPortEvent& out) {
    const std::string form = "-port-event takes SECONDS:NAME:cd=0|1,cts=0|1,dsr=0|1,ri=0|1,break";
    size_t c1 = value.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : value.find(':', c1 + 1);
    if (c2 == std::string::npos) return form;
    std::string when = value.substr(0, c1);
    char* end = nullptr;
    out.seconds = strtod(when.c_str(), &end);
    // An empty text needs its own test because strtod then stops at the terminator, as after a
    // full number. NaN would pass both range comparisons, so isfinite must catch it.
    if (when.empty() || *end || !std::isfinite(out.seconds) || out.seconds < 0 || out.seconds > 1e6)
        return form + " (SECONDS from 0)";
    if (std::string why = parse_board_port_name(value.substr(c1 + 1, c2 - c1 - 1), out.port); !why.empty())
        return why;
    std::string list = value.substr(c2 + 1);
    if (list.empty()) return form;
    // The bound includes the size so that a trailing comma yields an empty item, which is refused
    // below: "cd=1," has size 5 and the second pass starts at 5.
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(at, comma - at);
        at = comma + 1;
        if (item == "break") {
            out.send_break = true;
            continue;
        }
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq == std::string::npos ? item.size() : eq);
        std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
        // Lines not named keep the value they had in out; a line named twice takes the last one.
        // "break=1" matches no key and is refused.
        int* line = key == "cd" ? &out.cd : key == "cts" ? &out.cts : key == "dsr" ? &out.dsr : key == "ri" ? &out.ri
                                                                                                         : nullptr;
        if (!line || (val != "0" && val != "1")) return form + " ('" + item + "')";
        *line = val == "1";
    }
    return "";
}

} // namespace ruze
