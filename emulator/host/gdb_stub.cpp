/*
 * Lets one debugger control the processor over GDB's remote serial protocol on a loopback
 * connection. The caller runs the processor and calls serve() at each stop; serve() reports the
 * stop, answers packets through handle() and returns when one asks to go on, leaving the action to
 * the caller. While the guest runs, interrupt_requested() looks for a break-in without waiting.
 * Both read through the same input buffer, so bytes that arrived early are not lost between them.
 */
#include "host/gdb_stub.h"
#include "backend/loopback.h"
#include <algorithm>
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

// Most significant digit first with leading zeros, which is the big-endian order the debugger
// expects for this target: 0x1234 becomes "00001234".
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

// Moves `pos` past the digits, so the caller can check the separator next: "1f,4" from 0 gives
// 0x1f and leaves `pos` at the comma. No digits at all is a failure; beyond eight digits only the
// last eight count.
bool parse_hex(const std::string& s, size_t& pos, uint32_t& out) {
    size_t start = pos;
    out = 0;
    while (pos < s.size() && hex_value(s[pos]) >= 0) out = out << 4 | uint32_t(hex_value(s[pos++]));
    return pos > start;
}

// Decodes everything from `pos` to the end of the string. An odd number of digits fails, nothing
// left gives an empty result and success, and after a bad digit `out` holds the bytes before it.
bool decode_hex(const std::string& s, size_t pos, std::vector<uint8_t>& out) {
    out.clear();
    if (pos > s.size() || (s.size() - pos) % 2) return false;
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
// That is 412 bytes, or 824 hex digits, in the order of the register numbers above.
constexpr size_t register_bytes = 32 * 4 + 32 * 8 + 7 * 4;   // the 'g' and 'G' blob
// Largest packet body taken, as advertised in qSupported (hex there).
constexpr size_t max_packet = 0x2000;
// The size is max_packet in hex; the two must change together.
constexpr const char* supported = "PacketSize=2000;qXfer:features:read+";

// The registers served, so that the debugger asks for no others.
std::string target_xml() {
    std::string x = "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target version=\"1.0\">"
                    "<architecture>powerpc:common</architecture><feature name=\"org.gnu.gdb.power.core\">";
    for (int n = 0; n < 32; n++) x += "<reg name=\"r" + std::to_string(n) + "\" bitsize=\"32\" type=\"uint32\" regnum=\"" + std::to_string(n) + "\"/>";
    // Registers without a regnum take the number after the previous one, so msr to xer get 65 to
    // 69. Their order here must match the reg_ constants.
    x += "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"64\"/><reg name=\"msr\" bitsize=\"32\" type=\"uint32\"/>"
         "<reg name=\"cr\" bitsize=\"32\" type=\"uint32\"/><reg name=\"lr\" bitsize=\"32\" type=\"code_ptr\"/>"
         "<reg name=\"ctr\" bitsize=\"32\" type=\"uint32\"/><reg name=\"xer\" bitsize=\"32\" type=\"uint32\"/>"
         "</feature><feature name=\"org.gnu.gdb.power.fpu\">";
    for (int n = 0; n < 32; n++)
        x += "<reg name=\"f" + std::to_string(n) + "\" bitsize=\"64\" type=\"ieee_double\" regnum=\"" + std::to_string(32 + n) + "\"/>";
    x += "<reg name=\"fpscr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/></feature></target>";
    return x;
}

// qXfer:features:read:ANNEX:OFFSET,LENGTH
std::string read_feature(const std::string& p) {
    const std::string prefix = "qXfer:features:read:target.xml:";
    if (p.rfind("qXfer:features:read:", 0) != 0) return "";
    if (p.rfind(prefix, 0) != 0) return "E00";
    size_t pos = prefix.size();
    uint32_t offset, length;
    if (!parse_hex(p, pos, offset) || pos >= p.size() || p[pos++] != ',' || !parse_hex(p, pos, length)) return "E01";
    std::string x = target_xml();
    // An "l" reply marks the last piece and "m" says more follows, so the debugger asks again from
    // a higher offset until it sees "l". Reading at or past the end gives an empty last piece.
    if (offset >= x.size()) return "l";
    // One byte of the packet is kept for the "m" or "l". The text goes out unescaped, which works
    // because it holds none of the protocol's special characters (#, $, } and *).
    size_t n = std::min<size_t>({length, x.size() - offset, max_packet - 1});
    return (offset + n < x.size() ? "m" : "l") + x.substr(offset, n);
}

std::string register_hex(Cpu& cpu, unsigned n) {
    CpuRegisters& r = cpu.regs();
    if (n < 32) return hex32(r.gpr[n]);
    if (n < 64) {
        uint64_t bits;
        // The register's bits are copied without a numeric conversion and sent high word first,
        // whatever the host's byte order.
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

// The bytes arrive most significant first. Their count must fit the register, 8 for the
// floating-point ones and 4 for the rest; on a mismatch or an unknown number nothing changes.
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
    // The protocol trades many tiny packets, each waiting for an answer; without this the network
    // stack could hold them back to join them.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<GdbStub>(new GdbStub(c));
}

GdbStub::~GdbStub() { close(fd_); }

// Blocks until a byte is there, refilling the buffer only when it is used up. A signal restarts
// the read; end of stream or an error returns false.
bool GdbStub::read_byte(char& c) {
    while (in_pos_ == in_len_) {
        ssize_t n = ::read(fd_, in_, sizeof in_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        in_pos_ = 0;
        in_len_ = size_t(n);
    }
    c = in_[in_pos_++];
    return true;
}

// The next packet's body, or "\x03" for a break-in; false when the debugger is gone. A
// packet with a bad checksum is refused ('-') and the next one read; a '$' before the '#'
// starts the packet again; a body longer than advertised is taken (so the debugger moves
// on) but comes back `oversized`, for an error answer.
bool GdbStub::read_packet(std::string& out, bool& oversized) {
    char c;
    for (;;) {
        do {
            if (!read_byte(c)) return false;
            // A break-in is a bare byte outside any packet, with no checksum or acknowledgement.
            // Other bytes before the '$', such as a late '+', are skipped.
            if (c == 0x03) {
                out = "\x03";
                oversized = false;
                return true;
            }
        } while (c != '$');
        out.clear();
        oversized = false;
        uint8_t got = 0;
        for (;;) {
            if (!read_byte(c)) return false;
            if (c == '#') break;
            if (c == '$') {
                out.clear();
                oversized = false;
                got = 0;
                continue;
            }
            // The sum covers dropped bytes as well, so an oversized packet still passes its
            // checksum and the debugger does not send it again.
            got = uint8_t(got + uint8_t(c));
            if (out.size() < max_packet) out += c;
            else oversized = true;
        }
        char hi, lo;
        if (!read_byte(hi) || !read_byte(lo)) return false;
        bool ok = hex_value(hi) >= 0 && hex_value(lo) >= 0 && uint8_t(hex_value(hi) << 4 | hex_value(lo)) == got;
        char ack = ok ? '+' : '-';
        if (::write(fd_, &ack, 1) != 1) return false;
        if (ok) return true;
    }
}

// The checksum is the sum of the body's bytes modulo 256: "OK" is 0x4f + 0x4b = 0x9a and goes out
// as "$OK#9a". With `await_ack`, any answer but '+' sends the packet again, up to three times in
// all.
void GdbStub::send_packet(const std::string& body, bool await_ack) {
    uint8_t sum = 0;
    for (char c : body) sum = uint8_t(sum + uint8_t(c));
    std::string p = "$" + body + "#" + hex_digits[sum >> 4] + hex_digits[sum & 0xf];
    for (int attempt = 0; attempt < 3; attempt++) {
        if (::write(fd_, p.data(), p.size()) != ssize_t(p.size()) || !await_ack) return;
        char ack;
        if (!read_byte(ack) || ack == '+') return;
    }
}

bool GdbStub::interrupt_requested() {
    char c;
    // Bytes already buffered come first, since poll() sees only what is still in the socket. There
    // the byte is peeked at, so that a '$' stays in place for read_packet().
    if (in_pos_ == in_len_) {
        struct pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        if (::recv(fd_, &c, 1, MSG_PEEK) != 1) return true;   // gone: stop and let serve() see it
    } else {
        c = in_[in_pos_];
    }
    // A packet while running (a debugger that attached without -S asks its first questions).
    if (c == '$') return true;
    (void)read_byte(c);   // a break-in, or a stray acknowledgement
    return c == 0x03;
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
        // The signal goes out as two hex digits: 5 becomes "S05".
        send_packet(text);
    }
    stop_reply_pending_ = false;
    std::string packet;
    bool oversized;
    while (read_packet(packet, oversized)) {
        if (oversized) {
            send_packet("E01");
            continue;
        }
        Action action = Action::resume;
        bool done = false;
        std::string reply = handle(cpu, packet, action, done);
        if (done) {
            // Continue and step get no reply here; the stop report of a later serve() call answers
            // them. Detach and kill are confirmed at once, without waiting for a debugger that may
            // be closing.
            if (action == Action::detach || action == Action::kill) send_packet("OK", false);
            return action;
        }
        send_packet(reply);
    }
    return Action::detach;   // the debugger went away: run on without it
}

std::string GdbStub::handle(Cpu& cpu, const std::string& p, Action& action, bool& done) {
    // An empty reply tells the debugger that a request is not supported, and it then does without
    // it.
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
        // All registers or none: a short blob would set some and leave the rest.
        std::vector<uint8_t> bytes;
        if (!decode_hex(p, 1, bytes) || bytes.size() != register_bytes) return "E01";
        size_t at = 0;
        for (unsigned n = 0; n < reg_count; n++) {
            size_t len = n >= 32 && n < 64 ? 8 : 4;
            // Each slice has the width its register needs, so with the total length checked above
            // every register is set.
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
        // Indexing at the string's size yields a null character, so a packet that ends after the
        // address fails the comma test without reading beyond the string.
        if (!parse_hex(p, pos, addr) || p[pos++] != ',' || !parse_hex(p, pos, len)) return "E01";
        // 4096 bytes make 8192 hex digits, just the advertised packet size. The protocol allows a
        // reply shorter than asked.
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
        // E01 answers a malformed request, E14 an address the processor cannot reach.
        return cpu.debug_write(addr, bytes.data(), len) ? "OK" : "E14";
    }
    case 'c': case 's': {
        uint32_t addr;
        // The address is optional; without one the processor goes on from its current pc.
        if (parse_hex(p, pos, addr)) cpu.regs().pc = addr;
        action = p[0] == 'c' ? Action::resume : Action::step;
        done = true;
        return "";
    }
    case 'Z': case 'z': {
        // Software (0) and hardware (1) breakpoints go into the same set. Watchpoint types get the
        // empty reply, and the kind field after the address is not looked at.
        if (p.size() < 2 || (p[1] != '0' && p[1] != '1')) return "";
        uint32_t addr;
        pos = 2;
        if (pos >= p.size() || p[pos++] != ',' || !parse_hex(p, pos, addr)) return "E01";
        if (p[0] == 'Z') cpu.add_breakpoint(addr); else cpu.remove_breakpoint(addr);
        return "OK";
    }
    case 'k': action = Action::kill; done = true; return "";
    case 'D': action = Action::detach; done = true; return "";
    // One thread, numbered 1, stands for the processor, so selecting a thread or asking whether it
    // is alive succeeds for any number.
    case 'H': case 'T': return "OK";
    case 'q':
        if (p.rfind("qSupported", 0) == 0) return supported;
        if (p.rfind("qXfer:", 0) == 0) return read_feature(p);
        if (p == "qAttached") return "1";
        if (p == "qC") return "QC1";
        if (p == "qfThreadInfo") return "m1";
        if (p == "qsThreadInfo") return "l";
        return "";
    default: return "";
    }
}

} // namespace ruze
