// Connects the serial expansion boards' ports to their host ends (-port) and schedules the
// line changes and breaks of -port-event on the machine's timeline.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "host/port_options.h"
#include "backend/serial_backend.h"

namespace ruze {

class Machine;
struct MachineConfig;

// The time a record's stamps start from, in UNIX seconds: the battery clock's start, or 0
// when that follows the host's clock, whose reading would make each run's record differ.
uint32_t record_start_seconds(const MachineConfig& config);

// `backend` with its traffic recorded into `path` on the machine's virtual time; null with
// `error` set when the file cannot be made.
std::unique_ptr<SerialBackend> record_port(Machine& machine, std::unique_ptr<SerialBackend> backend,
                                           const std::string& path, std::string& error);

// The error text when a backend cannot be opened, else empty.
std::string attach_board_ports(Machine& machine, const std::vector<BoardPortBackend>& backends,
                               const std::vector<BoardPortEvent>& events);

} // namespace ruze
