/*
 * Wraps a serial backend so that bytes passing through it are also logged against virtual time.
 * Bytes gather in a run that shares one direction and one tenth of a second; when either changes,
 * or the run is full, the run is written out and a time step dates the next one. Once a failure is
 * noted, bytes still pass through the wrapped backend but are no longer recorded.
 */
#include "backend/serial_record.h"
#include <cerrno>
#include <cstring>

namespace ruze {

namespace {

constexpr int rec_sent = 1, rec_received = 2, rec_time_step = 5, rec_time_step_short = 6, rec_reset_time = 7;
// A record's length field holds 16 bits.
constexpr size_t max_run = 65535;

void put32(FILE* f, uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    fwrite(b, 1, 4, f);
}

class RecordingBackend final : public SerialBackend {
public:
    RecordingBackend(std::unique_ptr<SerialBackend> inner, std::unique_ptr<SerialRecord> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}
    void write(uint8_t byte) override {
        record_->sent(byte);
        inner_->write(byte);
    }
    int read() override {
        int c = inner_->read();
        if (c >= 0) record_->received(uint8_t(c));
        return c;
    }
    void flush() override {
        inner_->flush();
        record_->flush();
    }

private:
    std::unique_ptr<SerialBackend> inner_;
    std::unique_ptr<SerialRecord> record_;
};

} // namespace

SerialRecord::SerialRecord(FILE* out, std::string path, std::function<Picoseconds()> now, uint32_t start_unix)
    : out_(out), path_(std::move(path)), now_(std::move(now)) {
    fputc(rec_reset_time, out_);
    put32(out_, start_unix);
    // Virtual time may already be past zero when recording starts; this step brings the file's
    // clock up to it.
    stamp();
    if (fflush(out_) || ferror(out_)) error_ = path_ + ": " + strerror(errno ? errno : EIO);
}

SerialRecord::~SerialRecord() {
    if (error_.empty()) emit();
    errno = 0;
    // Closing pushes out what stdio still buffers, so a full disk may show up only here.
    int closed = fclose(out_);
    if (closed && error_.empty()) fail(errno);
}

bool SerialRecord::written() {
    // Cleared so that an old errno is not blamed for this failure; fail() reports EIO when it
    // stays 0.
    errno = 0;
    if (!fflush(out_) && !ferror(out_)) return true;
    fail(errno);
    return false;
}

void SerialRecord::fail(int err) {
    error_ = path_ + ": " + strerror(err ? err : EIO);
    fprintf(stderr, "ruze: serial record %s; recording stopped\n", error_.c_str());
    held_.clear();
}

void SerialRecord::sent(uint8_t byte) { add(rec_sent, byte); }
void SerialRecord::received(uint8_t byte) { add(rec_received, byte); }

void SerialRecord::flush() {
    if (!error_.empty()) return;
    emit();
    written();
}

// A byte joins the run held when neither its direction nor the time changed.
void SerialRecord::add(int dir, uint8_t byte) {
    if (!error_.empty()) return;
    uint64_t t = now_() / (ps_per_second / 10);
    if (dir != dir_ || t != tenths_ || held_.size() == max_run) {
        // The held run belongs to the old time, so it must go out before the stamp moves the
        // file's clock on.
        emit();
        stamp();
        // A record already out is whole on disk: a killed run loses only the run held.
        if (!written()) return;
        dir_ = dir;
    }
    held_.push_back(byte);
}

void SerialRecord::stamp() {
    uint64_t t = now_() / (ps_per_second / 10);
    while (t > tenths_) {
        uint64_t step = t - tenths_;
        // A step field holds 32 bits, so a longer gap is split over several records. A gap of 25
        // tenths takes the short form, one of 300 the long form.
        if (step > 0xffffffffu) step = 0xffffffffu;
        if (step < 256) {
            fputc(rec_time_step_short, out_);
            fputc(int(step), out_);
        } else {
            fputc(rec_time_step, out_);
            put32(out_, uint32_t(step));
        }
        tenths_ += step;
    }
}

void SerialRecord::emit() {
    if (held_.empty()) return;
    fputc(dir_, out_);
    // The high byte goes first: a run of 300 bytes has the length bytes 1 and 44.
    fputc(int(held_.size() >> 8), out_);
    fputc(int(held_.size() & 0xff), out_);
    fwrite(held_.data(), 1, held_.size(), out_);
    held_.clear();
    // No direction equals 0, so the next byte starts a new run and looks at the clock again.
    dir_ = 0;
}

std::unique_ptr<SerialBackend> record_serial_backend(std::unique_ptr<SerialBackend> inner,
                                                     std::unique_ptr<SerialRecord> record) {
    return std::make_unique<RecordingBackend>(std::move(inner), std::move(record));
}

std::unique_ptr<SerialRecord> open_serial_record(const std::string& path, std::function<Picoseconds()> now,
                                                 uint32_t start_unix, std::string& error) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        error = path + ": " + strerror(errno);
        return nullptr;
    }
    auto record = std::make_unique<SerialRecord>(f, path, std::move(now), start_unix);
    // A file that takes nothing (a full disk) is said before the run, not after it.
    if (!record->error().empty()) {
        error = record->error();
        // The record owns the file by now, and its destructor closes it on this return.
        return nullptr;
    }
    return record;
}

} // namespace ruze
