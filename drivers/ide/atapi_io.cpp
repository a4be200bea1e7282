// Shared by the ATAPI subdrivers: byte-exact moves (the data port moves 16-bit words, so an
// odd count must not spill one byte past the caller's buffer), reading off or padding what
// the drive still wants so that its data phase completes, and the request settings.
#include <tavek/ide.h>
#include <tavek/string.h>
#include <tavek/blkdev.h>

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

void atapi_add_request_settings(ide_drive* drive) {
    hwif* h = drive->hwif;
    int major = h->major;
    int first = (drive == &h->drives[0] ? 0 : 1) << PARTN_BITS;
    ide_add_setting(drive, "breada_readahead", SETTING_RW, int(0x20001263), int(0x20001262),
                    TYPE_INT, 0, 255, 1, 2, &read_ahead[major], nullptr);
    if (max_readahead[major])
        ide_add_setting(drive, "file_readahead", SETTING_RW, int(0x20001265), int(0x20001264),
                        TYPE_INTA, 0, 2147483647, 1, 1024, &max_readahead[major][first], nullptr);
    if (max_sectors[major])
        ide_add_setting(drive, "max_kb_per_request", SETTING_RW, int(0x20001267),
                        int(0x20001266), TYPE_INTA, 1, 255, 1, 2, &max_sectors[major][first],
                        nullptr);
}

void ide_id_string(const u16* id, int word, int chars, char* out) {
    memcpy(out, &id[word], size_t(chars));
    out[chars] = 0;
    for (int i = chars - 1; i >= 0 && (out[i] == ' ' || out[i] == 0); --i) out[i] = 0;
}

}  // extern "C"
