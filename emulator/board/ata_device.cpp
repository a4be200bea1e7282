#include "board/ata_device.h"
#include <algorithm>
#include "backend/disk_image.h"
#include "backend/disk_write_log.h"

namespace ruze {

namespace {

constexpr Picoseconds microsecond = ps_per_second / 1'000'000;
constexpr Picoseconds command_time = 10 * microsecond;   // command to first data block
constexpr Picoseconds block_time = 10 * microsecond;     // each further block
constexpr Picoseconds write_drq_time = 2 * microsecond;
constexpr Picoseconds reset_time = 2000 * microsecond;
constexpr uint64_t lba28_limit = 0x0fffffff;
constexpr unsigned sector = 512;

} // namespace

AtaDevice::AtaDevice(std::string name, const AtaDriveConfig& config, DiskImage& image, Timeline& timeline,
                     AtaTaskFile& taskfile, unsigned unit)
    : name_(std::move(name)), config_(config), image_(image), timeline_(timeline), tf_(taskfile), unit_(unit & 1),
      write_cache_(config.write_cache) {
    uint64_t disk = image_.sectors();
    if (config_.cylinders && config_.heads && config_.sectors) {
        cylinders_ = config_.cylinders;
        heads_ = config_.heads;
        sectors_ = config_.sectors;
    } else {
        heads_ = 16;
        sectors_ = 63;
        cylinders_ = unsigned(std::min<uint64_t>(16383, std::max<uint64_t>(1, disk / (16 * 63))));
    }
    uint64_t chs = uint64_t(cylinders_) * heads_ * sectors_;
    // A drive without LBA reaches only what its geometry covers.
    capacity_ = config_.lba ? disk : std::min(disk, chs);
    if (config_.lba && !lba48()) capacity_ = std::min(capacity_, lba28_limit);
    cur_cylinders_ = cylinders_;
    cur_heads_ = heads_;
    cur_sectors_ = sectors_;
    if (config_.max_multiple > 128) config_.max_multiple = 128;
}

AtaDevice::~AtaDevice() { cancel_pending(); }

bool AtaDevice::lba48() const {
    if (!config_.lba) return false;
    return config_.lba48.value_or(image_.sectors() > lba28_limit);
}

bool AtaDevice::intrq() const {
    return irq_pending_ && !(tf_.control & nien) && selected() && !config_.no_irq;
}

void AtaDevice::set_irq(bool pending) {
    if (pending == irq_pending_) return;
    irq_pending_ = pending;
    if (on_intrq_change) on_intrq_change();
}

uint8_t AtaDevice::read_status() {
    uint8_t s = status_;
    set_irq(false);
    return s;
}

void AtaDevice::after(Picoseconds delay, std::function<void()> then) {
    cancel_pending();
    event_ = timeline_.schedule(timeline_.now() + delay, [this, then = std::move(then)] {
        event_ = 0;
        then();
    });
}

void AtaDevice::cancel_pending() {
    if (event_) timeline_.cancel(event_);
    event_ = 0;
}

void AtaDevice::finish(uint8_t error_bits) {
    phase_ = Phase::none;
    error_ = error_bits;
    status_ = uint8_t(drdy | dsc | (error_bits ? err : 0));
    set_irq(true);
}

void AtaDevice::control_written(uint8_t old_value) {
    bool was = old_value & srst, now = tf_.control & srst;
    if (now && !was) start_reset();
    else if (!now && was) end_reset();
    if (on_intrq_change) on_intrq_change();   // nIEN may have changed the line
}

void AtaDevice::start_reset() {
    cancel_pending();
    in_reset_ = true;
    phase_ = Phase::none;
    status_ = bsy;
    set_irq(false);
}

void AtaDevice::end_reset() {
    if (config_.busy_after_reset) return;
    after(reset_time, [this] {
        in_reset_ = false;
        // Diagnostic code 0x01: this drive passed. The signature of an ATA device.
        error_ = 0x01;
        tf_.reg[AtaTaskFile::nsect] = 1;
        tf_.reg[AtaTaskFile::lbal] = 1;
        tf_.reg[AtaTaskFile::lbam] = 0;
        tf_.reg[AtaTaskFile::lbah] = 0;
        status_ = drdy | dsc;
        cur_cylinders_ = cylinders_;
        cur_heads_ = heads_;
        cur_sectors_ = sectors_;
    });
}

void AtaDevice::command(uint8_t code) {
    if (in_reset_ || (status_ & bsy)) return;   // a busy drive ignores the command register
    // A new command ends an open data phase (the recovery road's IDLE IMMEDIATE relies on it).
    cancel_pending();
    phase_ = Phase::none;
    set_irq(false);
    cmd_ = code;
    status_ = bsy;
    error_ = 0;
    auto later = [this](std::function<void()> f) { after(microsecond * 5, std::move(f)); };
    switch (code) {
    case 0xec:   // IDENTIFY DEVICE
        after(command_time, [this] {
            std::vector<uint16_t> w = identify_words();
            uint8_t block[sector];
            for (unsigned i = 0; i < 256; i++) {
                block[2 * i] = uint8_t(w[i]);
                block[2 * i + 1] = uint8_t(w[i] >> 8);
            }
            start_data_in(block, sector);
        });
        break;
    case 0x20: case 0x21: start_read(false, false); break;
    case 0xc4: start_read(false, true); break;
    case 0x24: start_read(true, false); break;
    case 0x29: start_read(true, true); break;
    case 0x30: case 0x31: start_write(false, false); break;
    case 0xc5: start_write(false, true); break;
    case 0x34: start_write(true, false); break;
    case 0x39: start_write(true, true); break;
    case 0x91: later([this] { initialize_parameters(); }); break;
    case 0xc6: later([this] { set_multiple(); }); break;
    case 0xef: later([this] { set_features(); }); break;
    case 0xf8: later([this] { read_native_max(false); }); break;
    case 0x27: later([this] { read_native_max(true); }); break;
    case 0xb0: later([this] { smart(); }); break;
    case 0xe7: case 0xea: later([this] { flush_cache(); }); break;
    case 0xe0: case 0x94:   // STANDBY IMMEDIATE writes the cache out first
        later([this] { flush_cache(); });
        break;
    case 0xe1: case 0x95:   // IDLE IMMEDIATE
        later([this] { finish(); });
        break;
    case 0xde: case 0xdf:   // DOOR LOCK / UNLOCK: only removable media have a door
        later([this, code] {
            if (!config_.removable) return finish(abrt);
            door_locked_ = code == 0xde;
            finish();
        });
        break;
    case 0xf0:   // ENABLE NEST: the drive behind it answers from now on
        later([this] {
            if (!config_.nest) return finish(abrt);
            nest_enabled_ = true;
            finish();
        });
        break;
    default:
        if ((code & 0xf0) == 0x10) {   // RECALIBRATE
            later([this] { finish(); });
            break;
        }
        // IDENTIFY PACKET, PACKET, DEVICE RESET and the rest: not for an ATA disk.
        later([this] { finish(abrt); });
        break;
    }
}

bool AtaDevice::decode_transfer(bool ext, uint64_t& lba, uint32_t& count) {
    const uint8_t* r = tf_.reg;
    const uint8_t* h = tf_.hob;
    if (ext) {
        if (!lba48()) return finish(abrt), false;
        lba = uint64_t(h[AtaTaskFile::lbah]) << 40 | uint64_t(h[AtaTaskFile::lbam]) << 32 |
              uint64_t(h[AtaTaskFile::lbal]) << 24 | uint64_t(r[AtaTaskFile::lbah]) << 16 |
              uint64_t(r[AtaTaskFile::lbam]) << 8 | r[AtaTaskFile::lbal];
        count = uint32_t(h[AtaTaskFile::nsect]) << 8 | r[AtaTaskFile::nsect];
        if (!count) count = 65536;
    } else {
        count = r[AtaTaskFile::nsect];
        if (!count) count = 256;
        if (tf_.select & 0x40) {
            if (!config_.lba) return finish(abrt), false;
            lba = uint64_t(tf_.select & 0x0f) << 24 | uint64_t(r[AtaTaskFile::lbah]) << 16 |
                  uint64_t(r[AtaTaskFile::lbam]) << 8 | r[AtaTaskFile::lbal];
        } else {
            unsigned cyl = unsigned(r[AtaTaskFile::lbah]) << 8 | r[AtaTaskFile::lbam];
            unsigned head = tf_.select & 0x0f, sec = r[AtaTaskFile::lbal];
            if (!sec || sec > cur_sectors_ || head >= cur_heads_ || cyl >= std::max(cur_cylinders_, 1u))
                return finish(idnf), false;
            lba = (uint64_t(cyl) * cur_heads_ + head) * cur_sectors_ + sec - 1;
        }
    }
    if (lba >= capacity_ || count > capacity_ - lba) {
        report_address(std::min(lba, capacity_), ext);
        return finish(idnf), false;
    }
    return true;
}

void AtaDevice::report_address(uint64_t lba, bool ext) {
    if (ext) {
        tf_.hob[AtaTaskFile::lbal] = uint8_t(lba >> 24);
        tf_.hob[AtaTaskFile::lbam] = uint8_t(lba >> 32);
        tf_.hob[AtaTaskFile::lbah] = uint8_t(lba >> 40);
    } else if (tf_.select & 0x40) {
        tf_.select = uint8_t((tf_.select & 0xf0) | ((lba >> 24) & 0x0f));
    } else if (cur_heads_ && cur_sectors_) {
        uint64_t track = lba / cur_sectors_;
        tf_.reg[AtaTaskFile::lbal] = uint8_t(lba % cur_sectors_ + 1);
        tf_.select = uint8_t((tf_.select & 0xf0) | (track % cur_heads_));
        uint64_t cyl = track / cur_heads_;
        tf_.reg[AtaTaskFile::lbam] = uint8_t(cyl);
        tf_.reg[AtaTaskFile::lbah] = uint8_t(cyl >> 8);
        return;
    }
    tf_.reg[AtaTaskFile::lbal] = uint8_t(lba);
    tf_.reg[AtaTaskFile::lbam] = uint8_t(lba >> 8);
    tf_.reg[AtaTaskFile::lbah] = uint8_t(lba >> 16);
}

bool AtaDevice::unreadable(uint64_t lba, unsigned count, uint64_t& bad) const {
    for (uint64_t s : config_.unreadable)
        if (s >= lba && s - lba < count) {
            bad = s;
            return true;
        }
    return false;
}

// The lowest marked sector of the run, if any.
bool AtaDevice::unwritable(uint64_t lba, unsigned count, uint64_t& bad) const {
    bool found = false;
    for (const auto& r : config_.unwritable) {
        uint64_t from = std::max(r.first, lba);
        if (from > r.last || from - lba >= count) continue;
        if (!found || from < bad) bad = from;
        found = true;
    }
    return found;
}

void AtaDevice::start_data_in(const uint8_t* data, size_t size) {
    buffer_.assign(data, data + size);
    pos_ = 0;
    phase_ = Phase::data_in;
    status_ = drdy | dsc | drq;
    set_irq(true);
}

bool AtaDevice::begin_transfer(bool ext, bool multi) {
    uint64_t lba;
    uint32_t count;
    if (!decode_transfer(ext, lba, count)) return false;
    xfer_lba_ = lba;
    xfer_left_ = count;
    xfer_ext_ = ext;
    block_ = multi ? multiple_ : 1;
    return true;
}

void AtaDevice::start_read(bool ext, bool multi) {
    if (multi && !multiple_) return after(microsecond, [this] { finish(abrt); });
    after(command_time, [this, ext, multi] {
        if (begin_transfer(ext, multi)) next_read_block();
    });
}

void AtaDevice::next_read_block() {
    unsigned n = unsigned(std::min<uint64_t>(block_, xfer_left_));
    for (uint64_t s : config_.read_no_drq)
        if (s >= xfer_lba_ && s < xfer_lba_ + n) {
            // Ready and an interrupt, but no data and no error: the command just stops.
            phase_ = Phase::none;
            status_ = drdy | dsc;
            return set_irq(true);
        }
    uint64_t bad;
    if (unreadable(xfer_lba_, n, bad)) {
        report_address(bad, xfer_ext_);
        return finish(unc);
    }
    std::vector<uint8_t> data(size_t(n) * sector);
    if (!image_.read(xfer_lba_, n, data.data())) {
        report_address(xfer_lba_, xfer_ext_);
        return finish(unc);
    }
    xfer_lba_ += n;
    xfer_left_ -= n;
    start_data_in(data.data(), data.size());
}

void AtaDevice::start_write(bool ext, bool multi) {
    if (multi && !multiple_) return after(microsecond, [this] { finish(abrt); });
    after(write_drq_time, [this, ext, multi] {
        if (!begin_transfer(ext, multi)) return;
        // The first block is wanted at once, without an interrupt.
        buffer_.assign(size_t(std::min<uint64_t>(block_, xfer_left_)) * sector, 0);
        pos_ = 0;
        phase_ = Phase::data_out;
        status_ = drdy | dsc | drq;
    });
}

void AtaDevice::write_block_done() {
    phase_ = Phase::none;
    status_ = bsy;
    after(block_time, [this] {
        unsigned n = unsigned(buffer_.size() / sector);
        // A marked sector stops the block there: those before it reach the disk.
        uint64_t bad;
        bool failed = unwritable(xfer_lba_, n, bad);
        if (failed) n = unsigned(bad - xfer_lba_);
        if (n && !image_.write(xfer_lba_, n, buffer_.data())) {
            report_address(xfer_lba_, xfer_ext_);
            return finish(unc);   // the host file refused: a media error to the guest
        }
        if (write_log)
            for (unsigned i = 0; i < n; i++)
                write_log->sector_written(name_, timeline_.now(), xfer_lba_ + i, buffer_.data() + size_t(i) * sector);
        if (failed) {
            report_address(bad, xfer_ext_);
            return finish(bbk);
        }
        xfer_lba_ += n;
        xfer_left_ -= n;
        if (!xfer_left_) {
            finish();
            if (config_.drq_after_write) status_ |= drq;
            return;
        }
        bool multi = cmd_ == 0xc5 || cmd_ == 0x39;
        if (config_.multwrite_short && multi && xfer_left_ <= block_) return finish();
        buffer_.assign(size_t(std::min<uint64_t>(block_, xfer_left_)) * sector, 0);
        pos_ = 0;
        phase_ = Phase::data_out;
        status_ = drdy | dsc | drq;
        set_irq(true);
    });
}

uint16_t AtaDevice::read_data() {
    if (phase_ != Phase::data_in || pos_ + 2 > buffer_.size()) return 0xffff;
    uint16_t v = uint16_t(buffer_[pos_] << 8 | buffer_[pos_ + 1]);
    pos_ += 2;
    if (pos_ < buffer_.size()) return v;
    phase_ = Phase::none;
    if (cmd_ == 0x20 || cmd_ == 0x21 || cmd_ == 0xc4 || cmd_ == 0x24 || cmd_ == 0x29) {
        if (xfer_left_) {
            status_ = bsy;
            after(block_time, [this] { next_read_block(); });
            return v;
        }
    }
    status_ = drdy | dsc;
    return v;
}

void AtaDevice::write_data(uint16_t value) {
    if (phase_ != Phase::data_out || pos_ + 2 > buffer_.size()) return;
    buffer_[pos_] = uint8_t(value >> 8);
    buffer_[pos_ + 1] = uint8_t(value);
    pos_ += 2;
    if (pos_ == buffer_.size()) write_block_done();
}

void AtaDevice::initialize_parameters() {
    unsigned heads = (tf_.select & 0x0f) + 1, secs = tf_.reg[AtaTaskFile::nsect];
    if (!secs) return finish(abrt);
    cur_heads_ = heads;
    cur_sectors_ = secs;
    uint64_t cyl = capacity_ / (uint64_t(heads) * secs);
    cur_cylinders_ = unsigned(std::min<uint64_t>(cyl, 65535));
    finish();
    if (config_.specify_not_ready) status_ = dsc;
}

void AtaDevice::set_multiple() {
    unsigned n = tf_.reg[AtaTaskFile::nsect];
    if (n && (n > config_.max_multiple || (n & (n - 1)))) return finish(abrt);
    multiple_ = n;
    finish();
}

void AtaDevice::set_features() {
    uint8_t value = tf_.reg[AtaTaskFile::nsect];
    switch (tf_.reg[AtaTaskFile::feature]) {
    case 0x03: {
        // PIO default (0x00, 0x01) or PIO modes 0-4, or an Ultra DMA mode it announces (the
        // mode is recorded; data still moves by PIO).
        bool pio = value <= 0x01 || (value >= 0x08 && value <= 0x0c);
        bool udma = config_.udma >= 0 && value >= 0x40 && value <= 0x40 + config_.udma;
        if (!pio && !udma) return finish(abrt);
        transfer_mode_ = value;
        return finish();
    }
    case 0x02: write_cache_ = true; return finish();
    case 0x82:
        flush_cache();
        write_cache_ = false;
        return;
    case 0x42: acoustic_ = value < 0x80 ? 0x80 : value; return finish();
    case 0xc2: acoustic_ = 0xfe; return finish();
    case 0x55: case 0xaa: case 0x66: case 0xcc: return finish();
    default: return finish(abrt);
    }
}

void AtaDevice::read_native_max(bool ext) {
    if (ext && !lba48()) return finish(abrt);
    if (!ext && !config_.lba) return finish(abrt);
    uint64_t max = capacity_ - 1;
    if (!ext) max = std::min(max, lba28_limit);
    tf_.reg[AtaTaskFile::lbal] = uint8_t(max);
    tf_.reg[AtaTaskFile::lbam] = uint8_t(max >> 8);
    tf_.reg[AtaTaskFile::lbah] = uint8_t(max >> 16);
    if (ext) {
        tf_.hob[AtaTaskFile::lbal] = uint8_t(max >> 24);
        tf_.hob[AtaTaskFile::lbam] = uint8_t(max >> 32);
        tf_.hob[AtaTaskFile::lbah] = uint8_t(max >> 40);
    } else {
        tf_.select = uint8_t((tf_.select & 0xf0) | ((max >> 24) & 0x0f));
    }
    finish();
}

void AtaDevice::smart() {
    if (tf_.reg[AtaTaskFile::lbam] != 0x4f || tf_.reg[AtaTaskFile::lbah] != 0xc2) return finish(abrt);
    switch (tf_.reg[AtaTaskFile::feature]) {
    case 0xd8: smart_enabled_ = true; return finish();
    case 0xd9: smart_enabled_ = false; return finish();
    case 0xda: return smart_enabled_ ? finish() : finish(abrt);   // status: lbam/lbah left as 4f/c2, all well
    case 0xd0: case 0xd1: {
        if (!smart_enabled_) return finish(abrt);
        std::vector<uint8_t> b = smart_block(tf_.reg[AtaTaskFile::feature] == 0xd1);
        return start_data_in(b.data(), b.size());
    }
    default: return finish(abrt);
    }
}

void AtaDevice::flush_cache() {
    if (write_log) write_log->cache_flushed(name_, timeline_.now());
    finish();
}

} // namespace ruze
