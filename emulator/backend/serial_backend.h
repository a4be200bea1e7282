// The host end of the serial port: stdio, a file, a pseudo-terminal or a TCP socket on the
// loopback interface. Output is written as it comes; input is polled without blocking.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace ruze {

class SerialBackend {
public:
    virtual ~SerialBackend() = default;
    virtual void write(uint8_t byte) = 0;
    virtual int read() = 0;          // next byte or -1
    virtual void flush() {}
};

// "stdio", "file:PATH", "pty", "tcp:PORT" (also "tcp::PORT"), "none". On failure returns
// null and sets `error`. `label` names the port in the message that tells a pty's path.
std::unique_ptr<SerialBackend> open_serial_backend(const std::string& backend, std::string& error,
                                                   const std::string& label = "serial port");

} // namespace ruze
