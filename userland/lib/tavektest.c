/* Counting and reporting for the test library. */
#include <tavektest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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
    return failed ? 1 : 0;
}
