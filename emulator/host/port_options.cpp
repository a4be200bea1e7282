#include "host/port_options.h"
#include <cmath>
#include <cstdlib>

namespace ruze {

namespace {

bool small_number(const std::string& text, unsigned limit, unsigned& out) {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = unsigned(std::atoi(text.c_str()));
    return out < limit;
}

} // namespace

std::string parse_port_name(const std::string& text, PortName& out) {
    size_t a = text.find('.'), b = a == std::string::npos ? a : text.find('.', a + 1);
    if (b == std::string::npos) return "port '" + text + "' is not KIND.BOARD.PORT";
    out.kind = text.substr(0, a);
    unsigned ports = out.kind == "ioblix" ? 4 : out.kind == "a2232" ? 7 : 0;
    if (!ports) return "port '" + text + "': the kinds are ioblix and a2232";
    if (!small_number(text.substr(a + 1, b - a - 1), 5, out.board)) return "port '" + text + "': boards are 0 to 4";
    if (!small_number(text.substr(b + 1), ports, out.port))
        return "port '" + text + "': ports are 0 to " + std::to_string(ports - 1);
    return "";
}

std::string parse_port_backend(const std::string& text, PortBackendOption& out) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) return "-port takes NAME=BACKEND";
    if (std::string why = parse_port_name(text.substr(0, eq), out.port); !why.empty()) return why;
    out.backend = text.substr(eq + 1);
    bool known = out.backend == "pty" || out.backend == "none" || out.backend.rfind("tcp:", 0) == 0 ||
                 (out.backend.rfind("file:", 0) == 0 && out.backend.size() > 5);
    if (!known) return "-port backend '" + out.backend + "' (pty, tcp:PORT, file:PATH, none)";
    return "";
}

std::string parse_port_event(const std::string& text, PortEvent& out) {
    size_t c1 = text.find(':'), c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
    if (c2 == std::string::npos) return "-port-event takes SECONDS:NAME:CHANGES";
    std::string when = text.substr(0, c1);
    char* end = nullptr;
    out.at_seconds = std::strtod(when.c_str(), &end);
    if (when.empty() || *end || !std::isfinite(out.at_seconds) || out.at_seconds < 0 || out.at_seconds > 1e6)
        return "-port-event: bad time '" + when + "'";
    if (std::string why = parse_port_name(text.substr(c1 + 1, c2 - c1 - 1), out.port); !why.empty()) return why;
    std::string list = text.substr(c2 + 1);
    if (list.empty()) return "-port-event: no change given";
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (item == "break") {
            out.send_break = true;
            continue;
        }
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
        int* slot = key == "cd" ? &out.cd : key == "cts" ? &out.cts : key == "dsr" ? &out.dsr : key == "ri" ? &out.ri : nullptr;
        if (!slot || (val != "0" && val != "1")) return "-port-event: '" + item + "' (cd=0|1, cts=0|1, dsr=0|1, ri=0|1, break)";
        *slot = val == "1";
    }
    return "";
}

} // namespace ruze
