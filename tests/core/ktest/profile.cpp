// Kernel profiling as "profile=2" sets it up: one counter per 4 bytes of kernel text, and the
// ticks that interrupt the kernel land in the counter of the code they interrupted.
#include <tavek/init.h>
#include <tavek/timer.h>
#include <tavek/ktest.h>
#include <asm/sections.h>

// Needs "profile=2".
KTEST_OWN_BOOT(profile);


namespace {

[[gnu::noinline]] void spin_ticks(unsigned long ticks) {
    unsigned long start = jiffies;
    while (jiffies - start < ticks) {
        __asm__ volatile("" ::: "memory");
    }
}

unsigned long counts_between(unsigned long from, unsigned long to) {
    unsigned long sum = 0;
    for (unsigned long i = from; i <= to && i < profile_len; i++) sum += profile_counts[i];
    return sum;
}

}  // namespace

KTEST(profile, buffer_has_a_counter_per_4_bytes_of_text) {
    KT_EXPECT_EQ(profile_shift, 2);
    KT_EXPECT_EQ(profile_len, (unsigned long)(_etext - _stext) >> 2);
    KT_EXPECT(profile_counts != nullptr);
}

KTEST(profile, ticks_count_where_the_kernel_was) {
    if (!profile_counts) {
        KT_EXPECT(profile_counts != nullptr);
        return;
    }
    unsigned long entry = ((unsigned long)&spin_ticks - 0xc0000000) >> profile_shift;
    unsigned long before = counts_between(entry, entry + 16);
    unsigned long total_before = counts_between(0, profile_len - 1);
    spin_ticks(10);
    KT_EXPECT(counts_between(entry, entry + 16) - before >= 8);
    KT_EXPECT(counts_between(0, profile_len - 1) - total_before >= 9);
}
