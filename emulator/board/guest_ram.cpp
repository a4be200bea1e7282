/*
 * Each object owns one private mapping: the constructor maps it, a move hands it over and leaves
 * the source empty, and the destructor unmaps it.
 */
#include "board/guest_ram.h"
#include <new>
#include <utility>
#include <sys/mman.h>

namespace ruze {

GuestRam::GuestRam(size_t size) {
    // mmap refuses a zero length, so an empty object keeps a null pointer.
    if (!size) return;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    bytes_ = static_cast<uint8_t*>(p);
    size_ = size;
}

GuestRam::GuestRam(GuestRam&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}

GuestRam& GuestRam::operator=(GuestRam&& other) noexcept {
    if (this != &other) {
        if (bytes_) munmap(bytes_, size_);
        bytes_ = std::exchange(other.bytes_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

GuestRam::~GuestRam() {
    if (bytes_) munmap(bytes_, size_);
}

} // namespace ruze
