/*
 * Appends sector writes and cache flushes to one binary stream; both go through the same header
 * routine, so the records share a prefix and only a write has 512 data bytes after it.
 */
#include "backend/disk_write_log.h"
#include <cerrno>
#include <cstring>

namespace ruze {

namespace {

void put_le64(FILE* f, uint64_t v) {
    uint8_t b[8];
    // Shifting the low byte out first gives the same file on any host: 0x0102 becomes 02 01 and
    // six zeros.
    for (int i = 0; i < 8; i++) b[i] = uint8_t(v >> (8 * i));
    fwrite(b, 1, 8, f);
}

} // namespace

std::unique_ptr<DiskWriteLog> DiskWriteLog::create(const std::string& path, std::string& error) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        error = path + ": " + strerror(errno);
        return nullptr;
    }
    fwrite(magic, 1, 8, f);
    return std::unique_ptr<DiskWriteLog>(new DiskWriteLog(f));
}

DiskWriteLog::~DiskWriteLog() { fclose(file_); }

void DiskWriteLog::header(Kind kind, const std::string& drive, uint64_t time_ps, uint64_t lba) {
    // The length field is one byte, so a longer name is cut to its first 255 bytes and the count
    // still matches what follows.
    size_t len = drive.size() > 255 ? 255 : drive.size();
    fputc(kind, file_);
    fputc(int(len), file_);
    fwrite(drive.data(), 1, len, file_);
    put_le64(file_, time_ps);
    put_le64(file_, lba);
}

void DiskWriteLog::sector_written(const std::string& drive, uint64_t time_ps, uint64_t lba, const uint8_t* data) {
    header(kind_write, drive, time_ps, lba);
    fwrite(data, 1, 512, file_);
}

void DiskWriteLog::cache_flushed(const std::string& drive, uint64_t time_ps) {
    header(kind_flush, drive, time_ps, 0);
    // A flush is the point a crash test cares about: get it onto the disk before going on.
    fflush(file_);
}

} // namespace ruze
