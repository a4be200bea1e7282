/*
 * Models the printer's busy and acknowledge timing with two chained timeline events, and writes
 * printed bytes to a host file.
 */
#include "backend/parallel_printer.h"
#include <cerrno>
#include <cstring>

namespace ruze {

ParallelPrinter::~ParallelPrinter() {
    // The scheduled callbacks use this object, so the one still pending must be cancelled before
    // the object goes away.
    if (event_) timeline_.cancel(event_);
}

void ParallelPrinter::strobe(uint8_t data) {
    if (busy_) {
        lost_++;
        return;
    }
    busy_ = true;
    changed();
    if (on_byte) on_byte(data);
    event_ = timeline_.schedule(timeline_.now() + busy_time, [this] {
        ack_ = true;
        changed();
        if (on_ack) on_ack();
        event_ = timeline_.schedule(timeline_.now() + ack_time, [this] {
            // Zero means nothing is pending, so the destructor does not cancel an event that has
            // already run.
            event_ = 0;
            ack_ = busy_ = false;
            changed();
        });
    });
}

PrinterCapture::~PrinterCapture() {
    if (file_) fclose(file_);
}

bool PrinterCapture::open(const std::string& path, std::string& error) {
    file_ = fopen(path.c_str(), "wb");
    if (!file_) error = path + ": " + strerror(errno);
    return file_ != nullptr;
}

void PrinterCapture::put(uint8_t b) {
    if (!file_) return;
    fputc(b, file_);
    fflush(file_);
}

} // namespace ruze
