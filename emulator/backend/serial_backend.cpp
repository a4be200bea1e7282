#include "backend/serial_backend.h"
#include "backend/loopback.h"
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace ruze {

namespace {

int poll_byte(int fd, bool& eof) {
    if (fd < 0 || eof) return -1;
    struct pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return -1;
    uint8_t b;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof = true;
    return -1;
}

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
volatile sig_atomic_t termios_saved = 0;
void restore_terminal() {
    if (termios_saved) tcsetattr(0, TCSANOW, &saved_termios);
}

// A signal that ends the emulator gives the terminal back first, then ends it as it would have.
void restore_and_reraise(int sig) {
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

constexpr uint8_t ESCAPE_KEY = 0x01;  // Ctrl-A

class StdioBackend final : public SerialBackend {
public:
    // From a terminal every key goes to the guest as typed, Ctrl-C, Ctrl-Z and the arrows
    // too; Ctrl-A x quits and Ctrl-A Ctrl-A sends one Ctrl-A. The terminal's own settings come
    // back on every way out: exit, the end of main and the signals that end a process.
    StdioBackend() {
        if (isatty(0) && tcgetattr(0, &saved_termios) == 0) {
            raw_ = true;
            termios_saved = 1;
            atexit(restore_terminal);
            for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
                signal(sig, restore_and_reraise);
            struct termios t = saved_termios;
            cfmakeraw(&t);
            t.c_oflag |= OPOST | ONLCR;  // the guest's output still starts each line at the left
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            tcsetattr(0, TCSANOW, &t);
        }
    }
    ~StdioBackend() override { restore_terminal(); }
    // Output waits in a bounded buffer and leaves only as fast as the reader takes it, so a
    // reader that stopped reading never blocks the run (and its guards); past the bound the
    // guest's output is dropped, and counted.
    void write(uint8_t b) override {
        if (out_.size() - sent_ < out_limit) out_.push_back(b);
        else ++dropped_;
        if (b == '\n' || raw_) drain(0);
    }
    int read() override {
        // The guest looks for input when it waits: what it wrote so far (a prompt) shows now.
        drain(0);
        int b = poll_byte(0, eof_);
        if (!raw_ || b < 0) return b;
        if (escape_) {
            escape_ = false;
            if (b == 'x' || b == 'X') {
                drain(1000);
                restore_terminal();
                fprintf(stderr, "\nruze: quit (Ctrl-A x)\n");
                exit(0);
            }
            return b;  // Ctrl-A Ctrl-A gives one Ctrl-A; any other key goes as typed
        }
        if (b == ESCAPE_KEY) {
            escape_ = true;
            return -1;
        }
        return b;
    }
    // The end of the run waits for a reader that keeps reading, not for one that stopped.
    void flush() override { drain(2000); }
private:
    static constexpr size_t out_limit = 4u << 20;
    // Writes what the reader has room for; waits up to `wait_ms` for each further chunk.
    void drain(int wait_ms) {
        fflush(stdout);   // anything printed through stdio goes first
        while (sent_ < out_.size()) {
            struct pollfd p{1, POLLOUT, 0};
            int r = poll(&p, 1, wait_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || !(p.revents & POLLOUT)) break;
            // At most a pipe's atomic size: room for it is what POLLOUT promises.
            ssize_t w = ::write(1, out_.data() + sent_, std::min<size_t>(out_.size() - sent_, PIPE_BUF));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {   // the reader went away: the rest is dropped
                sent_ = out_.size();
                break;
            }
            sent_ += size_t(w);
        }
        if (sent_ == out_.size()) out_.clear(), sent_ = 0;
        else if (sent_ > out_limit) out_.erase(out_.begin(), out_.begin() + ptrdiff_t(sent_)), sent_ = 0;
        if (dropped_ && wait_ms && !reported_) {
            fprintf(stderr, "ruze: serial output: %llu bytes dropped, the reader stopped reading\n", (unsigned long long)dropped_);
            reported_ = true;
        }
    }
    std::vector<uint8_t> out_;
    size_t sent_ = 0;
    uint64_t dropped_ = 0;
    bool reported_ = false;
    bool eof_ = false;
    bool raw_ = false;
    bool escape_ = false;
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

std::unique_ptr<SerialBackend> open_pty(std::string& error, const std::string& label) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) < 0 || unlockpt(fd) < 0) {
        error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    struct termios t;
    if (tcgetattr(fd, &t) == 0) { cfmakeraw(&t); tcsetattr(fd, TCSANOW, &t); }
    fprintf(stderr, "ruze: %s on %s\n", label.c_str(), ptsname(fd));
    return std::make_unique<FdBackend>(fd);
}

std::unique_ptr<SerialBackend> open_tcp(const std::string& port_text, std::string& error) {
    char* end = nullptr;
    long port = strtol(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end || port <= 0 || port > 65535) {
        error = "bad TCP port '" + port_text + "'";
        return nullptr;
    }
    int c = accept_on_loopback(port, "a serial connection", error);
    if (c < 0) return nullptr;
    return std::make_unique<FdBackend>(c);
}

} // namespace

std::unique_ptr<SerialBackend> open_serial_backend(const std::string& backend, std::string& error,
                                                   const std::string& label) {
    if (backend == "stdio") return std::make_unique<StdioBackend>();
    if (backend == "none" || backend == "null") return std::make_unique<NullBackend>();
    if (backend == "pty") return open_pty(error, label);
    if (backend.rfind("file:", 0) == 0) {
        FILE* f = fopen(backend.c_str() + 5, "wb");
        if (!f) {
            error = backend.substr(5) + ": " + strerror(errno);
            return nullptr;
        }
        return std::make_unique<FileBackend>(f);
    }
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
