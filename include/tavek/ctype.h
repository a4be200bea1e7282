// Character classes of ISO 8859-1, one byte of class bits per code.
#pragma once
#include <tavek/compiler.h>
#include <tavek/types.h>

enum : u8 {
    CT_UPPER = 0x01,
    CT_LOWER = 0x02,
    CT_DIGIT = 0x04,
    CT_CNTRL = 0x08,
    CT_PUNCT = 0x10,
    CT_SPACE = 0x20,
    CT_HEX = 0x40,
    CT_HARDSPACE = 0x80,
};

extern "C" const u8 _ctype[256];

inline u8 ctype_of(int c) { return _ctype[(u8)c]; }
inline bool isalnum(int c) { return ctype_of(c) & (CT_UPPER | CT_LOWER | CT_DIGIT); }
inline bool isalpha(int c) { return ctype_of(c) & (CT_UPPER | CT_LOWER); }
inline bool iscntrl(int c) { return ctype_of(c) & CT_CNTRL; }
inline bool isdigit(int c) { return ctype_of(c) & CT_DIGIT; }
inline bool isgraph(int c) { return ctype_of(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT); }
inline bool islower(int c) { return ctype_of(c) & CT_LOWER; }
inline bool isprint(int c) {
    return ctype_of(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT | CT_HARDSPACE);
}
inline bool ispunct(int c) { return ctype_of(c) & CT_PUNCT; }
inline bool isspace(int c) { return ctype_of(c) & CT_SPACE; }
inline bool isupper(int c) { return ctype_of(c) & CT_UPPER; }
inline bool isxdigit(int c) { return ctype_of(c) & (CT_DIGIT | CT_HEX); }
inline int tolower(int c) { return isupper(c) ? (u8)c + 32 : c; }
inline int toupper(int c) { return islower(c) ? (u8)c - 32 : c; }
