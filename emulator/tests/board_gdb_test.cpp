// The GDB remote stub, driven by a minimal client over loopback: stop reason, registers,
// memory, a breakpoint, a single step, and kill; packets in pieces, floods and bad blobs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Binding with sin_port left at 0 makes the system pick an unused port, which getsockname reads
// back. The socket is closed again so that the emulator started next can listen on that number.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class Client {
public:
    bool connect_to(int port) {
        // The forked emulator needs time before it listens, so a refused connection is tried again
        // every 20 ms, 200 times at most: about 4 s. Each attempt takes a new socket.
        for (int attempt = 0; attempt < 200; attempt++) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            close(fd_);
            usleep(20000);
        }
        return false;
    }
    ~Client() { if (fd_ >= 0) close(fd_); }
    bool send_raw(const std::string& bytes) { return write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
    // Reads until `n` refusals ('-') have come.
    bool await_refusals(size_t n) {
        char buf[4096];
        // Bytes other than '-' are passed over, and the count runs on across reads of any length.
        // The caller gives exactly the number of bad packets it sends, so n ends at zero.
        while (n) {
            ssize_t got = read(fd_, buf, sizeof buf);
            if (got <= 0) return false;
            for (ssize_t i = 0; i < got; i++) n -= buf[i] == '-';
        }
        return true;
    }
    // Frames the body as $body#xx, where xx is the sum of its bytes modulo 256 in two hex digits,
    // then blocks for the answer: "?" is 0x3f and goes out as "$?#3f".
    std::string ask(const std::string& body) {
        unsigned sum = 0;
        for (char c : body) sum = (sum + uint8_t(c)) & 0xff;
        char tail[4];
        snprintf(tail, sizeof tail, "#%02x", sum);
        std::string p = "$" + body + tail;
        if (write(fd_, p.data(), p.size()) != ssize_t(p.size())) return "<write failed>";
        return reply();
    }
    std::string reply() {
        char c;
        // Everything before '$' is dropped, which takes care of the '+' the stub sends to
        // acknowledge the request.
        do { if (read(fd_, &c, 1) != 1) return "<closed>"; } while (c != '$');
        std::string body;
        while (read(fd_, &c, 1) == 1 && c != '#') body += c;
        // The checksum digits must be read off the stream so that the next reply starts clean, but
        // they are not compared. The '+' tells the stub that its packet arrived.
        char sum[2];
        if (read(fd_, sum, 2) != 2) return "<closed>";
        if (write(fd_, "+", 1) != 1) return "<write failed>";
        return body;
    }
private:
    int fd_ = -1;
};

} // namespace

