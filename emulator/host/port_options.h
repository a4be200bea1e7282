// The serial ports of expansion boards on the command line: which host backend each port
// uses (-port NAME=BACKEND) and host-side line changes at chosen moments of emulated time
// (-port-event SECONDS:NAME:cd=0|1,cts=0|1,dsr=0|1,ri=0|1,break). Port names are
// "ioblix.B.N" (board B, channel N) and "a2232.B.P" (board B, port P).
#pragma once
#include <string>
#include <vector>

namespace ruze {

struct PortName {
    std::string kind;        // "ioblix" or "a2232"
    unsigned board = 0, port = 0;
    std::string text() const { return kind + "." + std::to_string(board) + "." + std::to_string(port); }
};

struct PortBackendOption {
    PortName port;
    std::string backend;     // as -serial takes it: pty, tcp:PORT, file:PATH, none
};

struct PortEvent {
    double at_seconds = 0;
    PortName port;
    // -1: unchanged; else the new level (1 = asserted).
    int cd = -1, cts = -1, dsr = -1, ri = -1;
    bool send_break = false;
};

// Empty text on success, else the reason.
std::string parse_port_name(const std::string& text, PortName& out);
std::string parse_port_backend(const std::string& text, PortBackendOption& out);
std::string parse_port_event(const std::string& text, PortEvent& out);

} // namespace ruze
