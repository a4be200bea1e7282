/*
 * Answers packet commands for a removable disk. command() first reports a pending attention, then
 * decodes the operation and returns either a finished reply or one whose callbacks move data
 * between the host and the DiskImage as the chunks pass. Commands that touch the medium go through
 * not_ready(), then the write-protect and formatted_ checks where they apply. A format is a
 * timeline event: while format_event_ is nonzero the disk counts as not ready, and when it fires
 * the image is zeroed. sense_ keeps the reason of a failure for a later REQUEST SENSE.
 */
#include "board/atapi_disk.h"
#include <algorithm>
#include <cstring>

namespace ruze {

using namespace mmc;

namespace {

constexpr unsigned block = DiskImage::sector_size;
enum : uint8_t { not_ready_key = 2, medium_error = 3, hardware_error = 4, illegal = 5, attention_key = 6, data_protect = 7 };

} // namespace

AtapiDisk::AtapiDisk(const AtapiDiskConfig& config, Timeline& timeline)
    : config_(config), timeline_(timeline), formatted_(config.formatted) {}

// The format's callback holds this, so it must not fire after destruction.
AtapiDisk::~AtapiDisk() {
    if (format_event_) timeline_.cancel(format_event_);
}

// 0x29 is the additional sense code for a reset, reported by the next command that looks at
// attention_. The lock is released, but a running format goes on.
void AtapiDisk::reset() {
    attention_ = 0x29;
    locked_ = false;
}

bool AtapiDisk::formatting() const { return format_event_ != 0; }

// The packet device clears DSC in its status while this is false.
bool AtapiDisk::seek_complete() const { return !formatting(); }

uint16_t AtapiDisk::format_progress() const {
    if (!formatting()) return 0;
    Picoseconds gone = timeline_.now() - format_start_;
    // Scales elapsed time to 16 bits, so half the format time gives 0x8000. At the full time the
    // result would be 0x10000, and the clamp keeps that from wrapping to 0.
    return uint16_t(std::min<Picoseconds>(0xffff, gone * 0x10000 / config_.format_time));
}

void AtapiDisk::set_disk(std::unique_ptr<DiskImage> disk, bool announce) {
    // The running format has to go first, or its end would zero the disk being put in.
    if (format_event_) timeline_.cancel(format_event_), format_event_ = 0;
    disk_ = std::move(disk);
    // A pending reset attention takes precedence over the medium change, 0x28.
    if (announce && attention_ != 0x29) attention_ = 0x28;
}

bool AtapiDisk::host_eject() {
    if (locked_) {
        eject_refusals_++;
        return false;
    }
    set_disk(nullptr);
    return true;
}

bool AtapiDisk::host_insert(std::unique_ptr<DiskImage> disk) {
    // The lock only protects a disk that is present, so an empty drive takes one even while
    // locked.
    if (disk_ && locked_) {
        eject_refusals_++;
        return false;
    }
    // The new disk starts in the configured state, whatever a format did to the one before.
    formatted_ = config_.formatted;
    set_disk(std::move(disk));
    return true;
}

// Returns true when the command cannot go on, with the reply to send in out. A missing disk (0x3a)
// is tested before a format in progress (0x04, 0x04), whose sense also carries the progress.
bool AtapiDisk::not_ready(PacketReply& out) {
    if (!disk_) return out = fail(not_ready_key, 0x3a), true;
    if (formatting()) {
        out = fail(not_ready_key, 0x04, 0x04);
        sense_.sksv = true;
        sense_.progress = format_progress();
        return true;
    }
    return false;
}

PacketReply AtapiDisk::command(const uint8_t* cdb) {
    uint8_t op = cdb[0];
    // The attention is cleared as it is reported and the command is not carried out, so the host's
    // retry goes through. REQUEST SENSE and INQUIRY pass without this check.
    if (op != 0x03 && op != 0x12 && attention_) {
        uint8_t asc = attention_;
        attention_ = 0;
        return fail(attention_key, asc, 0);
    }
    PacketReply r;
    switch (op) {
    case 0x00: return not_ready(r) ? r : good();
    // A sense with a key is returned as it stands. Only without one is the format's progress or
    // the pending attention filled in, and the attention is used up by that.
    case 0x03: {
        // During a format the sense tells how far it got.
        if (formatting() && !sense_.key) not_ready(r);
        else if (attention_ && !sense_.key) sense_ = Sense{attention_key, attention_, 0}, attention_ = 0;
        return bytes(sense_bytes(), cdb[4]);
    }
    case 0x12: {
        std::vector<uint8_t> d(36, ' ');
        d[0] = 0;
        d[1] = 0x80;
        d[2] = 0;
        d[3] = 0x21;
        // Byte 4 counts what follows it, 36 - 5 = 31.
        d[4] = 31;
        d[5] = d[6] = d[7] = 0;
        const std::string& m = config_.model;
        // The model runs across the 8-byte vendor and 16-byte product fields; longer names are cut
        // at 24 characters and shorter ones keep the spaces.
        for (size_t i = 0; i < 24 && i < m.size(); i++) d[8 + i] = uint8_t(m[i]);
        memcpy(d.data() + 32, "1.00", 4);
        return bytes(d, cdb[4]);
    }
    case 0x1b: return eject_or_load(cdb);
    case 0x1e:
        if (clik()) return fail(illegal, 0x24);   // no lock on this drive
        // Busy formatting, the drive takes no commands but the sense and the inquiry.
        if (formatting()) return not_ready(r), r;
        locked_ = cdb[4] & 1;
        return good();
    case 0x23: return read_format_capacities(cdb);
    case 0x25: {
        if (not_ready(r)) return r;
        if (!formatted_) return fail(medium_error, 0x30, 0x01);
        std::vector<uint8_t> d(8);
        // READ CAPACITY reports the address of the last block, not the number of blocks.
        set32(d.data(), blocks() - 1);
        set32(d.data() + 4, block);
        return bytes(d, 8);
    }
    case 0x08: return transfer(cdb, false, true);
    case 0x0a: return transfer(cdb, true, true);
    case 0x28: return transfer(cdb, false, false);
    case 0x2a: return transfer(cdb, true, false);
    case 0x1a: return mode_sense(cdb, true);
    case 0x5a: return mode_sense(cdb, false);
    case 0x35:   // SYNCHRONIZE CACHE: writes reach the image at once
        if (not_ready(r)) return r;
        if (write_log) write_log->cache_flushed(log_name, timeline_.now());
        return good();
    case 0x04: return format_unit(cdb);
    case 0x2f:   // VERIFY
        return not_ready(r) ? r : good();
    default: return fail(illegal, 0x20);
    }
}

PacketReply AtapiDisk::eject_or_load(const uint8_t* cdb) {
    PacketReply r;
    // Bit 1 is load/eject and bit 0 is start, so 2 ejects and 1 starts. The values 0 and 3 succeed
    // without doing anything.
    switch (cdb[4] & 3) {
    case 2:
        if (clik() || config_.fixed) return fail(illegal, 0x24);   // nothing to push the disk out
        if (locked_) return fail(illegal, 0x53, 0x02);
        if (formatting()) return fail(not_ready_key, 0x04, 0x04);
        if (config_.stuck_eject) return fail(hardware_error, 0x53);   // media load or eject failed
        // Dropped directly and not through set_disk, so no attention is raised for an eject the
        // host asked for. No format can be pending here, as that was refused above.
        disk_.reset();
        return good();
    case 1: return not_ready(r) ? r : good();
    default: return good();
    }
}

PacketReply AtapiDisk::read_format_capacities(const uint8_t* cdb) {
    std::vector<uint8_t> d(12, 0);
    d[3] = 8;
    if (!disk_) {
        set32(d.data() + 4, 0);
        d[8] = 3;   // no medium: the drive's maximum
    } else {
        set32(d.data() + 4, blocks());
        // The Clik! drive reports even a formatted disk this way.
        d[8] = formatted_ && !clik() ? 2 : 1;
        // One formattable capacity: the whole disk.
        d.resize(20, 0);
        // The list length leaves out the 4-byte header: 8 for one descriptor, 16 for two.
        d[3] = 16;
        set32(d.data() + 12, blocks());
    }
    d[10] = uint8_t(block >> 8);
    d[11] = uint8_t(block);
    if (d.size() > 12) {
        d[18] = uint8_t(block >> 8);
        d[19] = uint8_t(block);
    }
    return bytes(d, get16(cdb + 7));
}

void AtapiDisk::geometry(unsigned& cylinders, unsigned& heads, unsigned& sectors) const {
    // Takes the first head and sector pair that divides the capacity exactly with at most 65535
    // cylinders. For 2880 blocks, 64 heads fail with 32, 63 and 18 sectors but fit with 9, giving
    // 5 cylinders.
    uint32_t n = blocks();
    for (unsigned h : {64u, 16u, 8u, 4u, 2u, 1u})
        for (unsigned s : {32u, 63u, 18u, 9u, 1u})
            if (n % (h * s) == 0 && n / (h * s) <= 65535) {
                heads = h;
                sectors = s;
                cylinders = n / (h * s);
                return;
            }
    // With no exact fit the cylinders are rounded down: 100001 blocks give 48 cylinders of 2048
    // blocks, and the rest is not covered.
    heads = 64;
    sectors = 32;
    cylinders = std::min<uint32_t>(65535, n / 2048);
}

PacketReply AtapiDisk::mode_sense(const uint8_t* cdb, bool six) {
    uint8_t page = cdb[2] & 0x3f;
    unsigned control = cdb[2] >> 6;
    if (control == 3) return fail(illegal, 0x39);
    // For changeable values the fields stay zero, which tells the host that none of them can be
    // set.
    bool changeable = control == 1;
    std::vector<uint8_t> body;
    if (page == 0x05 || page == 0x3f) {
        std::vector<uint8_t> p(32, 0);
        p[0] = 0x05;
        p[1] = 0x1e;
        if (!changeable && disk_) {
            unsigned c, h, s;
            geometry(c, h, s);
            if (config_.short_flexible_page) c = std::max(1u, c / 2);
            set16(p.data() + 2, 4000);   // kbit/s
            p[4] = uint8_t(h);
            p[5] = uint8_t(s);
            set16(p.data() + 6, block);
            set16(p.data() + 8, c);
            set16(p.data() + 28, 2941);  // rpm
        }
        body.insert(body.end(), p.begin(), p.end());
    }
    if (page == 0x1b || page == 0x3f) {
        // Asked for by itself, this page exists only with progress_by_sense. In the all-pages
        // answer it is present either way, with the progress bit clear if unsupported.
        if (config_.progress_by_sense || page == 0x3f) {
            std::vector<uint8_t> p(12, 0);
            p[0] = 0x1b;
            p[1] = 0x0a;
            if (!changeable && config_.progress_by_sense) p[2] = 0x40;
            p[3] = 1;    // one logical unit
            body.insert(body.end(), p.begin(), p.end());
        }
    }
    if (body.empty()) return fail(illegal, 0x24);
    if (six) {
        // Header: length, medium type, device-specific byte (bit 7 write protect), no block descriptor.
        std::vector<uint8_t> d(4, 0);
        d[1] = disk_ ? 0x00 : 0x70;
        d[2] = disk_ && config_.write_protected ? 0x80 : 0x00;
        d.insert(d.end(), body.begin(), body.end());
        // The length leaves itself out: a 4-byte header and the 32-byte page give 35. In the
        // ten-byte form the length takes two bytes, so 8 + 32 gives 38.
        d[0] = uint8_t(std::min<size_t>(255, d.size() - 1));
        return bytes(d, cdb[4]);
    }
    std::vector<uint8_t> d(8, 0);
    d[2] = disk_ ? 0x00 : 0x70;
    d[3] = disk_ && config_.write_protected ? 0x80 : 0x00;
    d.insert(d.end(), body.begin(), body.end());
    set16(d.data(), uint32_t(d.size() - 2));
    return bytes(d, get16(cdb + 7));
}

PacketReply AtapiDisk::format_unit(const uint8_t* cdb) {
    PacketReply r;
    if (not_ready(r)) return r;
    if (config_.write_protected) return fail(data_protect, 0x27);
    // Bit 4 says that a parameter list follows. Without it a list for the whole disk is built
    // here, in the layout the host would send, so start_format checks both alike.
    if ((cdb[1] & 0x10) == 0) {
        // No parameter list: the default format, at once.
        bool immediate = false;
        list_.assign(12, 0);
        list_[3] = 8;
        set32(list_.data() + 4, blocks());
        set32(list_.data() + 8, block);
        return start_format(list_, immediate) ? good() : PacketReply{.check = true};
    }
    list_.assign(12, 0);
    sense_ = Sense{};
    r.dir = PacketReply::Dir::out;
    r.length = 12;
    r.sink = [this](uint64_t at, const uint8_t* data, size_t n) {
        memcpy(list_.data() + at, data, n);
        return true;
    };
    // The format can only start once all twelve bytes are in list_. A false result makes the
    // device end the command with a check condition.
    r.finish = [this] {
        bool immediate = false;
        return start_format(list_, immediate);
    };
    return r;
}

bool AtapiDisk::start_format(const std::vector<uint8_t>& list, bool& immediate) {
    if (list[3] != 8) return fail(illegal, 0x26), false;
    // The block length is the low 24 bits; the top byte of that word is not part of it.
    uint32_t n = get32(list.data() + 4), len = get32(list.data() + 8) & 0xffffff;
    // Only the whole disk at its own block size can be formatted, matching the single capacity
    // that read_format_capacities offers.
    if (n != blocks() || len != block) return fail(illegal, 0x26), false;
    immediate = list[1] & 0x02;
    // Without the immediate bit the command ends when the format does.
    if (!immediate) status_delay_ = config_.format_time;
    format_start_ = timeline_.now();
    format_event_ = timeline_.schedule(timeline_.now() + config_.format_time, [this] {
        // Cleared first, so that formatting() is already false when the image is zeroed.
        format_event_ = 0;
        end_format();
    });
    sense_ = Sense{};
    return true;
}

// A format leaves every block zero.
void AtapiDisk::end_format() {
    // Works in runs of 128 blocks with a shorter last one: 300 blocks are written as 128, 128 and
    // 44.
    std::vector<uint8_t> zero(128 * block, 0);
    for (uint64_t at = 0; disk_ && at < disk_->sectors(); at += 128) {
        unsigned n = unsigned(std::min<uint64_t>(128, disk_->sectors() - at));
        disk_->write(at, n, zero.data());
    }
    formatted_ = true;
}

PacketReply AtapiDisk::transfer(const uint8_t* cdb, bool write, bool six) {
    PacketReply r;
    if (not_ready(r)) return r;
    if (write && config_.write_protected) return fail(data_protect, 0x27);
    if (!formatted_) return fail(medium_error, 0x30, 0x01);
    // The 6-byte form: 21 bits of block, and a count of 0 means 256.
    uint32_t lba = six ? get24(cdb + 1) & 0x1fffff : get32(cdb + 2);
    uint32_t count = six ? (cdb[4] ? cdb[4] : 256) : get16(cdb + 7);
    // Added in 64 bits, so a block address near 0xffffffff cannot wrap around and pass.
    if (uint64_t(lba) + count > blocks()) return fail(illegal, 0x21);
    // Reached only by the ten-byte form, where a count of 0 moves nothing. The address has been
    // checked by then.
    if (!count) return good();
    sense_ = Sense{};
    r.length = uint64_t(count) * block;
    // Lets the device cut its chunks at block boundaries where the host's limit allows.
    r.block = block;
    // Delivers half the blocks, rounded down: a request for 3 ends after 1.
    if (!write && config_.short_read && count > 1) r.length = uint64_t(count / 2) * block;
    // An hour of emulated time, during which the device stays busy.
    if (!write && config_.hang_read) r.delay = Picoseconds(3600) * 1000000000000ull;
    if (!write) {
        r.dir = PacketReply::Dir::in;
        r.fill = [this, lba](uint64_t at, uint8_t* out, size_t n) {
            uint8_t b[block];
            while (n) {
                // A chunk may start or end inside a block. At offset 700 this reads block lba + 1
                // and copies from byte 188, at most 324 bytes.
                uint64_t s = lba + at / block;
                size_t within = at % block, take = std::min<size_t>(n, block - within);
                // The disk is tested again for each block because it can be taken out between
                // chunks.
                if (!disk_ || !disk_->read(s, 1, b)) return sense_ = Sense{medium_error, 0x11, 0}, false;
                memcpy(out, b + within, take);
                out += take;
                at += take;
                n -= take;
            }
            return true;
        };
    } else {
        r.dir = PacketReply::Dir::out;
        // list_ serves here as the buffer for one block. It is a member, so a block split over two
        // chunks keeps its first part.
        list_.assign(block, 0);
        r.sink = [this, lba](uint64_t at, const uint8_t* data, size_t n) {
            while (n) {
                uint64_t s = lba + at / block;
                size_t within = at % block, take = std::min<size_t>(n, block - within);
                memcpy(list_.data() + within, data, take);
                // The block goes to the image only when its last byte has come, and is logged only
                // after the write succeeded.
                if (within + take == block) {
                    if (!disk_ || !disk_->write(s, 1, list_.data())) return sense_ = Sense{medium_error, 0x0c, 0}, false;
                    if (write_log) write_log->sector_written(log_name, timeline_.now(), s, list_.data());
                }
                data += take;
                at += take;
                n -= take;
            }
            return true;
        };
    }
    return r;
}

} // namespace ruze
