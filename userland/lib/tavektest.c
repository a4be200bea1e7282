/* Counting and reporting for the test library. */
#include <tavektest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Checks add to one of two counters and print a line only when they fail; tt_done turns the
   counters into a summary and an exit status. Separately, tt_say gathers text in a fixed buffer
   that tt_report prints and empties. */
static int passed, failed;

int tt_check(const char* name, int ok, const char* file, int line, const char* expr) {
    if (ok) {
        ++passed;
        return 1;
    }
    ++failed;
    printf("FAIL %s at %s:%d: %s\n", name, file, line, expr);
    return 0;
}

int tt_check_int(const char* name, long long got, long long want, const char* file, int line) {
    if (got == want) {
        ++passed;
        return 1;
    }
    ++failed;
    printf("FAIL %s at %s:%d: got %lld (0x%llx), want %lld (0x%llx)\n", name, file, line, got,
           (unsigned long long)got, want, (unsigned long long)want);
    return 0;
}

int tt_check_str(const char* name, const char* got, const char* want, const char* file, int line) {
    /* strcmp runs only on two real strings; otherwise the pointers are compared, so null equals
       null but not an empty string. */
    int same = got && want ? strcmp(got, want) == 0 : got == want;
    if (same) {
        ++passed;
        return 1;
    }
    ++failed;
    printf("FAIL %s at %s:%d: got \"%s\", want \"%s\"\n", name, file, line, got ? got : "(null)",
           want ? want : "(null)");
    return 0;
}

int tt_failures(void) { return failed; }

int tt_done(void) {
    printf("%d passed, %d failed\n", passed, failed);
    tcdrain(1); /* the summary is out before whatever follows the program's end */
    /* The count itself would not do as an exit status: 256 failures would be cut to 0 and look
       like success. */
    return failed ? 1 : 0;
}

static char report[16384];
static int reported;

void tt_say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int room = (int)sizeof report - reported;
    int n = room > 0 ? vsnprintf(report + reported, room, fmt, ap) : 0;
    va_end(ap);
    /* vsnprintf returns the full length even when it cuts. With 4 bytes of room and a 10-character
       message, 3 characters and the terminator are stored and reported grows by 3, so it never
       passes the last byte. */
    if (n > 0) reported += n < room ? n : room - 1;
}

void tt_report(void) {
    struct timespec pause = {1, 0};
    nanosleep(&pause, 0);
    fputs(report, stdout);
    reported = 0;
    report[0] = 0;
}
