/* Filter programs written as C initialisers, one instruction a line:
   "{ 0x28, 0, 0, 0x0000000c },". */
#ifndef _FILTER_TEXT_H
#define _FILTER_TEXT_H
#include <_cdefs.h>
#include <packet.h>

__BEGIN_DECLS
/* Reads the instructions of text (up to its end or a line "end") into out, at most max of
   them; the count, or -1 when a line breaks the form or there are too many. *rest, when given,
   is left after the last line read. */
int filter_text_parse(const char* text, struct filter_insn* out, int max, const char** rest);
__END_DECLS
#endif
