#include "host/board_ports.h"
#include "board/machine.h"

namespace ruze {

namespace {

Uart16c654* ioblix_uart(Machine& m, const PortName& p) {
    if (p.kind != "ioblix") return nullptr;
    IoblixBoard* b = m.ioblix(p.board);
    return b ? b->uart(p.port) : nullptr;
}

} // namespace

std::string BoardPorts::open(const RunOptions& o, Machine& m) {
    for (const PortBackendOption& p : o.ports)
        if (p.port.kind == "ioblix" && !ioblix_uart(m, p.port)) return "-port: the machine has no port " + p.port.text();
    for (const PortEvent& e : o.port_events)
        if (e.port.kind == "ioblix" && !ioblix_uart(m, e.port)) return "-port-event: the machine has no port " + e.port.text();
    for (unsigned b = 0;; b++) {
        IoblixBoard* board = m.ioblix(b);
        if (!board) break;
        for (unsigned n = 0; n < IoblixBoard::channels; n++) {
            Uart16c654* u = board->uart(n);
            if (!u) continue;
            PortName name{"ioblix", b, n};
            std::string backend = "none";
            for (const PortBackendOption& p : o.ports)
                if (p.port.text() == name.text()) backend = p.backend;
            std::string error;
            std::unique_ptr<SerialBackend> s = open_serial_backend(backend, error, name.text());
            if (!s) return name.text() + ": " + error;
            SerialBackend* raw = s.get();
            u->on_transmit = [raw](uint8_t byte) { raw->write(byte); };
            u->fetch_input = [raw] { return raw->read(); };
            // A cable with a peer that is ready: its lines are up until an event says otherwise.
            for (auto line : {Uart16c654::cts, Uart16c654::dsr, Uart16c654::cd}) u->set_line(line, true);
            u->start();
            backends_.push_back(std::move(s));
        }
    }
    for (const PortEvent& e : o.port_events) {
        Uart16c654* u = ioblix_uart(m, e.port);
        if (!u) continue;
        Picoseconds at = Picoseconds(e.at_seconds * double(ps_per_second));
        m.timeline.schedule(at, [u, e] {
            if (e.cd >= 0) u->set_line(Uart16c654::cd, e.cd);
            if (e.cts >= 0) u->set_line(Uart16c654::cts, e.cts);
            if (e.dsr >= 0) u->set_line(Uart16c654::dsr, e.dsr);
            if (e.ri >= 0) u->set_line(Uart16c654::ri, e.ri);
            if (e.send_break) u->receive_break();
        });
    }
    return "";
}

void BoardPorts::flush() {
    for (auto& b : backends_) b->flush();
}

} // namespace ruze
