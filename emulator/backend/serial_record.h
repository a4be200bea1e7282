// Records what crosses a serial port, both ways, as a stream of typed records: 1 bytes
// sent by the machine, 2 bytes received (each with a 2-byte big-endian length), 5 and 6 a
// time step in tenths of a second (4 bytes or 1), 7 the start time in UNIX seconds. The
// stamps come from virtual time, so they follow the machine's own clock. The file never
// holds the end-of-direction records 3 and 4: packet readers take them for a cut-off
// packet, and the end of the file says as much. A record that cannot be written (a full
// disk) says so once on stderr and stops; the bytes on disk until then stay whole.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "backend/serial_backend.h"
#include "timeline/timeline.h"

namespace ruze {

class SerialRecord {
public:
    // `now` gives virtual time; `start_unix` is the wall time that virtual time 0 stands for.
    // `path` names the file in the message of a failed write.
    SerialRecord(FILE* out, std::string path, std::function<Picoseconds()> now, uint32_t start_unix);
    ~SerialRecord();   // writes out what is held and closes the file
    SerialRecord(const SerialRecord&) = delete;
    SerialRecord& operator=(const SerialRecord&) = delete;

    void sent(uint8_t byte);
    void received(uint8_t byte);
    void flush();   // writes out the bytes held so far
    // Empty while everything has been written, else what went wrong.
    const std::string& error() const { return error_; }

private:
    void add(int dir, uint8_t byte);
    bool written();   // pushes the file's buffer out; false (and stopped) when that failed
    void fail(int err);
    void stamp();
    void emit();

    FILE* out_;
    std::string path_;
    std::string error_;
    std::function<Picoseconds()> now_;
    uint64_t tenths_ = 0;        // time the file has reached
    int dir_ = 0;                // 1 or 2 while bytes are held
    std::vector<uint8_t> held_;
};

// The backend `inner`, with everything written and read also going into the record.
std::unique_ptr<SerialBackend> record_serial_backend(std::unique_ptr<SerialBackend> inner,
                                                     std::unique_ptr<SerialRecord> record);

// Opens FILE for a record (replacing it). On failure returns null and sets `error`.
std::unique_ptr<SerialRecord> open_serial_record(const std::string& path, std::function<Picoseconds()> now,
                                                 uint32_t start_unix, std::string& error);

} // namespace ruze
