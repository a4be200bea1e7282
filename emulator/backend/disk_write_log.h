// The record of every sector a drive wrote and every cache flush it was asked for, with the
// emulated time, so that a host tool can rebuild an image as it stood at any point of a run.
//
// File: the 8 bytes "RUZEDLG1", then records, all numbers little-endian:
//   u8 kind (1 sector write, 2 cache flush), u8 name length, the drive's name,
//   u64 emulated time in picoseconds, u64 sector (0 for a flush), then 512 bytes for a write.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace ruze {

class DiskWriteLog {
public:
    static constexpr char magic[9] = "RUZEDLG1";
    enum Kind : uint8_t { kind_write = 1, kind_flush = 2 };

    // Null result with `error` set when the file cannot be created.
    static std::unique_ptr<DiskWriteLog> create(const std::string& path, std::string& error);
    ~DiskWriteLog();

    void sector_written(const std::string& drive, uint64_t time_ps, uint64_t lba, const uint8_t* data);
    void cache_flushed(const std::string& drive, uint64_t time_ps);

private:
    explicit DiskWriteLog(FILE* f) : file_(f) {}
    void header(Kind kind, const std::string& drive, uint64_t time_ps, uint64_t lba);
    FILE* file_;
};

} // namespace ruze
