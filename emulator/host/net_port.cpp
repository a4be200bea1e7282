#include "host/net_port.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace ruze {

namespace {

// Frames are looked for this often (in emulated time) while a TAP is attached.
constexpr Picoseconds poll_interval = ps_per_second / 5000;
// The boards sit on 10 Mbit/s Ethernet: a frame takes its bytes, the FCS, the preamble and the
// gap after it at 100 ns a bit. What the host sends at once reaches the chip one frame at a
// time, as a wire would carry it; frames beyond the queue wait in the TAP.
constexpr Picoseconds wire_ps_per_byte = 800'000;
constexpr size_t wire_overhead = 4 + 8 + 12;
constexpr size_t wire_queue = 64;

int open_tap(const std::string& name, std::string& error) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "/dev/net/tun: " + std::string(strerror(errno));
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        error = "tap " + name + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void put32(FILE* f, uint32_t v) { fwrite(&v, 4, 1, f); }
void put16(FILE* f, uint16_t v) { fwrite(&v, 2, 1, f); }

} // namespace

std::unique_ptr<NetPort> NetPort::open(const RunOptions::NetPort& o, NetChip& chip, Timeline& timeline,
                                       std::string& error) {
    std::unique_ptr<NetPort> port(new NetPort(chip, timeline));
    if (!o.pcap.empty()) {
        port->pcap_ = fopen(o.pcap.c_str(), "wb");
        if (!port->pcap_) {
            error = o.pcap + ": " + strerror(errno);
            return nullptr;
        }
        // Host byte order, microseconds, Ethernet frames.
        put32(port->pcap_, 0xa1b2c3d4u);
        put16(port->pcap_, 2);
        put16(port->pcap_, 4);
        put32(port->pcap_, 0);
        put32(port->pcap_, 0);
        put32(port->pcap_, 65535);
        put32(port->pcap_, 1);
        fflush(port->pcap_);
    }
    if (!o.tap.empty()) {
        port->fd_ = open_tap(o.tap, error);
        if (port->fd_ < 0) return nullptr;
    }
    NetPort* p = port.get();
    chip.transmit = [p](const uint8_t* frame, size_t len) { p->send(frame, len); };
    if (port->fd_ >= 0) port->schedule_poll();
    return port;
}

NetPort::~NetPort() {
    chip_.transmit = nullptr;
    if (fd_ >= 0) close(fd_);
    if (pcap_) fclose(pcap_);
}

void NetPort::record(const uint8_t* frame, size_t len) {
    if (!pcap_) return;
    Picoseconds t = timeline_.now();
    put32(pcap_, uint32_t(t / ps_per_second));
    put32(pcap_, uint32_t(t % ps_per_second / 1'000'000));
    put32(pcap_, uint32_t(len));
    put32(pcap_, uint32_t(len));
    fwrite(frame, 1, len, pcap_);
    // A test reads the file while the run goes on.
    fflush(pcap_);
}

void NetPort::send(const uint8_t* frame, size_t len) {
    record(frame, len);
    if (fd_ < 0) {
        ++counts_.unplugged;
        return;
    }
    // A full host queue loses the frame, as a busy wire would.
    if (::write(fd_, frame, len) == ssize_t(len)) ++counts_.sent;
    else ++counts_.send_failed;
}

void NetPort::drain() {
    if (fd_ < 0) return;
    std::vector<uint8_t> buf(65536);
    while (pending_.size() < wire_queue) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n <= 0) break;
        ++counts_.received;
        // The wire pads a short frame; what the port saw is recorded as the chip gets it.
        size_t len = size_t(n);
        if (len < 60) {
            std::fill(buf.begin() + n, buf.begin() + 60, 0);
            len = 60;
        }
        pending_.emplace_back(buf.begin(), buf.begin() + len);
    }
    deliver();
}

void NetPort::deliver() {
    while (!pending_.empty() && timeline_.now() >= wire_free_at_) {
        std::vector<uint8_t> frame = std::move(pending_.front());
        pending_.pop_front();
        wire_free_at_ = timeline_.now() + (frame.size() + wire_overhead) * wire_ps_per_byte;
        record(frame.data(), frame.size());
        if (!chip_.receive(frame.data(), frame.size())) ++counts_.refused;
    }
    if (pending_.empty() || delivery_scheduled_) return;
    delivery_scheduled_ = true;
    timeline_.schedule(wire_free_at_, [this] {
        delivery_scheduled_ = false;
        deliver();
        // Room in the queue again: take what waits on the TAP.
        drain();
    });
}

void NetPort::schedule_poll() {
    timeline_.schedule(timeline_.now() + poll_interval, [this] {
        drain();
        schedule_poll();
    });
}

} // namespace ruze
