// The code buffer: one mapping the blocks are copied into, each behind a header that tells
// how many words it covers, where its body starts and how long it is. A dropped block's space
// is taken again by a later one that fits it; when none fits, the buffer empties whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include "cpu/jit/jit.h"

namespace ruze::jit {

#if defined(__x86_64__)

class Compiler {
public:
    uint8_t* code = nullptr;
    size_t capacity = 0, used = 0;
    bool writable = true;              // RWX mapping; otherwise flipped around each copy
    bool broken = false;               // could not be made executable again: generates nothing
    uint8_t scratch[32 * 1024];        // a block is built here, then copied in whole
    // Space dropped blocks left below `used`, by offset (each 16-byte aligned, none adjacent).
    std::map<size_t, size_t> holes;
    // The body offset every block so far has had. A link from another block checks only that
    // the target slot still holds the block's address before it jumps to its body, so a block
    // may take a dropped one's place only while all blocks have their body at the same offset.
    uint32_t body = 0;
    bool same_body = true;
};

// Each block is preceded by a header of block_header bytes holding its word count and the
// offset of its body, the code after its entry test.
constexpr size_t block_header = 16;

// The offset of block h's body from its first byte.
inline uint32_t block_body(Cpu::Impl::Handler h) {
    uint32_t body;
    std::memcpy(&body, reinterpret_cast<const uint8_t*>(h) - block_header + 4, 4);
    return body;
}

// Where the next block would start, past its header.
inline size_t next_block(const Compiler& c) { return ((c.used + 15) & ~size_t(15)) + block_header; }

// Where a block of `size` bytes may start (past its header) in the space of dropped blocks,
// with `room` the bytes it may take there; 0 when no hole takes it.
size_t find_hole(const Compiler& c, size_t size, size_t& room);

// Copies a block of `size` bytes in at `at` (next_block's or find_hole's answer) with its header; false when
// the buffer cannot be made writable or executable again (then it is broken: see Compiler).
bool install(Compiler& c, size_t at, const uint8_t* code, size_t size, uint32_t words, uint32_t body);

#endif

} // namespace ruze::jit
