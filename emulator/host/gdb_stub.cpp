#include "host/gdb_stub.h"
#include "host/loopback.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ruze {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

std::string hex32(uint32_t v) {
    std::string s;
    for (int i = 7; i >= 0; i--) s += hex_digits[(v >> (4 * i)) & 0xf];
    return s;
}

std::string hex_bytes(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) { s += hex_digits[p[i] >> 4]; s += hex_digits[p[i] & 0xf]; }
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex(const std::string& s, size_t& pos, uint32_t& out) {
    size_t start = pos;
    out = 0;
    while (pos < s.size() && hex_value(s[pos]) >= 0) out = out << 4 | uint32_t(hex_value(s[pos++]));
    return pos > start;
}

bool decode_hex(const std::string& s, size_t pos, std::vector<uint8_t>& out) {
    out.clear();
    for (; pos + 1 < s.size(); pos += 2) {
        int h = hex_value(s[pos]), l = hex_value(s[pos + 1]);
        if (h < 0 || l < 0) return false;
        out.push_back(uint8_t(h << 4 | l));
    }
    return true;
}

// Register numbers of the debugger's 32-bit PowerPC layout.
constexpr unsigned reg_fpr0 = 32, reg_pc = 64, reg_msr = 65, reg_cr = 66, reg_lr = 67, reg_ctr = 68,
                   reg_xer = 69, reg_fpscr = 70, reg_count = 71;

std::string register_hex(Cpu& cpu, unsigned n) {
    CpuRegisters& r = cpu.regs();
    if (n < 32) return hex32(r.gpr[n]);
    if (n < 64) {
        uint64_t bits;
        memcpy(&bits, &r.fpr[n - reg_fpr0], 8);
        return hex32(uint32_t(bits >> 32)) + hex32(uint32_t(bits));
    }
    switch (n) {
    case reg_pc: return hex32(r.pc);
    case reg_msr: return hex32(r.msr);
    case reg_cr: return hex32(r.cr);
    case reg_lr: return hex32(r.lr);
    case reg_ctr: return hex32(r.ctr);
    case reg_xer: return hex32(r.xer);
    case reg_fpscr: return hex32(r.fpscr);
    default: return "";
    }
}

bool set_register(Cpu& cpu, unsigned n, const std::vector<uint8_t>& bytes) {
    CpuRegisters& r = cpu.regs();
    uint64_t v = 0;
    for (uint8_t b : bytes) v = v << 8 | b;
    if (n < 32 && bytes.size() == 4) { r.gpr[n] = uint32_t(v); return true; }
    if (n >= 32 && n < 64 && bytes.size() == 8) { memcpy(&r.fpr[n - reg_fpr0], &v, 8); return true; }
    if (bytes.size() != 4) return false;
    switch (n) {
    case reg_pc: r.pc = uint32_t(v); return true;
    case reg_msr: r.msr = uint32_t(v); return true;
    case reg_cr: r.cr = uint32_t(v); return true;
    case reg_lr: r.lr = uint32_t(v); return true;
    case reg_ctr: r.ctr = uint32_t(v); return true;
    case reg_xer: r.xer = uint32_t(v); return true;
    case reg_fpscr: r.fpscr = uint32_t(v); return true;
    default: return false;
    }
}

} // namespace

std::unique_ptr<GdbStub> GdbStub::listen(int port, std::string& error) {
    int c = accept_on_loopback(port, "the debugger", error);
    if (c < 0) return nullptr;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<GdbStub>(new GdbStub(c));
}

GdbStub::~GdbStub() { close(fd_); }

bool GdbStub::read_packet(std::string& out) {
    char c;
    for (;;) {
        if (::read(fd_, &c, 1) != 1) return false;
        if (c == '$') break;
        if (c == 0x03) { out = "\x03"; return true; }
    }
    out.clear();
    for (;;) {
        if (::read(fd_, &c, 1) != 1) return false;
        if (c == '#') break;
        out += c;
    }
    char sum[2];
    if (::read(fd_, sum, 2) != 2) return false;
    uint8_t want = uint8_t(hex_value(sum[0]) << 4 | hex_value(sum[1])), got = 0;
    for (char ch : out) got = uint8_t(got + uint8_t(ch));
    char ack = want == got ? '+' : '-';
    if (::write(fd_, &ack, 1) != 1) return false;
    return want == got || read_packet(out);
}

void GdbStub::send_packet(const std::string& body, bool await_ack) {
    uint8_t sum = 0;
    for (char c : body) sum = uint8_t(sum + uint8_t(c));
    std::string p = "$" + body + "#" + hex_digits[sum >> 4] + hex_digits[sum & 0xf];
    for (int attempt = 0; attempt < 3; attempt++) {
        if (::write(fd_, p.data(), p.size()) != ssize_t(p.size()) || !await_ack) return;
        char ack;
        if (::read(fd_, &ack, 1) != 1 || ack == '+') return;
    }
}

