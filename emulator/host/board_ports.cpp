/*
 * Finds the board port each option names, opens its host end, wraps that in a recorder when a
 * record file is given, and hands it to the board; line changes and breaks become callbacks on the
 * machine's timeline. attach_board_ports takes the backends first and then the events, and returns
 * at the first error with the ports before it already attached. The callbacks keep plain pointers
 * into the machine's boards, so the boards must live until those events have run.
 */
#include "host/board_ports.h"
#include "board/machine.h"
#include "backend/serial_record.h"

namespace ruze {

namespace {

// The options checked the names against the machine already; this only finds the board.
A2232Board* a2232_board(Machine& m, const BoardPortName& p) {
    return p.kind == "a2232" && p.board < m.a2232().size() && p.port < A2232Board::ports ? m.a2232()[p.board] : nullptr;
}

Uart16c654* ioblix_uart(Machine& m, const BoardPortName& p) {
    return p.kind == "ioblix" && p.board < m.ioblix().size() ? m.ioblix()[p.board]->uart(p.port) : nullptr;
}

// A negative line value means the event leaves that line as it is.
void apply_event(A2232Board& board, const BoardPortEvent& e) {
    unsigned p = e.port.port;
    if (e.cd >= 0) board.set_carrier(p, e.cd);
    if (e.cts >= 0) board.set_cts(p, e.cts);
    if (e.dsr >= 0) board.set_dsr(p, e.dsr);
    // The board has no ring indicator input: ri changes nothing on it.
    if (e.send_break) board.send_break(p);
}

void apply_event(Uart16c654& u, const BoardPortEvent& e) {
    if (e.cd >= 0) u.set_line(Uart16c654::cd, e.cd);
    if (e.cts >= 0) u.set_line(Uart16c654::cts, e.cts);
    if (e.dsr >= 0) u.set_line(Uart16c654::dsr, e.dsr);
    if (e.ri >= 0) u.set_line(Uart16c654::ri, e.ri);
    if (e.send_break) u.receive_break();
}

} // namespace

uint32_t record_start_seconds(const MachineConfig& c) {
    if (!c.clock_start) return 0;
    const ClockTime& t = *c.clock_start;
    // Two-digit years below 70 belong to the 2000s: 69 gives 2069 and 70 gives 1970, so the
    // seconds neither go below zero nor outgrow 32 unsigned bits.
    int y = t.year < 70 ? 2000 + t.year : 1900 + t.year;
    int m = t.month, d = t.day;
    // Years are counted from March, which puts the leap day at the end. 1 January 1970 becomes
    // year 1969 with doy 306, so era is 4, yoe 369 and doe 135080, and 4 * 146097 + 135080 -
    // 719468 gives day 0.
    y -= m <= 2;
    int era = y / 400;
    int yoe = y - era * 400;
    int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = int64_t(era) * 146097 + doe - 719468;
    return uint32_t(days * 86400 + t.hour * 3600 + t.minute * 60 + t.second);
}

std::unique_ptr<SerialBackend> record_port(Machine& m, std::unique_ptr<SerialBackend> backend,
                                           const std::string& path, std::string& error) {
    auto record = open_serial_record(path, [&m] { return m.timeline.now(); }, record_start_seconds(m.config()), error);
    if (!record) return nullptr;
    return record_serial_backend(std::move(backend), std::move(record));
}

std::string attach_board_ports(Machine& m, const std::vector<BoardPortBackend>& backends,
                               const std::vector<BoardPortEvent>& events) {
    for (const BoardPortBackend& b : backends) {
        A2232Board* board = a2232_board(m, b.port);
        bool uart = ioblix_uart(m, b.port) != nullptr;
        if (!board && !uart) return b.port.text + ": no such port on this machine";
        std::string error;
        std::unique_ptr<SerialBackend> backend = open_serial_backend(b.backend, error, b.port.text);
        if (!backend) return b.port.text + ": " + error;
        // A failed recording leaves backend null here, so the port is reported and gets no host
        // end.
        if (!b.record.empty() && !(backend = record_port(m, std::move(backend), b.record, error)))
            return b.port.text + ": record: " + error;
        if (board) board->set_backend(b.port.port, std::move(backend));
        else m.ioblix()[b.port.board]->set_backend(b.port.port, std::move(backend));
    }
    for (const BoardPortEvent& e : events) {
        Picoseconds at = Picoseconds(e.seconds * double(ps_per_second));
        if (A2232Board* board = a2232_board(m, e.port)) {
            // The event is captured by value, since the caller's list may be gone by the time the
            // timeline gets to it.
            m.timeline.schedule(at, [board, e] { apply_event(*board, e); });
        } else if (Uart16c654* u = ioblix_uart(m, e.port)) {
            m.timeline.schedule(at, [u, e] { apply_event(*u, e); });
        } else {
            return e.port.text + ": no such port on this machine";
        }
    }
    return "";
}

} // namespace ruze
