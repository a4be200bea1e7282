// One gzip member: its header, the deflate stream and the trailer that checks the output.
#include "core/gzip/inflate_internal.h"

namespace {

enum : u32 {
    GZ_FLAG_MULTI_PART = 0x02,
    GZ_FLAG_EXTRA = 0x04,
    GZ_FLAG_NAME = 0x08,
    GZ_FLAG_COMMENT = 0x10,
    GZ_FLAG_ENCRYPTED = 0x20,
    GZ_FLAG_RESERVED = 0xc0,
};
constexpr u32 GZ_METHOD_DEFLATE = 8;

int member_fail(const char* message) {
    gzip_error(message);
    return -1;
}

// A text that never ends would otherwise be skipped for as long as the filler lasts.
void skip_text() {
    while (gz_input_byte() != 0)
        if (gz_state.input_ended) return;
}

u32 read_le32() {
    u32 v = gz_input_byte();
    v |= gz_input_byte() << 8;
    v |= gz_input_byte() << 16;
    v |= gz_input_byte() << 24;
    return v;
}

}

extern "C" int gz_member_decode() {
    u32 magic0 = gz_input_byte();
    u32 magic1 = gz_input_byte();
    u32 method = gz_input_byte();
    if (magic0 != 0x1f || (magic1 != 0x8b && magic1 != 0x9e))
        return member_fail("bad gzip magic numbers");
    if (method != GZ_METHOD_DEFLATE) return member_fail("internal error, invalid method");

    u32 flags = gz_input_byte();
    if (flags & GZ_FLAG_ENCRYPTED) return member_fail("Input is encrypted\n");
    if (flags & GZ_FLAG_MULTI_PART) return member_fail("Multi part input\n");
    if (flags & GZ_FLAG_RESERVED) return member_fail("Input has invalid flags\n");

    // Modification time, extra flags, operating system.
    for (int i = 0; i < 6; ++i) gz_input_byte();
    if (flags & GZ_FLAG_EXTRA) {
        u32 len = gz_input_byte();
        len |= gz_input_byte() << 8;
        while (len-- && !gz_state.input_ended) gz_input_byte();
    }
    if (flags & GZ_FLAG_NAME) skip_text();
    if (flags & GZ_FLAG_COMMENT) skip_text();

    switch (gz_inflate()) {
    case 0: break;
    case 1: return member_fail("invalid compressed format (err=1)");
    case 2: return member_fail("invalid compressed format (err=2)");
    case 3: return member_fail("out of memory");
    default: return member_fail("invalid compressed format (other)");
    }

    u32 crc = read_le32();
    u32 length = read_le32();
    if (crc != ~gz_state.crc) return member_fail("crc error");
    if (length != gz_state.output_count) return member_fail("length error");
    // A write that did not take the output has been reported already.
    if (gz_state.failed) return -1;
    return 0;
}
