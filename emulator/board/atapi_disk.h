// An ATAPI removable-disk drive (ZIP and LS-120 style) over a plain image of 512-byte
// blocks, also the command set of a SCSI disk: READ/WRITE(6) and (10), MODE SENSE(6) and
// (10), SYNCHRONIZE CACHE, READ FORMAT CAPACITIES, the flexible-disk and capabilities mode
// pages, FORMAT UNIT running in virtual time with its progress in the sense data, write
// protection, the door lock and eject, and host-side eject and insert.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "board/packet_target.h"
#include "backend/disk_image.h"
#include "backend/disk_write_log.h"

namespace ruze {

struct AtapiDiskConfig {
    std::string model = "RUZE ATAPI REMOVABLE";
    bool write_protected = false;
    bool formatted = true;             // false: the disk reports itself unformatted until FORMAT UNIT
    bool progress_by_sense = true;     // page 0x1B says format progress comes in the sense data
    Picoseconds format_time = 2 * ps_per_second;
    // Faults.
    bool short_flexible_page = false;  // page 5 covers half the disk
    bool stuck_eject = false;          // the mechanism never pushes the disk out
    bool short_read = false;           // a read of several blocks sends half of them, then good status
    bool hang_read = false;            // a read never ends (until a reset)
    bool fixed = false;                // a fixed disk: nothing to eject
};

class AtapiDisk final : public PacketTarget {
public:
    AtapiDisk(const AtapiDiskConfig& config, Timeline& timeline);
    ~AtapiDisk() override;

    PacketReply command(const uint8_t* cdb) override;
    void reset() override;
    unsigned device_type() const override { return 0; }
    bool seek_complete() const override;

    // `announce`: the next command meets a medium-changed attention (not for the disk that
    // was in the drive at power-on).
    void set_disk(std::unique_ptr<DiskImage> disk, bool announce = true);
    bool host_eject();                 // false when the door is locked
    bool host_insert(std::unique_ptr<DiskImage> disk);
    bool door_locked() const { return locked_; }
    unsigned eject_refusals() const { return eject_refusals_; }
    bool formatting() const;
    const DiskImage* disk() const { return disk_.get(); }
    // Every sector written and every cache flush, under `log_name`.
    DiskWriteLog* write_log = nullptr;
    std::string log_name;

private:
    bool zip() const { return config_.model == "IOMEGA ZIP 100 ATAPI"; }
    bool clik() const { return config_.model.compare(0, 11, "IOMEGA Clik") == 0; }
    bool not_ready(PacketReply& out);
    void geometry(unsigned& cylinders, unsigned& heads, unsigned& sectors) const;
    uint32_t blocks() const { return disk_ ? uint32_t(std::min<uint64_t>(disk_->sectors(), 0xffffffffu)) : 0; }
    uint16_t format_progress() const;
    PacketReply read_format_capacities(const uint8_t* cdb);
    PacketReply mode_sense(const uint8_t* cdb, bool six);
    PacketReply format_unit(const uint8_t* cdb);
    bool start_format(const std::vector<uint8_t>& list, bool& immediate);
    void end_format();
    PacketReply transfer(const uint8_t* cdb, bool write, bool six);
    PacketReply eject_or_load(const uint8_t* cdb);

    AtapiDiskConfig config_;
    Timeline& timeline_;
    std::unique_ptr<DiskImage> disk_;
    bool formatted_;
    bool locked_ = false;
    unsigned eject_refusals_ = 0;
    uint8_t attention_ = 0;
    Picoseconds format_start_ = 0;
    Timeline::EventId format_event_ = 0;
    std::vector<uint8_t> list_;
};

} // namespace ruze
