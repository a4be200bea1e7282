// The Amiga-side loader: copies the kernel to the start of board RAM, writes the
// boot-information records right behind the image's end, puts the initial RAM disk high in
// memory, and leaves the processor and the Amiga chips as the kernel's entry expects.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "board/elf_image.h"
#include "board/machine.h"
#include "board/machine_config.h"

namespace ruze {

constexpr uint32_t kernel_link_base = 0xc0000000;

enum BootTag : uint16_t {
    tag_end = 0, tag_memchunk = 5, tag_ramdisk = 6, tag_command_line = 7,
    tag_model = 0x8000, tag_autocon = 0x8001, tag_chip_size = 0x8002, tag_vblank = 0x8003,
    tag_power_freq = 0x8004, tag_eclock = 0x8005, tag_chipset = 0x8006, tag_pci_bridge = 0x8008,
    tag_board_scsi = 0x8009,
};

struct BootRecord { uint16_t tag; std::vector<uint8_t> data; };

struct LoaderInput {
    std::string command_line;
    std::vector<uint8_t> initrd;
    bool has_initrd = false;
    std::vector<BootRecord> extra_records;   // appended before the command line (tests)
    bool no_records = false;                 // only the end record (tests of the defaults)
};

struct LoadResult {
    uint32_t image_start = 0, image_end = 0;      // physical; end includes bss
    uint32_t records_start = 0, records_end = 0;
    uint32_t stack_top = 0;
    uint32_t initrd_start = 0, initrd_size = 0;
    uint32_t entry_pc = 0, entry_msr = 0;
};

// The records for this machine, in the order the loader writes them (tag 0 not included).
std::vector<BootRecord> boot_records(const MachineConfig& config, const std::vector<std::unique_ptr<ZorroBoard>>& boards,
                                     const LoaderInput& input, uint32_t initrd_offset, uint32_t initrd_size);
// Records as bytes: header {tag, size}, data padded to 4 bytes, then the end record.
std::vector<uint8_t> encode_boot_records(const std::vector<BootRecord>& records);

// Loads into `machine` and sets the processor's entry state. Empty text on success.
std::string load_kernel(Machine& machine, const ElfImage& image, const LoaderInput& input, LoadResult& out);

} // namespace ruze