bool GdbStub::interrupt_requested() {
    struct pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    if (::recv(fd_, &c, 1, MSG_PEEK) != 1) return true;   // gone: stop and let serve() see it
    if (c == 0x03) { (void)::read(fd_, &c, 1); return true; }
    // A packet while running (a debugger that attached without -S asks its first questions).
    if (c == '$') return true;
    (void)::read(fd_, &c, 1);   // a stray acknowledgement
    return false;
}

void GdbStub::report_exit(int status) {
    char text[8];
    snprintf(text, sizeof text, "W%02x", status & 0xff);
    // The debugger may be gone or busy ending: do not wait for its acknowledgement.
    send_packet(text, false);
}

GdbStub::Action GdbStub::serve(Cpu& cpu, int signal) {
    if (!stop_reply_pending_) {
        char text[8];
        snprintf(text, sizeof text, "S%02x", signal);
        send_packet(text);
    }
    stop_reply_pending_ = false;
    std::string packet;
    while (read_packet(packet)) {
        Action action = Action::resume;
        bool done = false;
        std::string reply = handle(cpu, packet, action, done);
        if (done) {
            if (action == Action::detach || action == Action::kill) send_packet("OK", false);
            return action;
        }
        send_packet(reply);
    }
    return Action::detach;   // the debugger went away: run on without it
}

std::string GdbStub::handle(Cpu& cpu, const std::string& p, Action& action, bool& done) {
    if (p.empty()) return "";
    size_t pos = 1;
    switch (p[0]) {
    case '\x03': case '?': return "S05";
    case 'g': {
        std::string s;
        for (unsigned n = 0; n < reg_count; n++) s += register_hex(cpu, n);
        return s;
    }
    case 'G': {
        std::vector<uint8_t> bytes;
        if (!decode_hex(p, 1, bytes)) return "E01";
        size_t at = 0;
        for (unsigned n = 0; n < reg_count && at < bytes.size(); n++) {
            size_t len = n >= 32 && n < 64 ? 8 : 4;
            if (at + len > bytes.size()) break;
            set_register(cpu, n, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + len));
            at += len;
        }
        return "OK";
    }
    case 'p': {
        uint32_t n;
        if (!parse_hex(p, pos, n)) return "E01";
        std::string s = register_hex(cpu, n);
        return s.empty() ? "E01" : s;
    }
    case 'P': {
        uint32_t n;
        std::vector<uint8_t> bytes;
        if (!parse_hex(p, pos, n) || pos >= p.size() || p[pos] != '=' || !decode_hex(p, pos + 1, bytes)) return "E01";
        return set_register(cpu, n, bytes) ? "OK" : "E01";
    }
    case 'm': {
        uint32_t addr, len;
        if (!parse_hex(p, pos, addr) || p[pos++] != ',' || !parse_hex(p, pos, len)) return "E01";
        if (len > 4096) len = 4096;
        std::vector<uint8_t> buf(len);
        if (!cpu.debug_read(addr, buf.data(), len)) return "E14";
        return hex_bytes(buf.data(), len);
    }
    case 'M': {
        uint32_t addr, len;
        std::vector<uint8_t> bytes;
        if (!parse_hex(p, pos, addr) || p[pos++] != ',' || !parse_hex(p, pos, len) || pos >= p.size() ||
            p[pos] != ':' || !decode_hex(p, pos + 1, bytes) || bytes.size() != len)
            return "E01";
        return cpu.debug_write(addr, bytes.data(), len) ? "OK" : "E14";
    }
    case 'c': case 's': {
        uint32_t addr;
        if (parse_hex(p, pos, addr)) cpu.regs().pc = addr;
        action = p[0] == 'c' ? Action::resume : Action::step;
        done = true;
        return "";
    }
    case 'Z': case 'z': {
        if (p.size() < 2 || (p[1] != '0' && p[1] != '1')) return "";
        uint32_t addr;
        pos = 2;
        if (pos >= p.size() || p[pos++] != ',' || !parse_hex(p, pos, addr)) return "E01";
        if (p[0] == 'Z') cpu.add_breakpoint(addr); else cpu.remove_breakpoint(addr);
        return "OK";
    }
    case 'k': action = Action::kill; done = true; return "";
    case 'D': action = Action::detach; done = true; return "";
    case 'H': case 'T': return "OK";
    case 'q':
        if (p.rfind("qSupported", 0) == 0) return "PacketSize=2000";
        if (p == "qAttached") return "1";
        if (p == "qC") return "QC1";
        if (p == "qfThreadInfo") return "m1";
        if (p == "qsThreadInfo") return "l";
        return "";
    default: return "";
    }
}

} // namespace ruze
