#include "board/ata_channel.h"

namespace ruze {

void AtaChannel::attach(unsigned unit, std::unique_ptr<IdeDevice> device) {
    devices_[unit & 1] = std::move(device);
    if (devices_[unit & 1]) devices_[unit & 1]->on_intrq_change = [this] { update_line(); };
    update_line();
}

IdeDevice* AtaChannel::current() const {
    return devices_[(tf_.select >> 4) & 1].get();
}

void AtaChannel::update_line() {
    bool on = false;
    for (const auto& d : devices_) on |= d && d->intrq();
    if (on == line_) return;
    line_ = on;
    if (on_intrq_change) on_intrq_change(on);
}

uint8_t AtaChannel::read(Reg reg) {
    if (!devices_[0] && !devices_[1]) return floating;
    IdeDevice* d = current();
    bool hob = tf_.control & AtaDevice::hob_read;
    switch (reg) {
    case error_feature: return d ? d->error() : 0x00;
    case nsect: case sector: case cyl_lo: case cyl_hi: {
        unsigned i = reg - nsect + AtaTaskFile::nsect;
        return hob ? tf_.hob[i] : tf_.reg[i];
    }
    case select: return tf_.select;
    case status_command: {
        // The drive present answers for an absent partner with an empty status.
        if (!d) return 0x00;
        uint8_t s = d->read_status();
        update_line();
        return s;
    }
    case control_alt: return d ? d->status() : 0x00;
    default: return floating;
    }
}

void AtaChannel::write(Reg reg, uint8_t value) {
    switch (reg) {
    case error_feature: case nsect: case sector: case cyl_lo: case cyl_hi: {
        // Each register keeps the value written before it: the high-order byte of a 48-bit
        // command. Writing any of them ends a HOB read-back.
        unsigned i = reg == error_feature ? AtaTaskFile::feature : reg - nsect + AtaTaskFile::nsect;
        tf_.hob[i] = tf_.reg[i];
        tf_.reg[i] = value;
        tf_.control &= uint8_t(~AtaDevice::hob_read);
        break;
    }
    case select:
        tf_.select = value;
        tf_.control &= uint8_t(~AtaDevice::hob_read);
        break;
    case status_command:
        if (IdeDevice* d = current()) d->command(value);
        break;
    case control_alt: {
        uint8_t old = tf_.control;
        tf_.control = value;
        for (auto& d : devices_)
            if (d) d->control_written(old);
        break;
    }
    default: break;
    }
    update_line();
}

uint16_t AtaChannel::read_data() {
    IdeDevice* d = current();
    return d ? d->read_data() : 0xffff;
}

void AtaChannel::write_data(uint16_t value) {
    if (IdeDevice* d = current()) d->write_data(value);
    update_line();
}

int ata_register_at(uint32_t offset) {
    if (offset == 0) return AtaChannel::data;
    if (offset < 0x06 || offset > 0x1e || (offset - 2) % 4) return -1;
    return int((offset - 2) / 4);
}

uint32_t ata_window_read(AtaChannel& channel, int reg, unsigned size) {
    if (reg == AtaChannel::data) {
        uint32_t first = channel.read_data();
        if (size == 4) return first << 16 | channel.read_data();
        return size == 1 ? first >> 8 : first;
    }
    uint8_t v = channel.read(AtaChannel::Reg(reg));
    uint32_t out = v;
    for (unsigned i = 1; i < size; i++) out = out << 8 | AtaChannel::floating;
    return out;
}

void ata_window_write(AtaChannel& channel, int reg, unsigned size, uint32_t value) {
    if (reg == AtaChannel::data) {
        if (size == 4) {
            channel.write_data(uint16_t(value >> 16));
            channel.write_data(uint16_t(value));
        } else {
            channel.write_data(uint16_t(size == 1 ? value << 8 : value));
        }
        return;
    }
    channel.write(AtaChannel::Reg(reg), uint8_t(value >> (8 * (size - 1))));
}

} // namespace ruze
