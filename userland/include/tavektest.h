/* A small test library for guest test programs: named checks, one line per failure with
   file:line and the values, and a final "N passed, N failed" line. */
#ifndef _TAVEKTEST_H
#define _TAVEKTEST_H
#include <_cdefs.h>

__BEGIN_DECLS
int tt_check(const char* name, int ok, const char* file, int line, const char* expr);
int tt_check_int(const char* name, long long got, long long want, const char* file, int line);
int tt_check_str(const char* name, const char* got, const char* want, const char* file, int line);
/* Checks failed so far: a forked child reports its own by exit status. */
int tt_failures(void);
/* Lines for the host, held back and written by tt_report after a pause of a second, so that
   the kernel's own console messages cannot cut into them. */
void tt_say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tt_report(void);
/* Prints the summary; returns the exit status (0 only when nothing failed). */
int tt_done(void);
__END_DECLS

#define CHECK(name, cond) tt_check((name), !!(cond), __FILE__, __LINE__, #cond)
#define CHECK_INT(name, got, want) \
    tt_check_int((name), (long long)(got), (long long)(want), __FILE__, __LINE__)
#define CHECK_STR(name, got, want) tt_check_str((name), (got), (want), __FILE__, __LINE__)

#endif
