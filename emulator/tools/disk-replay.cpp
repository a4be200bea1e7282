// ruze-disk-replay: rebuild a disk image as it stood after the first N sector writes of a
// run, from the image as it was before the run and the run's -disk-log file. Cache flushes
// in the log mark the points a file system may rely on; -list shows them with the writes.
//
//   ruze-disk-replay -list LOG
//   ruze-disk-replay [-drive NAME] [-writes N] LOG BEFORE OUT
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One Record is reused for the whole log; next() overwrites its fields each time, and data is 512
// bytes for a write and empty for a flush.
struct Record {
    int kind;                   // 1 sector write, 2 cache flush
    std::string drive;
    uint64_t time_ps, lba;
    std::vector<uint8_t> data;
};

// Reads the log's little-endian numbers the same way on any host: bytes 00 02 followed by six
// zeros give 2 << 8 = 512.
uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// The next record, false at the end; `error` set for a damaged log.
bool next(FILE* f, Record& r, std::string& error) {
    int kind = fgetc(f);
    // Only an end of file before a record's first byte is a normal end. It leaves error empty,
    // which is how callers tell it from damage.
    if (kind == EOF) return false;
    int len = fgetc(f);
    uint8_t fixed[16];
    char name[256];
    // A record is kind, name length, name, then 16 bytes of time and sector. The length is one
    // byte, at most 255, so it fits name, and the EOF test must come before it is cast to size_t.
    if (len == EOF || (kind != 1 && kind != 2) || fread(name, 1, size_t(len), f) != size_t(len) ||
        fread(fixed, 1, 16, f) != 16) {
        error = "damaged record";
        return false;
    }
    r.kind = kind;
    r.drive.assign(name, size_t(len));
    r.time_ps = le64(fixed);
    r.lba = le64(fixed + 8);
    r.data.resize(kind == 1 ? 512 : 0);
    if (kind == 1 && fread(r.data.data(), 1, 512, f) != 512) {
        error = "a write record cut short";
        return false;
    }
    return true;
}

int usage() {
    fputs("usage: ruze-disk-replay -list LOG\n"
          "       ruze-disk-replay [-drive NAME] [-writes N] LOG BEFORE OUT\n"
          "OUT becomes BEFORE with the first N sector writes of NAME in LOG applied (all of them\n"
          "without -writes). NAME is the drive's name in the log (gayle.0.0 for -hda); it may be\n"
          "left out when the log holds one drive.\n", stderr);
    return 2;
}

// On failure the result is false and error holds the message; a partly written target is left in
// place.
bool copy_file(const char* from, const char* to, std::string& error) {
    FILE* in = fopen(from, "rb");
    if (!in) return error = std::string(from) + ": " + strerror(errno), false;
    FILE* out = fopen(to, "wb");
    if (!out) {
        fclose(in);
        return error = std::string(to) + ": " + strerror(errno), false;
    }
    std::vector<char> buf(1 << 20);
    size_t n;
    bool ok = true;
    while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) ok &= fwrite(buf.data(), 1, n, out) == n;
    ok &= !ferror(in);
    fclose(in);
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here first.
    ok &= fclose(out) == 0;
    if (!ok) error = std::string(to) + ": copy failed";
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool list = false, limited = false;
    std::string drive;
    uint64_t writes = 0;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "-list") list = true;
        else if (args[i] == "-drive" && i + 1 < args.size()) drive = args[++i];
        else if (args[i] == "-writes" && i + 1 < args.size()) {
            char* end;
            // strtoull reports overflow through errno but never clears it, so an old value would
            // look like a failure.
            errno = 0;
            writes = strtoull(args[++i].c_str(), &end, 10);
            // By now i is at the number itself. The extra tests are needed because strtoull takes
            // an empty string as 0 and accepts a minus sign, wrapping the value.
            if (errno || *end || args[i].empty() || args[i][0] == '-') return usage();
            limited = true;
        } else if (!args[i].empty() && args[i][0] == '-') return usage();
        else files.push_back(args[i]);
    }
    if (files.size() != (list ? 1u : 3u)) return usage();
    FILE* log = fopen(files[0].c_str(), "rb");
    if (!log) {
        fprintf(stderr, "ruze-disk-replay: %s: %s\n", files[0].c_str(), strerror(errno));
        return 1;
    }
    char magic[8];
    if (fread(magic, 1, 8, log) != 8 || memcmp(magic, "RUZEDLG1", 8)) {
        fprintf(stderr, "ruze-disk-replay: %s: not a ruze disk log\n", files[0].c_str());
        return 1;
    }
    Record r;
    std::string error;
    if (list) {
        uint64_t n = 0;
        while (next(log, r, error)) {
            // This number counts the writes of all drives together, while -writes counts only
            // those of the chosen drive; the two agree when the log holds one drive.
            if (r.kind == 1) printf("%llu %.9f %s write %llu\n", (unsigned long long)++n, double(r.time_ps) / 1e12,
                                    r.drive.c_str(), (unsigned long long)r.lba);
            else printf("- %.9f %s flush\n", double(r.time_ps) / 1e12, r.drive.c_str());
        }
        if (!error.empty()) fprintf(stderr, "ruze-disk-replay: %s: %s\n", files[0].c_str(), error.c_str());
        return error.empty() ? 0 : 1;
    }
    if (!copy_file(files[1].c_str(), files[2].c_str(), error)) {
        fprintf(stderr, "ruze-disk-replay: %s\n", error.c_str());
        return 1;
    }
    // Opened for update because "wb" would truncate the copy just made.
    FILE* out = fopen(files[2].c_str(), "r+b");
    if (!out) {
        fprintf(stderr, "ruze-disk-replay: %s: %s\n", files[2].c_str(), strerror(errno));
        return 1;
    }
    uint64_t applied = 0;
    int status = 0;
    bool named = !drive.empty();
    // The count is tested before the next record is read, so -writes 0 leaves a plain copy and
    // damage after the Nth write goes unnoticed.
    while ((!limited || applied < writes) && next(log, r, error)) {
        if (r.kind != 1) continue;
        // Without -drive the first write picks the drive, and a later write of another one ends
        // the run with an error. Flushes were skipped above and play no part.
        if (drive.empty()) drive = r.drive;
        if (r.drive != drive) {
            if (named) continue;
            error = "the log holds writes of several drives: name one with -drive";
            break;
        }
        // The limit keeps lba * 512 within a signed 64-bit offset: the largest sector allowed,
        // 2^54 - 1, starts at 2^63 - 512.
        if (r.lba > (uint64_t(INT64_MAX) >> 9) || fseeko(out, off_t(r.lba * 512), SEEK_SET) != 0 ||
            fwrite(r.data.data(), 1, 512, out) != 512) {
            error = "cannot write sector " + std::to_string(r.lba);
            break;
        }
        applied++;
    }
    if (fclose(out) != 0 && error.empty()) error = "cannot finish " + files[2];
    if (!error.empty()) {
        fprintf(stderr, "ruze-disk-replay: %s\n", error.c_str());
        // OUT then holds every write the log had for the drive, but the status still tells a
        // script that N was not reached.
        status = 1;
    } else if (limited && applied < writes) {
        fprintf(stderr, "ruze-disk-replay: the log holds only %llu writes of %s\n", (unsigned long long)applied, drive.c_str());
        status = 1;
    }
    fclose(log);
    return status;
}
