// The parallel port of the GVP IO-Extender: PC-style data, status and control registers,
// the board's interrupt register (enable bit 3, the port's request in bit 1) and control
// register, the two UARTs' register bytes (kept, nothing behind them), and the sub-type word
// at 0x8000 that tells this board apart from the others sharing its product code.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include "board/device.h"
#include "backend/parallel_printer.h"
#include "zorro/zorro_board.h"

namespace ruze {

class ZorroGvpParallelBoard final : public ZorroBoard, public ByteDevice {
public:
    static constexpr uint32_t board_size = 0x10000;
    static constexpr uint16_t manufacturer = 0x07e1;
    static constexpr uint8_t product = 0x0b, subtype = 0x98;
    enum Reg : uint32_t {
        board_int = 0x041, uart0 = 0x160, uart1 = 0x260, data = 0x361, status = 0x363, control = 0x365,
        board_ctrl = 0x461, subtype_word = 0x8000,
    };
    ZorroGvpParallelBoard(const AutoConfigRom& rom, uint32_t address, Timeline& timeline);

    void attach(PhysicalBus& bus) override { bus.map_device(address(), size(), this, name()); }
    std::string name() const override { return "GVP IO-Extender"; }
    uint8_t read_byte(uint32_t offset) override;
    void write_byte(uint32_t offset, uint8_t value) override;

    ParallelPrinter& printer() { return printer_; }
    uint8_t uart_register(unsigned uart, unsigned offset) const { return uart_[uart & 1][offset & 15]; }

private:
    void update();
    ParallelPrinter printer_;
    uint8_t data_ = 0, control_ = 0, board_int_ = 0, board_ctrl_ = 0xff;
    bool pending_ = false, line_ = false;
    std::array<std::array<uint8_t, 16>, 2> uart_{};
};

} // namespace ruze
