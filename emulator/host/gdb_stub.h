// A small GDB remote-protocol stub on a loopback TCP port: registers, memory through the
// processor's current translation, single step, continue and breakpoints.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "cpu/cpu.h"

namespace ruze {

class GdbStub {
public:
    enum class Action { resume, step, kill, detach };

    // Waits for the debugger to connect. Null with `error` set on failure.
    static std::unique_ptr<GdbStub> listen(int port, std::string& error);
    ~GdbStub();

    // The target stopped with `signal`: answer the debugger until it resumes.
    Action serve(Cpu& cpu, int signal);
    // Between run slices: whether the debugger asked to break in (^C).
    bool interrupt_requested();
    // Tell the debugger the target is gone.
    void report_exit(int status);

private:
    explicit GdbStub(int fd) : fd_(fd) {}
    bool read_byte(char& c);
    bool read_packet(std::string& out, bool& oversized);
    void send_packet(const std::string& body, bool await_ack = true);
    std::string handle(Cpu& cpu, const std::string& packet, Action& action, bool& done);
    int fd_;
    bool stop_reply_pending_ = true;
    // What the socket gave beyond the bytes used so far: packets arrive in any pieces.
    char in_[4096];
    size_t in_pos_ = 0, in_len_ = 0;
};

} // namespace ruze
