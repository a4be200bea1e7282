#include "board/elf_image.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ruze {

namespace {
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
constexpr uint32_t pt_load = 1, sht_symtab = 2;
constexpr uint16_t et_exec = 2, em_ppc = 20;
} // namespace

std::string read_file(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return path + ": " + strerror(errno);
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    bool bad = ferror(f);
    fclose(f);
    if (bad) return path + ": read error";
    return "";
}

std::string parse_elf_image(const std::vector<uint8_t>& f, ElfImage& out) {
    out = ElfImage{};
    if (f.size() < 52 || memcmp(f.data(), "\x7f" "ELF", 4) != 0) return "not an ELF file";
    if (f[4] != 1 || f[5] != 2) return "not a 32-bit big-endian ELF file";
    if (be16(&f[16]) != et_exec) return "not an ELF executable";
    if (be16(&f[18]) != em_ppc) return "not a PowerPC ELF file";
    out.entry = be32(&f[24]);
    uint32_t phoff = be32(&f[28]), shoff = be32(&f[32]);
    uint16_t phentsize = be16(&f[42]), phnum = be16(&f[44]);
    uint16_t shentsize = be16(&f[46]), shnum = be16(&f[48]);
    if (phnum == 0) return "ELF file without program headers";
    if (phentsize < 32 || uint64_t(phoff) + uint64_t(phnum) * phentsize > f.size()) return "program headers beyond the end of the file";
    bool first = true;
    for (unsigned i = 0; i < phnum; i++) {
        const uint8_t* ph = &f[phoff + i * phentsize];
        if (be32(ph) != pt_load) continue;
        uint32_t offset = be32(ph + 4), vaddr = be32(ph + 8), filesz = be32(ph + 16), memsz = be32(ph + 20);
        if (memsz == 0) continue;
        if (filesz > memsz) return "segment whose file size exceeds its memory size";
        if (uint64_t(offset) + filesz > f.size()) return "segment beyond the end of the file";
        if (uint64_t(vaddr) + memsz > 0x100000000ull) return "segment beyond the 32-bit address space";
        ElfSegment s{vaddr, memsz, std::vector<uint8_t>(f.begin() + offset, f.begin() + offset + filesz)};
        out.lowest = first ? vaddr : std::min(out.lowest, vaddr);
        out.end = first ? vaddr + memsz : std::max(out.end, vaddr + memsz);
        first = false;
        out.segments.push_back(std::move(s));
    }
    if (out.segments.empty()) return "ELF file without loadable segments";
    // Symbols are optional; a damaged table only loses the names.
    if (shentsize >= 40 && shnum && uint64_t(shoff) + uint64_t(shnum) * shentsize <= f.size()) {
        for (unsigned i = 0; i < shnum; i++) {
            const uint8_t* sh = &f[shoff + i * shentsize];
            if (be32(sh + 4) != sht_symtab) continue;
            uint32_t off = be32(sh + 16), size = be32(sh + 20), link = be32(sh + 24);
            if (link >= shnum || uint64_t(off) + size > f.size()) continue;
            const uint8_t* str = &f[shoff + link * shentsize];
            uint32_t stroff = be32(str + 16), strsize = be32(str + 20);
            if (uint64_t(stroff) + strsize > f.size()) continue;
            for (uint32_t p = off; p + 16 <= off + size; p += 16) {
                uint32_t name = be32(&f[p]), value = be32(&f[p + 4]), sz = be32(&f[p + 8]);
                uint8_t type = f[p + 12] & 0xf;
                if (type > 2 || name >= strsize || value == 0) continue;   // notype, object, func
                const char* s = reinterpret_cast<const char*>(&f[stroff + name]);
                size_t len = strnlen(s, strsize - name);
                if (!len || s[0] == '.' || s[0] == '$') continue;
                out.symbols.push_back({value, sz, std::string(s, len)});
            }
        }
        std::sort(out.symbols.begin(), out.symbols.end(),
                  [](const ElfSymbol& a, const ElfSymbol& b) { return a.address < b.address; });
    }
    return "";
}

std::string read_elf_image(const std::string& path, ElfImage& out) {
    std::vector<uint8_t> file;
    std::string err = read_file(path, file);
    if (!err.empty()) return err;
    err = parse_elf_image(file, out);
    return err.empty() ? "" : path + ": " + err;
}

std::string ElfImage::symbolise(uint32_t address) const {
    auto it = std::upper_bound(symbols.begin(), symbols.end(), address,
                               [](uint32_t a, const ElfSymbol& s) { return a < s.address; });
    if (it == symbols.begin()) return "";
    --it;
    uint32_t off = address - it->address;
    if (it->size ? off >= it->size : off >= 0x10000) return "";
    char text[32];
    snprintf(text, sizeof text, "+0x%x", off);
    return it->name + text;
}

} // namespace ruze
