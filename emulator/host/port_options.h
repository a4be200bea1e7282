// The ports of serial expansion boards on the command line, shared by every such board:
// "-port NAME=BACKEND[,record=FILE]" gives a port its host end (the built-in port's backends)
// and may record its traffic, and
// "-port-event SECONDS:NAME:cd=0|1,cts=0|1,dsr=0|1,ri=0|1,break" changes its lines or sends
// a break at that virtual time. NAME is KIND.BOARD.PORT, e.g. a2232.0.3.
#pragma once
#include <string>

namespace ruze {

struct BoardPortName {
    std::string kind;
    unsigned board = 0, port = 0;
    std::string text;    // as given
};

struct BoardPortBackend {
    BoardPortName port;
    std::string backend;
    std::string record;   // ",record=FILE": where the port's traffic is recorded, or empty
};

struct BoardPortEvent {
    double seconds = 0;
    BoardPortName port;
    int cd = -1, cts = -1, dsr = -1, ri = -1;   // -1: unchanged; 1: asserted
    bool send_break = false;
};

// Each returns the empty text on success, else what is wrong.
std::string parse_board_port_name(const std::string& text, BoardPortName& out);
std::string parse_port_backend(const std::string& value, BoardPortBackend& out);
std::string parse_port_event(const std::string& value, BoardPortEvent& out);

} // namespace ruze
