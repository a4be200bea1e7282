// The host side of the expansion boards' serial ports: each port's backend, and the
// -port-event line changes scheduled at their emulated times.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "host/options.h"
#include "host/serial_backend.h"

namespace ruze {

class Machine;

class BoardPorts {
public:
    // Empty text on success, else the error (a port the machine lacks, a backend that fails).
    std::string open(const RunOptions& o, Machine& m);
    void flush();

private:
    std::vector<std::unique_ptr<SerialBackend>> backends_;
};

} // namespace ruze
