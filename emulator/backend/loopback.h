// Waiting for one connection on a loopback TCP port: the debugger and the serial port both do.
#pragma once
#include <string>

namespace ruze {

// Listens on 127.0.0.1:port, announces it on stderr as "waiting for <who>", and returns the
// accepted socket, or -1 with `error` set.
int accept_on_loopback(long port, const char* who, std::string& error);

} // namespace ruze
