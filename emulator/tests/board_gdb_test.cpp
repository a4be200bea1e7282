// The GDB remote stub, driven by a minimal client over loopback: stop reason, registers,
// memory, a breakpoint, a single step, and kill.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <string>

namespace {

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
        do { if (read(fd_, &c, 1) != 1) return "<closed>"; } while (c != '$');
        std::string body;
        while (read(fd_, &c, 1) == 1 && c != '#') body += c;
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
        _exit(127);
    }
    Client gdb;
    ASSERT_TRUE(gdb.connect_to(port));
    EXPECT_EQ(gdb.ask("qSupported:multiprocess+"), "PacketSize=2000");
    EXPECT_EQ(gdb.ask("?"), "S05");
    std::string regs = gdb.ask("g");
    ASSERT_EQ(regs.size(), 32 * 8 + 32 * 16 + 7 * 8u);
    EXPECT_EQ(regs.substr(4 * 8, 8), "08000000");      // r4: the load address
    EXPECT_EQ(regs.substr(768, 8), "08000000");        // pc
    EXPECT_EQ(regs.substr(776, 8), "00001040");        // msr
    EXPECT_EQ(gdb.ask("m8000000,4"), "48000005");      // bl base
    EXPECT_EQ(gdb.ask("M8012000,2:beef"), "OK");
    EXPECT_EQ(gdb.ask("m8012000,2"), "beef");
    EXPECT_EQ(gdb.ask("Z0,8000004,4"), "OK");
    EXPECT_EQ(gdb.ask("c"), "S05");
    EXPECT_EQ(gdb.ask("p40"), "08000004");             // register 64: pc
    EXPECT_EQ(gdb.ask("p43"), "08000004");             // lr, set by the bl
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
