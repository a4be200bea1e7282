// An ATA disk on an IDE channel: the task file as the drive sees it, the status and error
// registers, programmed-I/O data phases of one sector or one multiple block per interrupt,
// soft reset, and the commands a kernel's IDE disk driver and its probe issue. The disk's
// sectors come from a DiskImage; its identity (model, geometry, feature words) from the
// drive's configuration.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include "board/ide_device.h"
#include "timeline/timeline.h"

namespace ruze {

class DiskImage;
class DiskWriteLog;

struct AtaDriveConfig {
    std::string model = "RUZE ATA DISK";
    std::string serial = "RZ0000000001";
    std::string firmware = "1.0";
    bool lba = true;                  // without it the drive speaks cylinder/head/sector only
    std::optional<bool> lba48;        // default: only when the capacity needs it
    unsigned cylinders = 0, heads = 0, sectors = 0;   // 0: derived from the capacity
    unsigned max_multiple = 16;       // 0: no READ/WRITE MULTIPLE
    bool removable = false;
    bool write_cache = true;          // enabled at power-on
    int udma = -1;                    // highest Ultra DMA mode announced; -1: none
    bool nest = false;                // behind a tape NEST: IDENTIFY names the NEST until ENABLE NEST (0xf0)
    // Faults.
    std::vector<uint64_t> unreadable;  // sectors that return UNC
    struct Range { uint64_t first, last; };
    std::vector<Range> unwritable;     // sectors whose writes end in a bad-block error
    bool no_irq = false;               // INTRQ never rises
    bool drq_after_write = false;      // DRQ stays set after the last sector of a write
    bool busy_after_reset = false;     // BSY never drops after a reset
    std::vector<uint64_t> read_no_drq; // a read of these sectors interrupts ready, with no data
    bool multwrite_short = false;      // WRITE MULTIPLE ends ready before its last block
    bool specify_not_ready = false;    // INITIALIZE DEVICE PARAMETERS leaves the drive not ready
};

// IDENTIFY blocks: a string two characters a word (the first in the high byte unless
// `swapped`), blank-padded; and the integrity word that makes all 512 bytes sum to 0.
void ata_put_string(std::vector<uint16_t>& w, unsigned first, unsigned words, const std::string& text, bool swapped = false);
void ata_seal_identify(std::vector<uint16_t>& w);

// The registers a channel's two drives share: every write reaches both.
struct AtaTaskFile {
    enum : unsigned { feature, nsect, lbal, lbam, lbah, fifo_registers };
    uint8_t reg[fifo_registers] = {};
    uint8_t hob[fifo_registers] = {};   // the value written before: the upper bytes of 48-bit commands
    uint8_t select = 0;
    uint8_t control = 0x08;
};

class AtaDevice final : public IdeDevice {
public:
    enum Status : uint8_t {
        bsy = 0x80, drdy = 0x40, df = 0x20, dsc = 0x10, drq = 0x08, corr = 0x04, idx = 0x02, err = 0x01,
    };
    enum Error : uint8_t { bbk = 0x80, unc = 0x40, idnf = 0x10, abrt = 0x04, tk0nf = 0x02, amnf = 0x01 };
    enum Control : uint8_t { nien = 0x02, srst = 0x04, hob_read = 0x80 };

    AtaDevice(std::string name, const AtaDriveConfig& config, DiskImage& image, Timeline& timeline,
              AtaTaskFile& taskfile, unsigned unit);
    ~AtaDevice();

    const std::string& name() const override { return name_; }
    bool selected() const { return ((tf_.select >> 4) & 1) == unit_; }

    uint8_t status() const override { return status_; }
    uint8_t error() const override { return error_; }
    uint8_t read_status() override;
    void command(uint8_t code) override;
    void control_written(uint8_t old_value) override;

    uint16_t read_data() override;
    void write_data(uint16_t value) override;
    bool intrq() const override;
    DiskWriteLog* write_log = nullptr;

    uint64_t capacity() const { return capacity_; }
    unsigned multiple() const { return multiple_; }
    bool write_cache() const { return write_cache_; }
    bool door_locked() const { return door_locked_; }
    // The 256 IDENTIFY words as the drive would send them now.
    std::vector<uint16_t> identify_words() const;

private:
    enum class Phase { none, data_in, data_out };
    bool lba48() const;
    void set_irq(bool pending);
    void finish(uint8_t error_bits = 0);           // end a command: ready, an error or none, interrupt
    void after(Picoseconds delay, std::function<void()> then);
    void cancel_pending();
    void start_reset();
    void end_reset();
    // Address and count of a data command; false after reporting IDNF or ABRT.
    bool decode_transfer(bool ext, uint64_t& lba, uint32_t& count);
    void report_address(uint64_t lba, bool ext);
    bool begin_transfer(bool ext, bool multi);   // the address and count taken, or an error reported
    void start_read(bool ext, bool multi);
    void next_read_block();
    void start_write(bool ext, bool multi);
    void write_block_done();
    void start_data_in(const uint8_t* data, size_t size);
    void set_features();
    void initialize_parameters();
    void set_multiple();
    void read_native_max(bool ext);
    void smart();
    void flush_cache();
    bool unreadable(uint64_t lba, unsigned count, uint64_t& bad) const;
    bool unwritable(uint64_t lba, unsigned count, uint64_t& bad) const;
    std::vector<uint8_t> smart_block(bool thresholds) const;

    std::string name_;
    AtaDriveConfig config_;
    DiskImage& image_;
    Timeline& timeline_;
    AtaTaskFile& tf_;
    unsigned unit_;
    uint64_t capacity_;
    unsigned cylinders_, heads_, sectors_;          // default translation (IDENTIFY 1, 3, 6)
    unsigned cur_cylinders_, cur_heads_, cur_sectors_;
    uint8_t status_ = drdy | dsc, error_ = 0x01;
    bool irq_pending_ = false;
    Timeline::EventId event_ = 0;
    Phase phase_ = Phase::none;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0;
    uint8_t cmd_ = 0;
    uint64_t xfer_lba_ = 0;
    uint32_t xfer_left_ = 0;
    unsigned block_ = 1;
    bool xfer_ext_ = false;
    unsigned multiple_ = 0;
    bool write_cache_;
    bool smart_enabled_ = true;
    bool door_locked_ = false;
    uint8_t transfer_mode_ = 0;
    uint8_t acoustic_ = 0xfe;
    bool in_reset_ = false;
    bool nest_enabled_ = false;
};

} // namespace ruze
