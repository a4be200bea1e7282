#include "host/board_ports.h"
#include "board/machine.h"

namespace ruze {

namespace {

// The options checked the names against the machine already; this only finds the board.
A2232Board* a2232_board(Machine& m, const BoardPortName& p) {
    return p.kind == "a2232" && p.board < m.a2232.size() && p.port < A2232Board::ports ? m.a2232[p.board] : nullptr;
}

void apply_event(A2232Board& board, const BoardPortEvent& e) {
    unsigned p = e.port.port;
    if (e.cd >= 0) board.set_carrier(p, e.cd);
    if (e.cts >= 0) board.set_cts(p, e.cts);
    if (e.dsr >= 0) board.set_dsr(p, e.dsr);
    // The board has no ring indicator input: ri changes nothing on it.
    if (e.send_break) board.send_break(p);
}

} // namespace

std::string attach_board_ports(Machine& m, const std::vector<BoardPortBackend>& backends,
                               const std::vector<BoardPortEvent>& events) {
    for (const BoardPortBackend& b : backends) {
        A2232Board* board = a2232_board(m, b.port);
        if (!board) return b.port.text + ": no such port on this machine";
        std::string error;
        std::unique_ptr<SerialBackend> backend = open_serial_backend(b.backend, error, b.port.text);
        if (!backend) return b.port.text + ": " + error;
        board->set_backend(b.port.port, std::move(backend));
    }
    for (const BoardPortEvent& e : events) {
        A2232Board* board = a2232_board(m, e.port);
        if (!board) return e.port.text + ": no such port on this machine";
        Picoseconds at = Picoseconds(e.seconds * double(ps_per_second));
        m.timeline.schedule(at, [board, e] { apply_event(*board, e); });
    }
    return "";
}

} // namespace ruze
