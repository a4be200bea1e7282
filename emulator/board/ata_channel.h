// One IDE channel: the task-file registers its master and slave share, the drives on it and
// the INTRQ line they drive. Interfaces (Gayle, the Zorro boards) decode their address
// windows into the register numbers used here and read the line for their status bits.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include "board/ata_device.h"

namespace ruze {

class AtaChannel {
public:
    // Register numbers in the order of an interface's port table.
    enum Reg : unsigned { data, error_feature, nsect, sector, cyl_lo, cyl_hi, select, status_command, control_alt };
    // Every register reads as this with no drive on the channel: the select register then
    // never holds what was written, so a probe gives up at once.
    static constexpr uint8_t floating = 0xff;

    void attach(unsigned unit, std::unique_ptr<IdeDevice> device);
    IdeDevice* device(unsigned unit) const { return devices_[unit & 1].get(); }
    AtaTaskFile& taskfile() { return tf_; }

    // Byte registers 1-8.
    uint8_t read(Reg reg);
    void write(Reg reg, uint8_t value);
    // The 16-bit data register; see IdeDevice for its byte order.
    uint16_t read_data();
    void write_data(uint16_t value);

    bool intrq() const { return line_; }
    std::function<void(bool asserted)> on_intrq_change;

private:
    IdeDevice* current() const;
    void update_line();
    AtaTaskFile tf_;
    std::unique_ptr<IdeDevice> devices_[2];
    bool line_ = false;
};

// The register at `offset` of an interface that spaces the task file 4 bytes apart from
// 0x00 (data) to 0x1e (status), the layout of Gayle and the Zorro IDE boards; -1 for none.
int ata_register_at(uint32_t offset);

// A byte-lane-aware access of such a window: the data register answers 16-bit (a 32-bit
// access moves two words, the first in the high half), byte registers sit on the even lane.
uint32_t ata_window_read(AtaChannel& channel, int reg, unsigned size);
void ata_window_write(AtaChannel& channel, int reg, unsigned size, uint32_t value);

} // namespace ruze
