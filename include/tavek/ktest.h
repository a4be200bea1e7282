// In-kernel tests for routines that have no system-call surface. Cases are records in the
// .ktest section, which only the test image links; "ktest=NAME,NAME" or "ktest=all" runs them.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct ktest_context {
    const char* suite;
    const char* name;
    int failures;
};

struct ktest_case {
    const char* suite;
    const char* name;
    void (*run)(ktest_context*);
};

asmlinkage void ktest_fail(ktest_context* t, const char* file, int line, const char* what,
                           long long got, long long want);
asmlinkage void ktest_fail_str(ktest_context* t, const char* file, int line, const char* what,
                               const char* got, const char* want);

#define KTEST_CONCAT2(a, b) a##b
#define KTEST_CONCAT(a, b) KTEST_CONCAT2(a, b)

#define KTEST(suite, name)                                                                   \
    static void ktest_##suite##_##name(ktest_context*);                                      \
    [[gnu::used, gnu::section(".ktest")]] static const ktest_case                            \
        KTEST_CONCAT(ktest_rec_##suite##_##name, __LINE__) = {#suite, #name,                 \
                                                               ktest_##suite##_##name};      \
    static void ktest_##suite##_##name([[maybe_unused]] ktest_context* kt)

// A suite that needs a boot of its own (a machine, a command-line word, an image, or the
// one-time initialisation list) and so is left out of "ktest=all"; naming it still runs it.
#define KTEST_OWN_BOOT(suite)                                                                \
    [[gnu::used, gnu::section(".ktest.own_boot")]] static const char* const                  \
        KTEST_CONCAT(ktest_own_boot_##suite##_, __LINE__) = #suite

#define KT_EXPECT_EQ(got, want)                                                              \
    do {                                                                                     \
        long long g_ = (long long)(got), w_ = (long long)(want);                             \
        if (g_ != w_) ktest_fail(kt, __FILE__, __LINE__, #got " == " #want, g_, w_);         \
    } while (0)
#define KT_EXPECT(cond)                                                                      \
    do {                                                                                     \
        if (!(cond)) ktest_fail(kt, __FILE__, __LINE__, #cond, 0, 1);                        \
    } while (0)
#define KT_EXPECT_STREQ(got, want)                                                           \
    do {                                                                                     \
        const char *g_ = (got), *w_ = (want);                                                \
        if (!ktest_streq(g_, w_)) ktest_fail_str(kt, __FILE__, __LINE__, #got, g_, w_);      \
    } while (0)

inline bool ktest_streq(const char* a, const char* b) {
    if (!a || !b) return a == b;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
