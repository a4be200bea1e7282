/*
 * Carries modem line states and breaks between a host descriptor and the machine's serial port as
 * short text lines. poll() collects incoming bytes into lines and command() turns each into a
 * break or a new set of input pins, while report_outputs() and report_break() send lines the other
 * way. The pins are low when asserted but the text uses 1 for asserted, so both directions invert.
 */
#include "host/serial_lines.h"
#include "board/machine.h"
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ruze {

namespace {
// CIA B port A bits of the inputs; low when asserted.
constexpr uint8_t pin_dsr = 0x08, pin_cts = 0x10, pin_cd = 0x20;
constexpr uint8_t out_rts = 0x40, out_dtr = 0x80;
constexpr size_t longest_line = 64;
} // namespace

SerialLines::SerialLines(int fd, Machine& machine) : fd_(fd), machine_(machine) {
    // poll() reads until nothing is left, which needs a read that fails instead of waiting.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

SerialLines::~SerialLines() { close(fd_); }

void SerialLines::send(const std::string& text) {
    const char* p = text.data();
    size_t n = text.size();
    while (n) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // The descriptor is non-blocking, so a full pipe is waited on for up to 100 ms
                // before each retry, and the rest of the line is kept.
                struct pollfd pf{fd_, POLLOUT, 0};
                ::poll(&pf, 1, 100);
                continue;
            }
            return;   // the host side went away
        }
        p += w;
        n -= size_t(w);
    }
}

void SerialLines::command(const std::string& line) {
    if (line == "break") {
        machine_.serial().receive_break();
        return;
    }
    size_t space = line.find(' ');
    if (space == std::string::npos) return;
    std::string name = line.substr(0, space), value = line.substr(space + 1);
    if (value != "0" && value != "1") return;
    uint8_t bit = name == "cd" ? pin_cd : name == "cts" ? pin_cts : name == "dsr" ? pin_dsr : 0;
    if (!bit) return;
    // "cd 1" turns 0xff into 0xdf; "cd 0" sets the bit again. The other inputs keep their state in
    // pins_.
    if (value == "1") pins_ &= uint8_t(~bit);
    else pins_ |= bit;
    machine_.set_serial_line_pins(pins_);
}

void SerialLines::poll() {
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n') {
                command(pending_);
                pending_.clear();
            } else if (pending_.size() < longest_line) {
                pending_ += buf[i];
            }
        }
    }
}

void SerialLines::report_outputs(uint8_t port_a) {
    int outputs = port_a & (out_dtr | out_rts);
    // Changes in other bits of the port send nothing. The initial -1 equals no masked value, so
    // the first call does report.
    if (outputs == last_outputs_) return;
    last_outputs_ = outputs;
    send(std::string("dtr ") + ((outputs & out_dtr) ? "0" : "1") + " rts " +
         ((outputs & out_rts) ? "0" : "1") + "\n");
}

void SerialLines::report_break(bool on) { send(on ? "txbreak 1\n" : "txbreak 0\n"); }

int serial_lines_descriptor(const std::string& option, std::string& error) {
    if (option.rfind("fd:", 0) != 0) {
        error = "-serial-lines takes fd:N";
        return -1;
    }
    char* end = nullptr;
    long fd = strtol(option.c_str() + 3, &end, 10);
    // For a bare "fd:" strtol() gives 0 with *end at the terminator, which would pass as
    // descriptor 0; the size test refuses it.
    if (option.size() == 3 || *end || fd < 0 || fd > 65535 || fcntl(int(fd), F_GETFD) < 0) {
        error = "-serial-lines: '" + option.substr(3) + "' is not an open descriptor";
        return -1;
    }
    return int(fd);
}

} // namespace ruze
