// The serial port's modem lines and breaks from the host side, over a descriptor the caller
// hands over ("-serial-lines fd:N"): text lines "cd 1", "cts 0", "dsr 1" set the inputs
// (1 = asserted), "break" sends a break; the emulator writes "dtr D rts R" whenever the
// guest changes its outputs and "txbreak 1" / "txbreak 0" around a break it sends.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace ruze {

class Machine;

class SerialLines {
public:
    SerialLines(int fd, Machine& machine);
    ~SerialLines();
    // Takes the commands that arrived; called from the serial port's receive polling.
    void poll();
    void report_outputs(uint8_t port_a);
    void report_break(bool on);

private:
    void command(const std::string& line);
    void send(const std::string& text);
    int fd_;
    Machine& machine_;
    std::string pending_;
    uint8_t pins_ = 0xff;
    int last_outputs_ = -1;
};

// "fd:N" -> the descriptor, or -1 with the error set.
int serial_lines_descriptor(const std::string& option, std::string& error);

} // namespace ruze
