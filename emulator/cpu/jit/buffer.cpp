// The code buffer's mapping, and the block headers in it.
#include "cpu/jit/buffer.h"
#include <sys/mman.h>

namespace ruze::jit {

using Handler = Cpu::Impl::Handler;

#if defined(__x86_64__)

void CompilerDeleter::operator()(Compiler* c) const {
    if (c && c->code) munmap(c->code, c->capacity);
    delete c;
}

bool host_supported() { return true; }

CompilerPtr create(size_t bytes) {
    bytes = (bytes + 0xfff) & ~size_t(0xfff);
    if (bytes < 0x10000) bytes = 0x10000;
    CompilerPtr c(new Compiler);
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        // The host refuses pages both writable and executable: write, then execute.
        m = mmap(nullptr, bytes, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        c->writable = false;
    }
    c->code = static_cast<uint8_t*>(m);
    c->capacity = bytes;
    return c;
}

void clear(Compiler& c) {
    c.used = 0;
    c.holes.clear();
}

void release(Compiler& c, Handler h) {
    auto p = reinterpret_cast<const uint8_t*>(h);
    uint32_t size;
    std::memcpy(&size, p - block_header + 8, 4);
    size_t start = size_t(p - c.code) - block_header, end = (size_t(p - c.code) + size + 15) & ~size_t(15);
    // Joined with the holes on either side; space at the buffer's end goes back to it.
    auto next = c.holes.lower_bound(start);
    if (next != c.holes.end() && next->first == end) {
        end += next->second;
        next = c.holes.erase(next);
    }
    if (next != c.holes.begin()) {
        auto before = std::prev(next);
        if (before->first + before->second == start) {
            start = before->first;
            c.holes.erase(before);
        }
    }
    if (end >= ((c.used + 15) & ~size_t(15))) c.used = start;
    else c.holes[start] = end - start;
}

size_t find_hole(const Compiler& c, size_t size, size_t& room) {
    if (!c.same_body) return 0;
    for (const auto& [start, length] : c.holes)
        if (block_header + size <= length) {
            room = length - block_header;
            return start + block_header;
        }
    return 0;
}

bool owns(const Compiler& c, Handler h) {
    auto p = reinterpret_cast<const uint8_t*>(h);
    return p >= c.code && p < c.code + c.capacity;
}

unsigned block_words(const Compiler&, Handler h) {
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<const uint8_t*>(h) - block_header, 4);
    return n;
}

bool install(Compiler& c, size_t at, const uint8_t* code, size_t size, uint32_t words, uint32_t body) {
    if (!c.writable && mprotect(c.code, c.capacity, PROT_READ | PROT_WRITE) != 0) return false;
    std::memcpy(c.code + at - block_header, &words, 4);
    std::memcpy(c.code + at - block_header + 4, &body, 4);
    const uint32_t length = uint32_t(size);
    std::memcpy(c.code + at - block_header + 8, &length, 4);
    std::memcpy(c.code + at, code, size);
    if (!c.writable && mprotect(c.code, c.capacity, PROT_READ | PROT_EXEC) != 0) {
        // The blocks there cannot run now: have them all dropped, as for a full buffer, and
        // generate nothing more (the interpreter runs everything from here on).
        c.broken = true;
        return false;
    }
    // Taken from a hole, or at the end.
    const size_t start = at - block_header, end = (at + size + 15) & ~size_t(15);
    if (auto hole = c.holes.find(start); hole != c.holes.end()) {
        if (hole->second > end - start) c.holes[end] = hole->second - (end - start);
        c.holes.erase(hole);
    } else {
        c.used = at + size;
    }
    if (!c.body) c.body = body;
    else if (body != c.body) {
        c.same_body = false;
        c.holes.clear();
    }
    return true;
}

#else   // no generated code on this host

class Compiler {};
void CompilerDeleter::operator()(Compiler* c) const { delete c; }
bool host_supported() { return false; }
CompilerPtr create(size_t) { return nullptr; }
void clear(Compiler&) {}
void release(Compiler&, Handler) {}
bool owns(const Compiler&, Handler) { return false; }
unsigned block_words(const Compiler&, Handler) { return 0; }

#endif

} // namespace ruze::jit
