// A raw disk image file seen as 512-byte sectors. Writes reach the file at once; a read-only
// image keeps them in memory instead, so the file stays as it was and the guest still sees
// what it wrote.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ruze {

class DiskImage {
public:
    static constexpr unsigned sector_size = 512;

    // Null with `error` set when the file cannot be opened or holds no whole sector.
    static std::unique_ptr<DiskImage> open(const std::string& path, bool read_only, std::string& error);
    // An image held in memory only (tests).
    static std::unique_ptr<DiskImage> in_memory(uint64_t sectors);
    ~DiskImage();

    uint64_t sectors() const { return sectors_; }
    const std::string& path() const { return path_; }
    bool read_only() const { return read_only_; }

    // False on a host I/O error or a range past the end; the buffer holds count * 512 bytes.
    bool read(uint64_t lba, unsigned count, uint8_t* out);
    bool write(uint64_t lba, unsigned count, const uint8_t* data);

private:
    DiskImage() = default;
    std::string path_;
    int fd_ = -1;
    uint64_t sectors_ = 0;
    bool read_only_ = false;
    // Sectors written to a read-only or in-memory image.
    std::map<uint64_t, std::vector<uint8_t>> overlay_;
};

} // namespace ruze
