// The RUZE physical address space: RAM regions reached by host pointer, devices by window.
// Below 16 MB (the Amiga's 24-bit space) every access is answered, holes with the open-bus
// value; above it, an address that nothing claims is a transfer error.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "board/device.h"
#include "cpu/bus.h"

namespace ruze {

class PhysicalBus final : public Bus {
public:
    static constexpr uint32_t amiga_space_end = 0x01000000;

    // RAM of `size` bytes at `pa`, backed by `host` (owned by the caller). Regions may alias.
    void map_ram(uint32_t pa, uint32_t size, uint8_t* host, std::string name);
    void map_device(uint32_t pa, uint32_t size, Device* device, std::string name);
    void set_open_bus(uint8_t byte) { open_bus_ = byte; }
    uint8_t open_bus() const { return open_bus_; }

    uint8_t* ram_pointer(uint32_t pa, uint32_t& avail) override;
    bool read(uint32_t pa, unsigned size, uint64_t& value) override;
    bool write(uint32_t pa, unsigned size, uint64_t value) override;
    bool quiet(uint32_t pa, unsigned size) override;

    // What answers at `pa`, for the debugger and error messages.
    std::string describe(uint32_t pa) const;

private:
    struct RamRegion { uint32_t start, size; uint8_t* host; std::string name; };
    struct DeviceWindow { uint32_t start, size; Device* device; std::string name; };
    const RamRegion* find_ram(uint32_t pa) const;
    const DeviceWindow* find_device(uint32_t pa) const;
    bool access(uint32_t pa, unsigned size, uint64_t& value, bool is_write);

    std::vector<RamRegion> ram_;
    std::vector<DeviceWindow> devices_;
    uint8_t open_bus_ = 0xff;
};

} // namespace ruze
