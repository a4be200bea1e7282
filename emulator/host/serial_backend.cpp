/*
 * Connects an emulated serial port to something on the host: the terminal, a file, a
 * pseudo-terminal, a TCP connection or nothing. open_serial_backend() picks the backend from the
 * text of an option and returns null with the error text set when that fails. Input is polled one
 * byte at a time and does not wait, with -1 standing for "no byte now" as well as for "no more
 * input". Output to the terminal or a file passes through a stdio buffer, so it may stay there
 * until flush(), while descriptors are written directly.
 */
#include "host/serial_backend.h"
#include "host/loopback.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace ruze {

namespace {

// A poll with time-out 0 comes first, so the read does not stall the emulator even on a blocking
// descriptor. Once eof is set it stays set, and later calls return before touching the descriptor.
int poll_byte(int fd, bool& eof) {
    if (fd < 0 || eof) return -1;
    struct pollfd p{fd, POLLIN, 0};
    // POLLHUP counts as readable because bytes may still be queued after the other end closed; the
    // read that finally returns 0 then sets eof.
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return -1;
    uint8_t b;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof = true;
    return -1;
}

// One write may take fewer bytes than asked, so the loop advances past what was accepted until
// nothing is left.
void write_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;   // the other end went away: the guest's output is dropped
        }
        p += w;
        n -= size_t(w);
    }
}

struct termios saved_termios;
bool termios_saved = false;
void restore_terminal() {
    if (termios_saved) tcsetattr(0, TCSANOW, &saved_termios);
}

class StdioBackend final : public SerialBackend {
public:
    StdioBackend() {
        // Keys go to the guest as typed; ^C still ends the emulator.
        if (isatty(0) && tcgetattr(0, &saved_termios) == 0) {
            termios_saved = true;
            // Registered after the old settings were read, so the exit handler has something valid
            // to put back.
            atexit(restore_terminal);
            struct termios t = saved_termios;
            t.c_lflag &= ~(ICANON | ECHO);
            // Without ICRNL the Return key arrives as 0x0d instead of 0x0a, and without IXON ^S
            // and ^Q reach the guest instead of stopping the output.
            t.c_iflag &= ~(ICRNL | IXON);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            tcsetattr(0, TCSANOW, &t);
        }
    }
    void write(uint8_t b) override { fputc(b, stdout); if (b == '\n') fflush(stdout); }
    int read() override { return poll_byte(0, eof_); }
    void flush() override { fflush(stdout); }
private:
    bool eof_ = false;
};

class FileBackend final : public SerialBackend {
public:
    explicit FileBackend(FILE* f) : f_(f) {}
    ~FileBackend() override { fclose(f_); }
    void write(uint8_t b) override { fputc(b, f_); }
    int read() override { return -1; }
    void flush() override { fflush(f_); }
private:
    FILE* f_;
};

class FdBackend final : public SerialBackend {
public:
    explicit FdBackend(int fd) : fd_(fd) {}
    ~FdBackend() override { close(fd_); }
    void write(uint8_t b) override { write_all(fd_, &b, 1); }
    int read() override { return poll_byte(fd_, eof_); }
private:
    int fd_;
    bool eof_ = false;
};

class NullBackend final : public SerialBackend {
public:
    void write(uint8_t) override {}
    int read() override { return -1; }
};

std::unique_ptr<SerialBackend> open_pty(std::string& error) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) < 0 || unlockpt(fd) < 0) {
        // The message is built before close(), which may change errno.
        error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    struct termios t;
    // Raw mode keeps the terminal layer from echoing the guest's output back as its input and from
    // translating line ends.
    if (tcgetattr(fd, &t) == 0) { cfmakeraw(&t); tcsetattr(fd, TCSANOW, &t); }
    fprintf(stderr, "ruze: serial port on %s\n", ptsname(fd));
    return std::make_unique<FdBackend>(fd);
}

std::unique_ptr<SerialBackend> open_tcp(const std::string& port_text, std::string& error) {
    char* end = nullptr;
    long port = strtol(port_text.c_str(), &end, 10);
    // The *end test refuses trailing text: "80x" parses as 80 but leaves end at the "x".
    if (port_text.empty() || *end || port <= 0 || port > 65535) {
        error = "bad TCP port '" + port_text + "'";
        return nullptr;
    }
    int c = accept_on_loopback(port, "a serial connection", error);
    if (c < 0) return nullptr;
    return std::make_unique<FdBackend>(c);
}

} // namespace

std::unique_ptr<SerialBackend> open_serial_backend(const std::string& backend, std::string& error) {
    if (backend == "stdio") return std::make_unique<StdioBackend>();
    if (backend == "none" || backend == "null") return std::make_unique<NullBackend>();
    if (backend == "pty") return open_pty(error);
    // rfind() with position 0 can match at the start alone, so this is a prefix test; the path is
    // all that follows the five characters of "file:".
    if (backend.rfind("file:", 0) == 0) {
        FILE* f = fopen(backend.c_str() + 5, "wb");
        if (!f) {
            error = backend.substr(5) + ": " + strerror(errno);
            return nullptr;
        }
        return std::make_unique<FileBackend>(f);
    }
    // Tested before "tcp:", which also matches: "tcp::5000" would otherwise yield an empty host
    // name and be refused below.
    if (backend.rfind("tcp::", 0) == 0) return open_tcp(backend.substr(5), error);
    if (backend.rfind("tcp:", 0) == 0) {
        std::string rest = backend.substr(4);
        // "tcp:127.0.0.1:PORT" and "tcp:localhost:PORT" name the loopback too.
        if (auto colon = rest.rfind(':'); colon != std::string::npos) {
            std::string host = rest.substr(0, colon);
            if (host != "127.0.0.1" && host != "localhost") {
                error = "the serial socket listens on the loopback interface only";
                return nullptr;
            }
            rest = rest.substr(colon + 1);
        }
        return open_tcp(rest, error);
    }
    error = "unknown serial backend '" + backend + "' (stdio, file:PATH, pty, tcp:PORT, none)";
    return nullptr;
}

} // namespace ruze
