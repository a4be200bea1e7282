// Guest memory as an anonymous mapping: the host hands out zero pages as the guest first
// touches them, so a large board RAM costs nothing to set up or tear down until used.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ruze {

class GuestRam {
public:
    GuestRam() = default;
    explicit GuestRam(size_t size);   // all zeros; std::bad_alloc when the host has no room
    GuestRam(GuestRam&& other) noexcept;
    GuestRam& operator=(GuestRam&& other) noexcept;
    GuestRam(const GuestRam&) = delete;
    GuestRam& operator=(const GuestRam&) = delete;
    ~GuestRam();

    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }
    size_t size() const { return size_; }
    uint8_t& operator[](size_t n) { return bytes_[n]; }
    const uint8_t& operator[](size_t n) const { return bytes_[n]; }
    uint8_t* begin() { return bytes_; }
    uint8_t* end() { return bytes_ + size_; }

private:
    uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
};

} // namespace ruze
