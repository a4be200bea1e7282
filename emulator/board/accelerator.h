// The PowerPC accelerator board's register block at 0xf60000: the interrupt-level register
// that turns Paula's level into the processor's external interrupt, and the latches that the
// restart sequence and the RAM-timing option write.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include "board/device.h"

namespace ruze {

class Accelerator final : public ByteDevice {
public:
    static constexpr uint32_t base = 0xf60000, window = 0x40;
    enum Reg : uint32_t {
        reg_control = 0x00, reg_ram_timing = 0x10, reg_restart_a = 0x18, reg_restart_b = 0x20,
        reg_irq_setup_a = 0x28, reg_ipl = 0x30, reg_irq_setup_b = 0x38,
        // Not on the real board: lets test programs end the run without the kernel.
        reg_power_off = 0x3c,
    };

    uint8_t read_byte(uint32_t offset) override;
    void write_byte(uint32_t offset, uint8_t value) override;

    // Inputs from the Amiga side.
    void set_paula_level(int level);
    void set_nmi(bool asserted);
    // Fault injection: report Paula's level whatever the mask says (INT stays gated).
    void set_raw_report(bool on) { raw_report_ = on; update(); }
    // Fault injection: INT asserted with no level behind it, until the register is next read.
    void spurious_pulse();

    int reported_level() const;
    uint8_t mask() const { return mask_; }
    bool int_asserted() const { return int_; }

    // Board outputs.
    std::function<void(bool asserted)> on_int;
    std::function<void()> on_restart;
    std::function<void()> on_power_off;
    std::function<void(const std::string&)> log;

private:
    void update();
    int pending_level() const { return nmi_ ? 7 : paula_level_; }
    uint8_t mask_ = 0;          // bits 0-2; blocked levels are those <= mask ^ 7
    bool latch6_ = false;
    bool nmi_ = false, raw_report_ = false, spurious_ = false, int_ = false;
    int paula_level_ = 0;
    uint8_t regs_[window] = {};
};

} // namespace ruze
