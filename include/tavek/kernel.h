// The kernel's everyday declarations: messages, consistency stops and the text library.
#pragma once
#include <tavek/compiler.h>
#include <tavek/stdarg.h>
#include <tavek/types.h>

// Message priorities: a "<n>" tag at the start of a line; 0 is the most urgent.
#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

#define __printf(f, a) __attribute__((format(printf, f, a)))
#define __scanf(f, a) __attribute__((format(scanf, f, a)))

extern "C" {
int printk(const char* fmt, ...) __printf(1, 2);
void console_print(const char* text);
__noreturn void panic(const char* fmt, ...) __printf(1, 2);
__noreturn void __out_of_line_bug(int line);
// The taint letters of crash reports, empty while no module marked the kernel.
const char* tainted_text();
// A backtrace of the caller, where the processor port gives one.
void dump_stack();

// Flags the formatter hands to the number writer.
enum : int {
    FMT_ZERO_PAD = 1,
    FMT_SIGNED = 2,
    FMT_PLUS = 4,
    FMT_SPACE = 8,
    FMT_LEFT = 16,
    FMT_ALTERNATE = 32,
    FMT_UPPER = 64,
};

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
int vsprintf(char* buf, const char* fmt, va_list args);
int sprintf(char* buf, const char* fmt, ...) __printf(2, 3);
int vsscanf(const char* buf, const char* fmt, va_list args);
int sscanf(const char* buf, const char* fmt, ...) __scanf(2, 3);

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
long long simple_strtoll(const char* cp, char** endp, unsigned int base);

int get_option(char** str, int* pint);
char* get_options(char* str, int nints, int* ints);
unsigned long long memparse(char* ptr, char** retptr);

// Busy-wait loop turns per tick, measured at boot.
extern unsigned long loops_per_jiffy;
extern int panic_reboot_delay;
}

// A failed internal check: report where, then execute the all-zero word, which the
// program-check handler turns into an oops.
#define BUG()                                                                                \
    do {                                                                                     \
        printk("kernel BUG at %s:%d!\n", __kernel_file_stem(__FILE__), __LINE__);            \
        __asm__ __volatile__(".long 0");                                                     \
        __builtin_unreachable();                                                             \
    } while (0)
#define BUG_ON(cond)                                                                         \
    do {                                                                                     \
        if (unlikely(cond)) BUG();                                                           \
    } while (0)

// The source name without its folders and extension, as the BUG report shows it.
struct __kernel_stem {
    char text[32];
};
consteval __kernel_stem __kernel_file_stem_of(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    __kernel_stem s{};
    int n = 0;
    for (const char* p = base; *p && *p != '.' && n < 31; ++p) s.text[n++] = *p;
    return s;
}
#define __kernel_file_stem(path)                                                             \
    ([]() -> const char* {                                                                   \
        static constexpr __kernel_stem stem = __kernel_file_stem_of(path);                   \
        return stem.text;                                                                    \
    }())

template <typename T> constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max(T a, T b) { return a > b ? a : b; }
#define min_t(type, a, b) min<type>((type)(a), (type)(b))
#define max_t(type, a, b) max<type>((type)(a), (type)(b))
