/* Filter programs from their text as C initialisers. */
#include <filter_text.h>
#include <stdlib.h>
#include <string.h>

/* Stops at a newline, which marks the end of a line for the parser. */
static const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    return p;
}

/* One number and the comma or brace after it. */
static const char* field(const char* p, unsigned long* value, char after) {
    char* end;
    /* Returns the position after the delimiter, or null when there are no digits or another
       character follows. Base 0 accepts decimal, 0x hexadecimal and leading-0 octal. */
    p = skip_blanks(p);
    *value = strtoul(p, &end, 0);
    if (end == p) return 0;
    p = skip_blanks(end);
    return *p == after ? p + 1 : 0;
}

/* Returns the number of instructions stored, or -1 for a malformed line, a value out of range or
   more than max instructions. On -1, out may already hold earlier instructions and rest is not
   set. */
int filter_text_parse(const char* text, struct filter_insn* out, int max, const char** rest) {
    int n = 0;
    const char* p = text;
    while (*p) {
        const char* line_end = strchr(p, '\n');
        const char* next = line_end ? line_end + 1 : p + strlen(p);
        const char* q = skip_blanks(p);
        if (!strncmp(q, "end", 3) && (q[3] == '\n' || q[3] == 0 || q[3] == '\r')) {
            p = next;
            break;
        }
        if (*q == '{') {
            unsigned long code, jt, jf, k;
            q = field(q + 1, &code, ',');
            if (q) q = field(q, &jt, ',');
            if (q) q = field(q, &jf, ',');
            if (q) q = field(q, &k, '}');
            /* Checked before the narrowing casts below, which would otherwise drop high bits
               silently. */
            if (!q || code > 0xffff || jt > 0xff || jf > 0xff || n >= max) return -1;
            out[n].code = (uint16_t)code;
            out[n].jt = (uint8_t)jt;
            out[n].jf = (uint8_t)jf;
            out[n].k = (uint32_t)k;
            ++n;
        } else if (*q != '\n' && *q != 0) {
            return -1;
        }
        /* Text after the closing brace is ignored, such as the comma between initialisers. */
        p = next;
    }
    /* Just past the "end" line, so a caller can go on parsing there. */
    if (rest) *rest = p;
    return n;
}
