// The in-kernel test runner. "ktest=NAME,NAME" or "ktest=all" on the command line picks the
// suites ("all" leaves out those that need a boot of their own); each failing case gets one
// line, the tally the last, then the machine powers off.
#include <tavek/ktest.h>
#include <tavek/init.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <asm/machdep.h>
#include <asm/system.h>
#include <asm/setup.h>

extern "C" const ktest_case __ktest_start[], __ktest_end[];
extern "C" const char* const __ktest_own_boot_start[];
extern "C" const char* const __ktest_own_boot_end[];

namespace {

// The first failing check of the running case; later ones only add to the count.
struct first_failure {
    char text[256];
};
constinit first_failure failure = {};

const char* file_tail(const char* path) {
    const char* tail = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') tail = p + 1;
    return tail;
}

// The value of the "ktest=" word of the command line, up to its blank.
const char* selection(unsigned* len) {
    for (const char* p = command_line_copy; *p; ++p) {
        if ((p == command_line_copy || p[-1] == ' ') && !strncmp(p, "ktest=", 6)) {
            p += 6;
            unsigned n = 0;
            while (p[n] && p[n] != ' ') ++n;
            *len = n;
            return p;
        }
    }
    return nullptr;
}

bool needs_own_boot(const char* suite) {
    for (const char* const* p = __ktest_own_boot_start; p < __ktest_own_boot_end; ++p)
        if (!strcmp(*p, suite)) return true;
    return false;
}

bool selected(const char* list, unsigned len, const char* suite) {
    unsigned suite_len = strlen(suite);
    for (unsigned i = 0; i < len;) {
        unsigned j = i;
        while (j < len && list[j] != ',') ++j;
        unsigned n = j - i;
        if ((n == 3 && !strncmp(list + i, "all", 3) && !needs_own_boot(suite)) ||
            (n == suite_len && !strncmp(list + i, suite, n)))
            return true;
        i = j + 1;
    }
    return false;
}

void note_failure(ktest_context* t, const char* fmt, ...) __printf(2, 3);
void note_failure(ktest_context* t, const char* fmt, ...) {
    if (t->failures++) return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(failure.text, sizeof failure.text, fmt, args);
    va_end(args);
}

// Nothing may run after the report: a task or interrupt that did would muddle the log.
void power_off() {
    __cli();
    if (ppc_md.power_off) {
        ppc_md.power_off();
        printk(KERN_ERR "ktest: the power-off hook returned; halting\n");
    } else {
        printk(KERN_ERR "ktest: no power-off hook; halting\n");
    }
    // An empty endless loop may be dropped by the compiler; this one must stay.
    for (;;) asm volatile("" ::: "memory");
}

}

asmlinkage void ktest_fail(ktest_context* t, const char* file, int line, const char* what,
                           long long got, long long want) {
    note_failure(t, "%s:%d: %s: got %lld (0x%llx), want %lld (0x%llx)", file_tail(file), line,
                 what, got, got, want, want);
}

namespace {
// Control characters in a compared text would break the one-line report.
struct escaped {
    char text[96];
    explicit escaped(const char* s) {
        unsigned n = 0;
        if (!s) s = "(null)";
        for (; *s && n < sizeof text - 8; ++s) {
            u8 c = u8(*s);
            if (c == '\n') n += snprintf(text + n, 3, "\\n");
            else if (c < 32 || c == 127) n += snprintf(text + n, 5, "\\x%02x", c);
            else text[n++] = char(c);
        }
        if (*s) n += snprintf(text + n, 4, "...");
        text[n] = 0;
    }
};
}

asmlinkage void ktest_fail_str(ktest_context* t, const char* file, int line, const char* what,
                               const char* got, const char* want) {
    note_failure(t, "%s:%d: %s: got \"%s\", want \"%s\"", file_tail(file), line, what,
                 escaped(got).text, escaped(want).text);
}

// Replaces the empty hook of the production image. The report goes out at an urgent level so
// that "quiet" does not hide it.
asmlinkage void ktest_boot_hook() {
    unsigned len = 0;
    const char* list = selection(&len);
    if (!list) return;

    int passed = 0, failed = 0;
    for (const ktest_case* c = __ktest_start; c < __ktest_end; ++c) {
        if (!selected(list, len, c->suite)) continue;
        ktest_context t = {c->suite, c->name, 0};
        c->run(&t);
        if (t.failures) {
            ++failed;
            if (t.failures > 1)
                printk(KERN_ERR "ktest: FAIL %s.%s: %s (and %d more)\n", c->suite, c->name,
                       failure.text, t.failures - 1);
            else
                printk(KERN_ERR "ktest: FAIL %s.%s: %s\n", c->suite, c->name, failure.text);
        } else {
            ++passed;
        }
    }
    if (passed + failed == 0) printk(KERN_ERR "ktest: no case matches \"%.*s\"\n", int(len), list);
    printk(KERN_ERR "ktest: %d passed, %d failed\n", passed, failed);
    power_off();
}
