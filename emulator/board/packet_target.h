// The command set behind an ATAPI transport: a 12-byte packet goes in, a reply comes out
// that says which data the command moves and how it ends. The target keeps the sense data
// of its last CHECK CONDITION, which REQUEST SENSE returns.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "timeline/timeline.h"

namespace ruze {

struct PacketReply {
    enum class Dir { none, in, out };
    Dir dir = Dir::none;
    uint64_t length = 0;   // bytes of the data phase
    // Data to the host: fill n bytes from offset `at`. False ends the command with the
    // sense the target set.
    std::function<bool(uint64_t at, uint8_t* out, size_t n)> fill;
    // Data from the host, as it arrives.
    std::function<bool(uint64_t at, const uint8_t* data, size_t n)> sink;
    // After the data phase: false ends with CHECK CONDITION.
    std::function<bool()> finish;
    bool check = false;        // CHECK CONDITION at once, no data
    Picoseconds delay = 0;     // drive time before the first data or the status
    unsigned block = 0;        // the data comes in blocks: a chunk holds whole ones when it can
    unsigned chunk = 0;        // a faulty drive's own chunk size (0: the host's limit)
    bool empty_chunk = false;  // a faulty drive announces a chunk of 0 bytes and goes no further
};

struct Sense {
    uint8_t key = 0, asc = 0, ascq = 0;
    bool sksv = false;          // bytes 15-17 valid
    uint8_t sks0 = 0;           // byte 15 without the SKSV bit
    uint16_t progress = 0;      // bytes 16-17: progress or field pointer
};

// A reply that sends a finished buffer, cut to the allocation length.
inline PacketReply packet_data(std::vector<uint8_t> data, size_t allocation = ~size_t(0)) {
    if (data.size() > allocation) data.resize(allocation);
    PacketReply r;
    if (data.empty()) return r;
    r.dir = PacketReply::Dir::in;
    r.length = data.size();
    r.fill = [d = std::move(data)](uint64_t at, uint8_t* out, size_t n) {
        std::copy(d.begin() + long(at), d.begin() + long(at + n), out);
        return true;
    };
    return r;
}

class PacketTarget {
public:
    virtual ~PacketTarget() = default;
    virtual PacketReply command(const uint8_t* cdb) = 0;
    // Power-on, hardware, soft or DEVICE RESET: the next command meets a unit attention.
    virtual void reset() = 0;
    // IDENTIFY PACKET DEVICE word 0 bits 12-8.
    virtual unsigned device_type() const = 0;
    // DSC in the status register: clear while the drive is busy on its own (formatting).
    virtual bool seek_complete() const { return true; }
    // Extra time before the status phase that the last `finish` asked for.
    Picoseconds take_status_delay() {
        Picoseconds d = status_delay_;
        status_delay_ = 0;
        return d;
    }
    // The error register's upper nibble after a CHECK CONDITION.
    uint8_t sense_key() const { return sense_.key; }
    const Sense& sense() const { return sense_; }

protected:
    PacketReply fail(uint8_t key, uint8_t asc, uint8_t ascq = 0) {
        sense_ = Sense{key, asc, ascq};
        PacketReply r;
        r.check = true;
        return r;
    }
    PacketReply good() {
        sense_ = Sense{};
        return PacketReply{};
    }
    // Data to the host from a finished buffer, cut to the allocation length.
    PacketReply bytes(std::vector<uint8_t> data, uint32_t allocation) {
        sense_ = Sense{};
        return packet_data(std::move(data), allocation);
    }
    // REQUEST SENSE's 18 bytes of the fixed format; the sense is cleared once reported.
    std::vector<uint8_t> sense_bytes() {
        std::vector<uint8_t> s(18, 0);
        s[0] = 0x70;
        s[2] = sense_.key;
        s[7] = 10;
        s[12] = sense_.asc;
        s[13] = sense_.ascq;
        if (sense_.sksv) {
            s[15] = uint8_t(0x80 | sense_.sks0);
            s[16] = uint8_t(sense_.progress >> 8);
            s[17] = uint8_t(sense_.progress);
        }
        return s;
    }
    Sense sense_;
    Picoseconds status_delay_ = 0;
};

// Big-endian fields of packets and their replies.
namespace mmc {
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void set16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void set32(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v); }
} // namespace mmc

} // namespace ruze
