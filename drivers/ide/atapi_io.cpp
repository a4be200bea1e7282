// Byte-exact moves for the ATAPI subdrivers: the data port moves 16-bit words, so an odd
// count must not spill one byte past the caller's buffer; surplus data is read off or padded
// so that the drive's data phase completes.
#include <tavek/ide.h>
#include <tavek/string.h>

namespace {
constexpr unsigned SCRATCH_WORDS = 32;
}

extern "C" {

void atapi_input_exact(ide_drive* drive, u8* buffer, unsigned bytes) {
    atapi_input_bytes(drive, buffer, bytes & ~1u);
    if (bytes & 1) {
        u8 last[4];
        atapi_input_bytes(drive, last, 2);
        buffer[bytes - 1] = last[0];
    }
}

void atapi_output_exact(ide_drive* drive, const u8* buffer, unsigned bytes) {
    atapi_output_bytes(drive, buffer, bytes & ~1u);
    if (bytes & 1) {
        u8 last[4] = {buffer[bytes - 1], 0};
        atapi_output_bytes(drive, last, 2);
    }
}

void atapi_discard(ide_drive* drive, unsigned bytes) {
    u8 scratch[SCRATCH_WORDS * 2];
    for (unsigned words = (bytes + 1) / 2; words;) {
        unsigned n = words < SCRATCH_WORDS ? words : SCRATCH_WORDS;
        atapi_input_bytes(drive, scratch, n * 2);
        words -= n;
    }
}

void atapi_pad(ide_drive* drive, unsigned bytes) {
    static const u8 zeros[SCRATCH_WORDS * 2] = {};
    for (unsigned words = (bytes + 1) / 2; words;) {
        unsigned n = words < SCRATCH_WORDS ? words : SCRATCH_WORDS;
        atapi_output_bytes(drive, zeros, n * 2);
        words -= n;
    }
}

void ide_id_string(const u16* id, int word, int chars, char* out) {
    memcpy(out, &id[word], size_t(chars));
    out[chars] = 0;
    for (int i = chars - 1; i >= 0 && (out[i] == ' ' || out[i] == 0); --i) out[i] = 0;
}

}  // extern "C"
