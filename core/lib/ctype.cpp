// The character-class table: ISO 8859-1, built at compile time so it needs no start-up code.
#include <tavek/ctype.h>
#include <tavek/export.h>

namespace {
// The order of the tests matters: A to F must come before the full alphabet to gain CT_HEX. Digits
// get CT_DIGIT alone, so a hex-digit test has to accept both bits.
constexpr u8 class_of(int c) {
    if (c < 32 || c == 127) return (c >= 9 && c <= 13) ? CT_CNTRL | CT_SPACE : CT_CNTRL;
    if (c == 32 || c == 160) return CT_SPACE | CT_HARDSPACE;
    if (c >= '0' && c <= '9') return CT_DIGIT;
    if (c >= 'A' && c <= 'F') return CT_UPPER | CT_HEX;
    if (c >= 'a' && c <= 'f') return CT_LOWER | CT_HEX;
    if (c >= 'A' && c <= 'Z') return CT_UPPER;
    if (c >= 'a' && c <= 'z') return CT_LOWER;
    if (c < 127) return CT_PUNCT;
    if (c < 160) return 0;
    if (c < 192) return CT_PUNCT;
    // The multiplication and division signs sit among the accented letters and must be picked out
    // before the letter ranges.
    if (c == 215 || c == 247) return CT_PUNCT;
    if (c < 223) return CT_UPPER;
    return CT_LOWER;
}

}

// Each macro lists consecutive codes, so that entry i of the table is class_of(i).
#define CT4(b) class_of(b), class_of(b + 1), class_of(b + 2), class_of(b + 3)
#define CT16(b) CT4(b), CT4(b + 4), CT4(b + 8), CT4(b + 12)
#define CT64(b) CT16(b), CT16(b + 16), CT16(b + 32), CT16(b + 48)

extern "C" constinit const u8 _ctype[256] = {CT64(0), CT64(64), CT64(128), CT64(192)};
EXPORT_SYMBOL(_ctype);
