/*
 * Loads files for the machine: whole, or as a PowerPC ELF executable broken into segments and
 * symbols. parse_elf() does the checking and works through a Source, so the same code serves a
 * buffer in memory and an open file. Errors travel as text, with an empty string for success, and
 * the path-taking functions put the file name in front. symbolise() later searches the symbol list
 * that parse_elf() left sorted.
 */
#include "board/elf_image.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace ruze {

namespace {
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
constexpr uint32_t pt_load = 1, sht_symtab = 2;
constexpr uint16_t et_exec = 2, em_ppc = 20;
} // namespace

namespace {

// The file as parse_elf sees it: its size and a reader of byte ranges inside it.
struct Source {
    uint64_t size;
    std::function<bool(uint64_t offset, size_t len, uint8_t* out)> read;
    // Subtracting from the size, rather than adding to the offset, keeps a huge offset from
    // wrapping past the check. An empty range inside the file succeeds without calling the reader.
    bool bytes(uint64_t offset, size_t len, std::vector<uint8_t>& out) const {
        if (offset > size || len > size - offset) return false;
        out.resize(len);
        return len == 0 || read(offset, len, out.data());
    }
};

// Symbol and string tables larger than this are left out: names only, not worth the memory.
constexpr uint32_t max_table = 64u << 20;

// Only the headers, the loadable segments and the symbols are read, each once its size is
// checked against the file and `max_load` (the memory the image may take).
std::string parse_elf(const Source& src, uint64_t max_load, ElfImage& out) {
    // Starts from an empty image, but a failure further on can leave out partly filled, so callers
    // must go by the returned text.
    out = ElfImage{};
    std::vector<uint8_t> f;
    if (src.size < 52) return "not an ELF file";
    if (!src.bytes(0, 52, f)) return "read error";
    if (memcmp(f.data(), "\x7f" "ELF", 4) != 0) return "not an ELF file";
    if (f[4] != 1 || f[5] != 2) return "not a 32-bit big-endian ELF file";
    if (be16(&f[16]) != et_exec) return "not an ELF executable";
    if (be16(&f[18]) != em_ppc) return "not a PowerPC ELF file";
    out.entry = be32(&f[24]);
    uint32_t phoff = be32(&f[28]), shoff = be32(&f[32]);
    uint16_t phentsize = be16(&f[42]), phnum = be16(&f[44]);
    uint16_t shentsize = be16(&f[46]), shnum = be16(&f[48]);
    if (phnum == 0) return "ELF file without program headers";
    // The sums are done in 64 bits because a 32-bit offset plus a table size could wrap. Entries
    // may be larger than 32 bytes; the stride follows phentsize and only the first 32 are read.
    if (phentsize < 32 || uint64_t(phoff) + uint64_t(phnum) * phentsize > src.size) return "program headers beyond the end of the file";
    struct Load { uint32_t offset, vaddr, filesz, memsz; };
    std::vector<Load> loads;
    uint64_t total = 0;
    std::vector<uint8_t> ph;
    for (unsigned i = 0; i < phnum; i++) {
        if (!src.bytes(phoff + uint64_t(i) * phentsize, 32, ph)) return "read error";
        if (be32(&ph[0]) != pt_load) continue;
        Load l{be32(&ph[4]), be32(&ph[8]), be32(&ph[16]), be32(&ph[20])};
        if (l.memsz == 0) continue;
        if (l.filesz > l.memsz) return "segment whose file size exceeds its memory size";
        if (uint64_t(l.offset) + l.filesz > src.size) return "segment beyond the end of the file";
        // A segment may end exactly at 4 GiB, which is why the image's end is kept in 64 bits.
        if (uint64_t(l.vaddr) + l.memsz > 0x100000000ull) return "segment beyond the 32-bit address space";
        total += l.memsz;
        loads.push_back(l);
    }
    if (loads.empty()) return "ELF file without loadable segments";
    // All segments are totalled before any of their data is read, so an image that is too big
    // costs no allocation for its contents.
    if (total > max_load) return "segments of " + std::to_string(total >> 20) + " MB do not fit in " + std::to_string(max_load >> 20) + " MB of RAM";
    bool first = true;
    for (const Load& l : loads) {
        // Only the file's bytes are stored; memsz tells the user of the segment how much zeroed
        // memory follows.
        ElfSegment s{l.vaddr, l.memsz, {}};
        if (!src.bytes(l.offset, l.filesz, s.bytes)) return "read error";
        // The first segment sets both bounds outright, since the initial lowest of 0 would win
        // every minimum.
        out.lowest = first ? l.vaddr : std::min(out.lowest, l.vaddr);
        out.end = first ? uint64_t(l.vaddr) + l.memsz : std::max(out.end, uint64_t(l.vaddr) + l.memsz);
        first = false;
        out.segments.push_back(std::move(s));
    }
    // Symbols are optional; a damaged table only loses the names. The first readable table counts.
    if (shentsize < 40 || !shnum || uint64_t(shoff) + uint64_t(shnum) * shentsize > src.size) return "";
    std::vector<uint8_t> sh, str, syms;
    for (unsigned i = 0; i < shnum; i++) {
        if (!src.bytes(shoff + uint64_t(i) * shentsize, 40, sh) || be32(&sh[4]) != sht_symtab) continue;
        uint32_t off = be32(&sh[16]), size = be32(&sh[20]), link = be32(&sh[24]);
        // The link field is the section number of the table holding the names. Here str receives
        // that section's header; below, once its offset and size are taken out, the same buffer is
        // reused for the names themselves.
        if (link >= shnum || size > max_table || !src.bytes(shoff + uint64_t(link) * shentsize, 40, str)) continue;
        uint32_t stroff = be32(&str[16]), strsize = be32(&str[20]);
        if (strsize > max_table || !src.bytes(off, size, syms) || !src.bytes(stroff, strsize, str)) continue;
        // Entries are 16 bytes, and a trailing partial one is ignored.
        for (uint32_t p = 0; p + 16 <= size; p += 16) {
            uint32_t name = be32(&syms[p]), value = be32(&syms[p + 4]), sz = be32(&syms[p + 8]);
            uint8_t type = syms[p + 12] & 0xf;
            if (type > 2 || name >= strsize || value == 0) continue;   // notype, object, func
            const char* s = reinterpret_cast<const char*>(&str[name]);
            // The length is bounded by the table's end, as the last name may lack its terminating
            // zero.
            size_t len = strnlen(s, strsize - name);
            if (!len || s[0] == '.' || s[0] == '$') continue;
            out.symbols.push_back({value, sz, std::string(s, len)});
        }
        break;   // an executable has one symbol table; more headers would only repeat it
    }
    // symbolise() does a binary search, so it depends on this order.
    std::sort(out.symbols.begin(), out.symbols.end(),
              [](const ElfSymbol& a, const ElfSymbol& b) { return a.address < b.address; });
    return "";
}

// An open regular file and its size; the error text otherwise.
std::string open_regular(const std::string& path, int& fd, uint64_t& size) {
    // The descriptor belongs to the caller only when the returned text is empty; the failure paths
    // after a successful open close it here.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0) why = strerror(errno);
    else if (S_ISDIR(st.st_mode)) why = strerror(EISDIR);
    else if (!S_ISREG(st.st_mode)) why = "not a regular file";
    if (!why.empty()) {
        close(fd);
        return why;
    }
    size = uint64_t(st.st_size);
    return "";
}

// Loops because pread may return fewer bytes than asked. Reaching the end of the file early also
// fails, but does not set errno, which is why the callers clear errno beforehand.
bool pread_all(int fd, uint64_t offset, size_t len, uint8_t* out) {
    while (len) {
        ssize_t n = pread(fd, out, len, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        offset += uint64_t(n);
        len -= size_t(n);
    }
    return true;
}

} // namespace

std::string read_file(const std::string& path, std::vector<uint8_t>& out, uint64_t max_bytes) {
    int fd;
    uint64_t size;
    std::string why = open_regular(path, fd, size);
    if (!why.empty()) return path + ": " + why;
    out.clear();
    errno = 0;
    // Allocation failure is caught here so that the descriptor is still closed below.
    try {
        if (size > max_bytes) why = std::to_string(size >> 20) + " MB, more than the " + std::to_string(max_bytes >> 20) + " MB of RAM";
        else if (out.resize(size_t(size)); !pread_all(fd, 0, size_t(size), out.data())) why = errno ? strerror(errno) : "file shrank while read";
    } catch (const std::bad_alloc&) {
        out.clear();
        why = "out of memory";
    }
    close(fd);
    return why.empty() ? "" : path + ": " + why;
}

std::string parse_elf_image(const std::vector<uint8_t>& file, ElfImage& out) {
    // The copy needs no bounds check of its own, as Source::bytes() has already checked the range.
    Source src{file.size(), [&](uint64_t offset, size_t len, uint8_t* dst) {
                   memcpy(dst, file.data() + offset, len);
                   return true;
               }};
    return parse_elf(src, ~uint64_t(0), out);
}

std::string read_elf_image(const std::string& path, ElfImage& out, uint64_t max_load) {
    int fd;
    uint64_t size;
    std::string why = open_regular(path, fd, size);
    if (!why.empty()) return path + ": " + why;
    errno = 0;
    Source src{size, [fd](uint64_t offset, size_t len, uint8_t* dst) { return pread_all(fd, offset, len, dst); }};
    try {
        why = parse_elf(src, max_load, out);
        // The general text gives way to the system's reason when there is one; a file that simply
        // ended early keeps "read error".
        if (why == "read error" && errno) why = strerror(errno);
    } catch (const std::bad_alloc&) {
        out = ElfImage{};
        why = "out of memory";
    }
    close(fd);
    return why.empty() ? "" : path + ": " + why;
}

std::string ElfImage::symbolise(uint32_t address) const {
    // Finds the first symbol beyond the address, so the one before it is the last that starts at
    // or below.
    auto it = std::upper_bound(symbols.begin(), symbols.end(), address,
                               [](uint32_t a, const ElfSymbol& s) { return a < s.address; });
    if (it == symbols.begin()) return "";
    --it;
    uint32_t off = address - it->address;
    // A sized symbol covers just its own bytes: with size 0x40 at 0xc0001000, 0xc000103f resolves
    // and 0xc0001040 does not. One without a size is taken to reach 64 KiB. Earlier symbols are
    // not tried, even if they would cover the address.
    if (it->size ? off >= it->size : off >= 0x10000) return "";
    char text[32];
    snprintf(text, sizeof text, "+0x%x", off);
    return it->name + text;
}

} // namespace ruze
