// Connects the serial expansion boards' ports to their host ends (-port) and schedules the
// line changes and breaks of -port-event on the machine's timeline.
#pragma once
#include <string>
#include <vector>
#include "host/port_options.h"

namespace ruze {

class Machine;

// The error text when a backend cannot be opened, else empty.
std::string attach_board_ports(Machine& machine, const std::vector<BoardPortBackend>& backends,
                               const std::vector<BoardPortEvent>& events);

} // namespace ruze
