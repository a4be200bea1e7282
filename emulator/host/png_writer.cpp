/*
 * Builds a complete PNG in memory and puts it on disk under its final name only once fully
 * written. The encoder lays the rows out with their filter bytes, wraps them in a zlib stream of
 * stored blocks, and frames header, data and end marker as chunks. Two checksums serve different
 * layers: CRC-32 closes each chunk, Adler-32 closes the zlib stream over the unwrapped rows.
 */
#include "host/png_writer.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>

namespace ruze {

namespace {

struct CrcTable {
    uint32_t entry[256];
    CrcTable() {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            entry[n] = c;
        }
    }
};

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// The length counts the data alone, while the CRC covers type and data but not the length, hence
// start is taken after the length. The type must have four characters.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, uint32_t(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, crc32_of(out.data() + start, out.size() - start));
}

} // namespace

uint32_t crc32_of(const uint8_t* data, size_t size, uint32_t crc) {
    static const CrcTable table;
    // Inverting on entry and exit lets an earlier result be passed back as crc to continue over
    // the next piece.
    crc = ~crc;
    for (size_t i = 0; i < size; i++) crc = table.entry[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

uint32_t adler32_of(const uint8_t* data, size_t size, uint32_t adler) {
    uint32_t a = adler & 0xffff, b = adler >> 16;
    for (size_t i = 0; i < size; i++) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

std::vector<uint8_t> png_encode(unsigned width, unsigned height, const std::vector<uint8_t>& rgb) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> out(signature, signature + 8);
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});   // 8 bits, RGB, deflate, no filter choice, not interlaced
    chunk(out, "IHDR", header);

    // Each row begins with filter type 0 (none).
    std::vector<uint8_t> raw;
    size_t row = size_t(width) * 3;
    raw.reserve((row + 1) * height);
    for (unsigned y = 0; y < height; y++) {
        raw.push_back(0);
        raw.insert(raw.end(), rgb.begin() + std::ptrdiff_t(y * row), rgb.begin() + std::ptrdiff_t((y + 1) * row));
    }
    // The zlib header: deflate with a 32 KB window; the two bytes read as one number must divide
    // by 31.
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t at = 0;
    do {
        // A stored block's length field has 16 bits, so longer data is split. A 2x1 picture has 7
        // raw bytes and gives 01 07 00 f8 ff: last block, length, then its complement, low bytes
        // first.
        size_t n = std::min<size_t>(65535, raw.size() - at);
        bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(uint8_t(n));
        z.push_back(uint8_t(n >> 8));
        z.push_back(uint8_t(~n));
        z.push_back(uint8_t(~n >> 8));
        z.insert(z.end(), raw.begin() + std::ptrdiff_t(at), raw.begin() + std::ptrdiff_t(at + n));
        at += n;
    } while (at < raw.size());
    put32(z, adler32_of(raw.data(), raw.size()));
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

std::string png_write(const std::string& path, unsigned width, unsigned height, const std::vector<uint8_t>& rgb) {
    if (!width || !height || rgb.size() != size_t(width) * height * 3) return "no picture to write";
    std::vector<uint8_t> data = png_encode(width, height, rgb);
    std::string temp = path + ".part";
    FILE* f = fopen(temp.c_str(), "wb");
    if (!f) return path + ": " + strerror(errno);
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first so that the file is closed even after a short write; its result counts
    // because it flushes buffered data.
    ok = fclose(f) == 0 && ok;
    // Renamed into place whole, so that a reader never sees half a picture.
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        // The text is made before remove, which may change errno.
        std::string why = path + ": " + strerror(errno);
        remove(temp.c_str());
        return why;
    }
    return "";
}

} // namespace ruze
