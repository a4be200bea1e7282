/*
 * Packs a decoded AutoConfig ROM into its 16-byte form, and names and answers reads for boards
 * that hold only a few fixed words.
 */
#include "zorro/zorro_board.h"
#include <cstdio>
#include <cstring>

namespace ruze {

void AutoConfigRom::encode(uint8_t out[16]) const {
    // Bytes 3 and 12 to 15 have no field and stay zero; multi-byte fields go high byte first.
    memset(out, 0, 16);
    out[0] = type;
    out[1] = product;
    out[2] = flags;
    out[4] = uint8_t(manufacturer >> 8);
    out[5] = uint8_t(manufacturer);
    for (int i = 0; i < 4; i++) out[6 + i] = uint8_t(serial >> (24 - 8 * i));
    out[10] = uint8_t(diag_vector >> 8);
    out[11] = uint8_t(diag_vector);
}

std::string ZorroIdBoard::name() const {
    char text[48];
    snprintf(text, sizeof text, "Zorro board %04x/%02x", rom().manufacturer, rom().product);
    return text;
}

uint8_t ZorroIdBoard::read_byte(uint32_t offset) {
    for (const Word& w : words_) {
        // The first matching word wins.
        if (offset == w.offset) return uint8_t(w.value >> 8);
        if (offset == w.offset + 1) return uint8_t(w.value);
    }
    return 0xff;
}

} // namespace ruze
