/*
 * Lays out board RAM for a kernel start and sets the processor's entry registers. load_kernel
 * copies the segments to the RAM base, places the boot records at the image end, a 64 KB stack
 * above them and the optional initrd at the top of the reported RAM. The records are built twice:
 * a probe gives their length, so that stack and initrd can be placed, and the second pass carries
 * the real initrd offset. Failures come back as text, and the processor is touched only after
 * every check has passed.
 */
#include "board/loader.h"
#include <cstdio>
#include <cstring>

namespace ruze {

namespace {

constexpr uint32_t page = 4096;
constexpr uint32_t boot_map_size = 8u << 20;   // what the kernel's first BAT covers
constexpr uint32_t stack_size = 64u << 10;
constexpr uint32_t entry_msr = 0x00001040;     // ME, IP; translation and interrupts off
// Works only when a is a power of two, since ~(a - 1) serves as the mask: round_up(9, 4) is 12 and
// round_up(12, 4) stays 12.
constexpr uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

// Appends the highest byte first, as the big-endian guest reads it: 0x12345678 becomes 12 34 56 78
// on any host.
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; i--) v.push_back(uint8_t(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}
std::vector<uint8_t> word(uint32_t x) { std::vector<uint8_t> v; put32(v, x); return v; }
std::vector<uint8_t> half(uint16_t x) { std::vector<uint8_t> v; put16(v, x); return v; }
std::vector<uint8_t> byte(uint8_t x) { return {x}; }

// Builds a fixed 68-byte record: the encoded ROM at offset 16, then big-endian address at 32, size
// at 36, slot address at 40 and slot size at 42. Bytes that nothing fills stay zero.
std::vector<uint8_t> autoconfig_record(const ZorroBoard& b) {
    std::vector<uint8_t> v(68, 0);
    b.rom().encode(&v[16]);
    for (int i = 0; i < 4; i++) {
        v[32 + i] = uint8_t(b.address() >> (24 - 8 * i));
        v[36 + i] = uint8_t(b.size() >> (24 - 8 * i));
    }
    v[40] = uint8_t(b.slot_address() >> 8);
    v[41] = uint8_t(b.slot_address());
    v[42] = uint8_t(b.slot_size() >> 8);
    v[43] = uint8_t(b.slot_size());
    return v;
}

// The general registers are cleared before r1 and r4 are set, so the order matters. The optional
// HID1, L2CR and L3CR values are written only if the configuration gives them; otherwise they stay
// as reset leaves them.
void set_entry_registers(Cpu& cpu, const MachineConfig& config, const LoadResult& r) {
    cpu.reset(r.entry_pc, r.entry_msr);
    CpuRegisters& regs = cpu.regs();
    for (uint32_t& g : regs.gpr) g = 0;
    regs.gpr[1] = r.stack_top;
    regs.gpr[4] = r.image_start;   // the load address: the kernel derives its offsets from it
    cpu.set_spr(1008, config.hid0);
    if (config.hid1) cpu.set_spr(1009, *config.hid1);
    if (config.l2cr) cpu.set_spr(1017, *config.l2cr);
    if (config.l3cr) cpu.set_spr(1018, *config.l3cr);
    // The decrementer interrupts when its top bit turns from 0 to 1, so the largest positive value
    // puts that off for 2^31 ticks.
    cpu.set_spr(22, 0x7fffffff);   // no decrementer interrupt during early boot
}

} // namespace

std::vector<BootRecord> boot_records(const MachineConfig& c, const std::vector<std::unique_ptr<ZorroBoard>>& boards,
                                     const LoaderInput& input, uint32_t initrd_offset, uint32_t initrd_size) {
    std::vector<BootRecord> r;
    // An empty list still encodes to the end record, so the kernel finds a terminated list.
    if (input.no_records) return r;
    std::vector<uint8_t> chunk;
    put32(chunk, c.ram_base);
    put32(chunk, c.reported_ram());
    r.push_back({tag_memchunk, chunk});
    for (const MemoryChunk& m : c.extra_chunks) {
        std::vector<uint8_t> d;
        put32(d, m.address);
        put32(d, m.size);
        r.push_back({tag_memchunk, d});
    }
    // A PCI bridge shows up twice: as bit 0x100 of the model here and as its own record below.
    r.push_back({tag_model, word(c.model | (c.pci_bridge ? 0x100 : 0))});
    r.push_back({tag_chip_size, word(c.chip_ram)});
    r.push_back({tag_vblank, byte(uint8_t(c.chips.frame_hz))});
    r.push_back({tag_power_freq, byte(uint8_t(c.power_hz))});
    r.push_back({tag_eclock, word(uint32_t(c.eclock_hz))});
    r.push_back({tag_chipset, word(c.chipset)});
    r.push_back({tag_pci_bridge, half(c.pci_bridge ? 1 : 0)});
    r.push_back({tag_board_scsi, half(c.board_scsi ? 1 : 0)});
    for (const auto& b : boards) r.push_back({tag_autocon, autoconfig_record(*b)});
    // A zero size means no RAM-disk record, and the offset is then ignored. load_kernel relies on
    // that, because without an initrd the offset it passes is meaningless.
    if (initrd_size) {
        std::vector<uint8_t> d;
        put32(d, initrd_offset);
        put32(d, initrd_size);
        r.push_back({tag_ramdisk, d});
    }
    for (const BootRecord& e : input.extra_records) r.push_back(e);
    std::vector<uint8_t> text(input.command_line.begin(), input.command_line.end());
    // The terminating zero is part of the data, so it counts in the record's size.
    text.push_back(0);
    r.push_back({tag_command_line, text});
    return r;
}

std::vector<uint8_t> encode_boot_records(const std::vector<BootRecord>& records) {
    std::vector<uint8_t> out;
    for (const BootRecord& rec : records) {
        // The size field covers the 4-byte header and the padding. Five data bytes give 4 + 5 = 9,
        // rounded up to 12, so three zero bytes follow the data.
        uint32_t size = round_up(4 + uint32_t(rec.data.size()), 4);
        put16(out, rec.tag);
        put16(out, uint16_t(size));
        out.insert(out.end(), rec.data.begin(), rec.data.end());
        out.resize(out.size() + (size - 4 - rec.data.size()), 0);
    }
    put16(out, tag_end);
    put16(out, 4);
    return out;
}

std::string load_kernel(Machine& m, const ElfImage& image, const LoaderInput& input, LoadResult& out) {
    const MachineConfig& c = m.config();
    out = LoadResult{};
    if (image.lowest < kernel_link_base)
        return "kernel segments must be linked at 0xc0000000 or above";
    // The entry is the image's first byte, so the image must begin at the link base.
    if (image.lowest != kernel_link_base)
        return "kernel image must begin at 0xc0000000, its entry";
    // The limit is the RAM size reported to the kernel, so nothing is placed beyond what the
    // memory record describes.
    uint32_t used = c.reported_ram();
    uint64_t image_bytes = image.end - kernel_link_base;
    // Turns a link address into a physical one: 0xc0100000 lands 1 MB above ram_base.
    auto phys = [&](uint32_t vaddr) { return c.ram_base + (vaddr - kernel_link_base); };
    out.image_start = c.ram_base;
    out.image_end = c.ram_base + uint32_t(image_bytes);
    if (image_bytes >= used) return "kernel image does not fit in board RAM";
    if (out.image_end & 3) return "kernel image end is not 4-byte aligned; the records could not follow it";

    for (const ElfSegment& s : image.segments) {
        uint8_t* dst = m.board_ram().data() + (phys(s.vaddr) - c.ram_base);
        if (!s.bytes.empty()) memcpy(dst, s.bytes.data(), s.bytes.size());   // a bss segment has no bytes
        // Clears the part of the segment that has no file bytes (bss). It needs memsz to be at
        // least the number of file bytes.
        memset(dst + s.bytes.size(), 0, s.memsz - s.bytes.size());
    }

    // Records and stack first, so that the initrd can be checked against both.
    std::vector<BootRecord> probe = boot_records(c, m.zorro(), input, 0, input.has_initrd ? 1 : 0);
    // The encoded size adds the 4-byte header and padding, so the limit of 0xfff0 leads to at most
    // 0xfff4, which still fits 16 bits.
    for (const BootRecord& rec : probe)
        if (rec.data.size() > 0xfff0) return "boot record too large for its 16-bit size field";
    // This length also holds for the final records: the RAM-disk record has eight data bytes
    // whatever its values are, and the probe's size of 1 makes sure it is counted.
    uint32_t records_bytes = uint32_t(encode_boot_records(probe).size());
    out.records_start = out.image_end;
    out.records_end = out.records_start + records_bytes;
    // The stack grows down from here towards the records. If they end at offset 0x5123a4, the next
    // page is 0x513000 and the top is 0x523000.
    out.stack_top = c.ram_base + round_up(out.records_end - c.ram_base, page) + stack_size;
    if (out.stack_top - c.ram_base > used) return "kernel image and boot records do not fit in board RAM";
    if (out.stack_top - c.ram_base > boot_map_size)
        fprintf(stderr, "ruze: warning: image, records and loader stack pass the first 8 MB of board RAM\n");

    if (input.has_initrd) {
        uint32_t size = uint32_t(input.initrd.size());
        uint64_t top = uint64_t(c.ram_base) + used;
        if (size == 0) return "initrd is empty";
        // Comparing the full size with the RAM first keeps top - size from wrapping. The extra 16
        // bytes are the cleared words at the stack top.
        if (input.initrd.size() > used || top - size < out.stack_top + 16)
            return "initrd does not fit: " + std::to_string(input.initrd.size()) + " bytes, " +
                   std::to_string(top - out.stack_top) + " free above the kernel";
        out.initrd_start = uint32_t((top - size) & ~uint64_t(page - 1));
        // Rounding down to a page can lower the start by up to 4095 bytes, so the room is checked
        // again.
        if (out.initrd_start < out.stack_top + 16) return "initrd does not fit above the kernel";
        out.initrd_size = size;
        memcpy(m.board_ram().data() + (out.initrd_start - c.ram_base), input.initrd.data(), size);
    }

    // The kernel adds 0xc0000000 to the RAM-disk address, so it is the offset from the base.
    std::vector<uint8_t> records = encode_boot_records(
        boot_records(c, m.zorro(), input, out.initrd_start - c.ram_base, out.initrd_size));
    memcpy(m.board_ram().data() + (out.records_start - c.ram_base), records.data(), records.size());
    // A zero back-chain word ends the stack.
    memset(m.board_ram().data() + (out.stack_top - c.ram_base), 0, 16);

    out.entry_pc = out.image_start;
    out.entry_msr = entry_msr;
    set_entry_registers(*m.cpu, c, out);
    return "";
}

} // namespace ruze