TEST(GdbStub, RegistersMemoryBreakpointStepAndKill) {
    int port = free_port();
    std::string guest = std::string(GUEST_DIR) + "/smoke-1.elf";
    pid_t pid = fork();
    if (pid == 0) {
        std::string gdb = "tcp::" + std::to_string(port);
        execl(RUZE_BINARY, "ruze", "-kernel", guest.c_str(), "-serial", "none", "-gdb", gdb.c_str(), "-S",
              "-timeout", "30", static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit keeps the forked copy from running on into the rest
        // of the tests.
        _exit(127);
    }
    Client gdb;
    ASSERT_TRUE(gdb.connect_to(port));
    EXPECT_EQ(gdb.ask("qSupported:multiprocess+"), "PacketSize=2000;qXfer:features:read+");
    EXPECT_EQ(gdb.ask("?"), "S05");
    std::string regs = gdb.ask("g");
    // Sizes in hex digits: 32 registers of 4 bytes, 32 of 8 bytes and 7 more of 4 bytes, 256 + 512
    // + 56 = 824. So pc, the first of the last group, starts at digit 768 and msr at 776.
    ASSERT_EQ(regs.size(), 32 * 8 + 32 * 16 + 7 * 8u);
    EXPECT_EQ(regs.substr(4 * 8, 8), "08000000");      // r4: the load address
    EXPECT_EQ(regs.substr(768, 8), "08000000");        // pc
    EXPECT_EQ(regs.substr(776, 8), "00001040");        // msr
    EXPECT_EQ(gdb.ask("m8000000,4"), "48000005");      // bl base
    EXPECT_EQ(gdb.ask("M8012000,2:beef"), "OK");
    EXPECT_EQ(gdb.ask("m8012000,2"), "beef");
    // The bl at 08000000 branches to the very next word and leaves 08000004 in lr, so continuing
    // runs that one instruction and stops here.
    EXPECT_EQ(gdb.ask("Z0,8000004,4"), "OK");
    EXPECT_EQ(gdb.ask("c"), "S05");
    EXPECT_EQ(gdb.ask("p40"), "08000004");             // register 64: pc
    EXPECT_EQ(gdb.ask("p43"), "08000004");             // lr, set by the bl
    // With the breakpoint gone, the step executes the instruction at 08000004 itself, and pc moves
    // on by one word.
    EXPECT_EQ(gdb.ask("z0,8000004,4"), "OK");
    EXPECT_EQ(gdb.ask("s"), "S05");
    EXPECT_EQ(gdb.ask("p40"), "08000008");
    EXPECT_EQ(gdb.ask("p1f"), "08000004");             // mflr 31 ran
    EXPECT_EQ(gdb.ask("P1f=12345678"), "OK");
    EXPECT_EQ(gdb.ask("p1f"), "12345678");
    EXPECT_EQ(gdb.ask("k"), "OK");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
}

namespace {

// A stub waiting before the first instruction, and a client connected to it.
struct StoppedGuest {
    pid_t pid = -1;
    Client gdb;
    StoppedGuest() {
        int port = free_port();
        std::string guest = std::string(GUEST_DIR) + "/smoke-1.elf";
        pid = fork();
        if (pid == 0) {
            std::string at = "tcp::" + std::to_string(port);
            execl(RUZE_BINARY, "ruze", "-kernel", guest.c_str(), "-serial", "none", "-gdb", at.c_str(), "-S",
                  "-timeout", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Kept in a flag because ASSERT macros cannot be used in a constructor; each test asserts
        // it before talking to the stub.
        connected = gdb.connect_to(port);
    }
    ~StoppedGuest() {
        // Without a connection no kill can be sent, and the wait below lasts until the child ends
        // by itself.
        if (connected) gdb.ask("k");
        int status;
        waitpid(pid, &status, 0);
    }
    bool connected = false;
};

} // namespace

TEST(GdbStub, BadChecksumFloodIsRefusedWithoutRecursion) {
    StoppedGuest t;
    ASSERT_TRUE(t.connected);
    constexpr size_t flood = 300'000;
    std::string bad;
    // The sum of "g" is 67, so 00 is wrong in each of these packets.
    for (size_t n = 0; n < 1000; n++) bad += "$g#00";
    // Writing and reading must overlap: if the whole flood went out first, unread refusals could
    // fill the socket buffers and leave both sides blocked.
    std::thread writer([&] {
        for (size_t n = 0; n < flood / 1000; n++) t.gdb.send_raw(bad);
    });
    EXPECT_TRUE(t.gdb.await_refusals(flood));
    writer.join();
    EXPECT_EQ(t.gdb.ask("?"), "S05");
}

TEST(GdbStub, ChecksumInTwoReadsKeepsTheDebugger) {
    StoppedGuest t;
    ASSERT_TRUE(t.connected);
    ASSERT_TRUE(t.gdb.send_raw("$?#3"));
    // The pause lets the stub read the packet while its checksum still lacks the second digit.
    usleep(100'000);
    ASSERT_TRUE(t.gdb.send_raw("f"));
    EXPECT_EQ(t.gdb.reply(), "S05");
    // A '$' inside an unfinished packet starts a new one.
    ASSERT_TRUE(t.gdb.send_raw("$m8000$?#3f"));
    EXPECT_EQ(t.gdb.reply(), "S05");
}

TEST(GdbStub, PacketOverTheAdvertisedSizeIsRefused) {
    StoppedGuest t;
    ASSERT_TRUE(t.connected);
    // 0x1001 bytes take 0x2002 hex digits; with the 14 characters of the command that is 8208,
    // above the advertised 0x2000 (8192).
    EXPECT_EQ(t.gdb.ask("M8012000,1001:" + std::string(0x2002, '0')), "E01");
    EXPECT_EQ(t.gdb.ask("m8012000,1"), "00");
    EXPECT_EQ(t.gdb.ask("?"), "S05");
}

TEST(GdbStub, ShortRegisterBlobIsAnError) {
    StoppedGuest t;
    ASSERT_TRUE(t.connected);
    std::string regs = t.gdb.ask("g");
    ASSERT_EQ(regs.size(), 412 * 2u);
    // Only r0 differs from the current state. It lies within the first 100 digits, so a blob
    // applied in part before its refusal would show in the "g" below.
    std::string changed = std::string(8, 'a') + regs.substr(8);
    EXPECT_EQ(t.gdb.ask("G" + changed.substr(0, 100)), "E01");
    EXPECT_EQ(t.gdb.ask("G" + changed + "0"), "E01");   // half a byte too many
    EXPECT_EQ(t.gdb.ask("g"), regs);
    EXPECT_EQ(t.gdb.ask("G" + changed), "OK");
    EXPECT_EQ(t.gdb.ask("p0"), "aaaaaaaa");
}

TEST(GdbStub, DescribesOnlyTheRegistersItServes) {
    StoppedGuest t;
    ASSERT_TRUE(t.connected);
    std::string xml, part;
    // One character of each reply is the marker, 'm' for more or 'l' for last, so the next offset
    // grows by the size less one.
    for (size_t offset = 0;; offset += part.size() - 1) {
        char q[64];
        snprintf(q, sizeof q, "qXfer:features:read:target.xml:%zx,200", offset);
        part = t.gdb.ask(q);
        ASSERT_FALSE(part.empty());
        ASSERT_TRUE(part[0] == 'm' || part[0] == 'l') << part;
        xml += part.substr(1);
        if (part[0] == 'l') break;
    }
    EXPECT_NE(xml.find("org.gnu.gdb.power.core"), std::string::npos);
    EXPECT_NE(xml.find("<reg name=\"fpscr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/>"), std::string::npos);
    EXPECT_EQ(xml.find("vscr"), std::string::npos);
    EXPECT_EQ(t.gdb.ask("qXfer:features:read:other.xml:0,100"), "E00");
}
