// The kernel file as the loader sees it: a 32-bit big-endian PowerPC ELF executable whose
// loadable segments are linked at 0xc0000000, and its symbols for the debugger's dumps.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ruze {

struct ElfSegment {
    uint32_t vaddr, memsz;
    std::vector<uint8_t> bytes;   // p_filesz bytes; the rest of memsz is zero
};

struct ElfSymbol { uint32_t address, size; std::string name; };

struct ElfImage {
    uint32_t entry = 0;
    uint32_t lowest = 0;             // lowest vaddr
    uint64_t end = 0;                // the end of the image (bss included); 1 << 32 for a segment ending at 4 GiB
    std::vector<ElfSegment> segments;
    std::vector<ElfSymbol> symbols;  // sorted by address

    // "name+0x1c" for the function around `address`, or "" when none is close.
    std::string symbolise(uint32_t address) const;
};

// Returns an empty text on success, else what is wrong with the file. Files are checked
// before they are read: an image whose segments need more than `max_load` bytes, or a
// file larger than `max_bytes`, is refused without reading it.
std::string parse_elf_image(const std::vector<uint8_t>& file, ElfImage& out);
std::string read_elf_image(const std::string& path, ElfImage& out, uint64_t max_load = ~uint64_t(0));
std::string read_file(const std::string& path, std::vector<uint8_t>& out, uint64_t max_bytes = ~uint64_t(0));

} // namespace ruze
