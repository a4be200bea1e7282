// Expansion boards as the firmware left them after AutoConfig: each has its decoded
// AutoConfig ROM and the address range it was given. The loader describes every board to
// the kernel; the board answers on the bus in its range. Boards with devices on them
// derive from ZorroBoard and attach their own register windows.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "board/device.h"
#include "board/physical_bus.h"

namespace ruze {

struct AutoConfigRom {
    uint8_t type = 0;          // 0xc0: 11 Zorro II, 10 Zorro III; 0x20 memory; 0x07 size code
    uint8_t product = 0;
    uint8_t flags = 0;
    uint16_t manufacturer = 0;
    uint32_t serial = 0;
    uint16_t diag_vector = 0;
    // The 16 bytes as the boot record carries them.
    void encode(uint8_t out[16]) const;
};

enum : uint8_t { zorro_type_z2 = 0xc0, zorro_type_z3 = 0x80, zorro_type_memory = 0x20 };

class ZorroBoard {
public:
    ZorroBoard(const AutoConfigRom& rom, uint32_t address, uint32_t size)
        : rom_(rom), address_(address), size_(size) {}
    virtual ~ZorroBoard() = default;
    virtual void attach(PhysicalBus& bus) = 0;
    virtual std::string name() const = 0;

    // The board's interrupt outputs onto the bus's INT2 and INT6 lines, wired by the machine
    // before attach(); a board with a device calls them as its request line changes.
    std::function<void(bool asserted)> int2, int6;

    const AutoConfigRom& rom() const { return rom_; }
    uint32_t address() const { return address_; }
    uint32_t size() const { return size_; }
    uint16_t slot_address() const { return uint16_t(address_ >> 16); }
    uint16_t slot_size() const { return uint16_t(size_ >> 16); }

private:
    AutoConfigRom rom_;
    uint32_t address_, size_;
};

// Fast RAM on a Zorro board.
class ZorroMemoryBoard final : public ZorroBoard {
public:
    ZorroMemoryBoard(const AutoConfigRom& rom, uint32_t address, uint32_t size)
        : ZorroBoard(rom, address, size), ram_(size) {}
    void attach(PhysicalBus& bus) override { bus.map_ram(address(), size(), ram_.data(), name()); }
    std::string name() const override { return "Zorro memory board"; }
private:
    std::vector<uint8_t> ram_;
};

// A board with nothing behind its range but a few fixed words (such as the sub-type word
// that tells apart the boards sharing one GVP product code); the rest floats.
class ZorroIdBoard final : public ZorroBoard, public ByteDevice {
public:
    struct Word { uint32_t offset; uint16_t value; };
    ZorroIdBoard(const AutoConfigRom& rom, uint32_t address, uint32_t size, std::vector<Word> words)
        : ZorroBoard(rom, address, size), words_(std::move(words)) {}
    void attach(PhysicalBus& bus) override { bus.map_device(address(), size(), this, name()); }
    std::string name() const override;
    uint8_t read_byte(uint32_t offset) override;
    void write_byte(uint32_t, uint8_t) override {}
private:
    std::vector<Word> words_;
};

} // namespace ruze
