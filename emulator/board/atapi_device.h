// An ATAPI packet device on an IDE channel: the PACKET protocol (command bytes, data chunks
// announced by the interrupt reason and the byte count, the status phase), IDENTIFY PACKET
// DEVICE, the packet signature after resets, and the few ATA commands such a device takes.
// What a packet does is the business of its PacketTarget (a CD-ROM drive, a removable disk).
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "board/ata_device.h"
#include "board/ide_device.h"
#include "board/packet_target.h"

namespace ruze {

struct AtapiConfig {
    std::string model = "RUZE ATAPI CD-ROM";
    std::string serial = "RZ0000000002";
    std::string firmware = "1.0";
    // IDENTIFY word 0 bits 6-5: 0 DRQ within 3 ms, 1 an interrupt when the packet is
    // wanted, 2 DRQ within 50 us.
    unsigned drq_type = 0;
    // Command bytes written sooner than this after DRQ are lost (a drive that needs the
    // host to wait before it sends its packet).
    Picoseconds packet_settle = 0;
};

class AtapiDevice final : public IdeDevice {
public:
    enum Reason : uint8_t { cod = 0x01, io = 0x02 };

    AtapiDevice(std::string name, const AtapiConfig& config, PacketTarget& target, Timeline& timeline,
                AtaTaskFile& taskfile, unsigned unit);
    ~AtapiDevice() override;

    const std::string& name() const override { return name_; }
    uint8_t status() const override;
    uint8_t error() const override { return error_; }
    uint8_t read_status() override;
    void command(uint8_t code) override;
    void control_written(uint8_t old_value) override;
    uint16_t read_data() override;
    void write_data(uint16_t value) override;
    bool intrq() const override;

    std::vector<uint16_t> identify_words() const;
    // When the last packet's DRQ rose and when its last command byte came (tests).
    Picoseconds packet_wanted_at() const { return packet_wanted_at_; }
    Picoseconds packet_taken_at() const { return packet_taken_at_; }

private:
    enum class Phase { none, identify, packet, data_in, data_out };
    bool selected() const { return ((tf_.select >> 4) & 1) == unit_; }
    void set_irq(bool pending);
    void after(Picoseconds delay, std::function<void()> then);
    void cancel_pending();
    void signature();
    void finish_ata(uint8_t error_bits);
    void start_packet();
    void run_packet();
    void next_chunk();
    void chunk_done();
    void complete(bool check);
    void set_reason(uint8_t reason, uint32_t count);

    std::string name_;
    AtapiConfig config_;
    PacketTarget& target_;
    Timeline& timeline_;
    AtaTaskFile& tf_;
    unsigned unit_;
    uint8_t status_ = AtaDevice::drdy | AtaDevice::dsc, error_ = 0x01;
    bool irq_pending_ = false;
    bool in_reset_ = false;
    Timeline::EventId event_ = 0;
    Phase phase_ = Phase::none;
    uint8_t cdb_[12] = {};
    std::vector<uint8_t> buffer_;   // the command bytes, the chunk or the IDENTIFY block
    size_t pos_ = 0;
    uint32_t limit_ = 0;            // the host's byte-count limit
    PacketReply reply_;
    uint64_t moved_ = 0;            // bytes of the data phase moved so far
    Picoseconds packet_wanted_at_ = 0, packet_taken_at_ = 0;
};

} // namespace ruze
