// /proc/ppc_htab: the report as read in pieces, the commands with their permission rule,
// and the monitor's block on processors that have one.
#include "tests/fault/ktest/fault_window.h"
#include <asm/cputable.h>
#include <asm/fault.h>
#include <asm/mmu.h>
#include <asm/ppc_htab.h>
#include <asm/processor.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/ktest.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/sysctl.h>

namespace {
struct fake_file {
    alignas(8) char bytes[64] = {};
    file* f() { return reinterpret_cast<file*>(bytes); }
};

long command(const char* text) {
    long long pos = 0;
    return htab_proc_write(nullptr, text, strlen(text), &pos);
}

bool contains(const char* text, const char* part) {
    size_t n = strlen(part);
    for (; *text; text++)
        if (!strncmp(text, part, n)) return true;
    return false;
}

struct counters {
    u32 reloads, preloads, searches, overflows, evicts, nonerror, error;
    static counters now() {
        return {htab_reloads,       htab_preloads, htab_hash_searches, primary_pteg_full,
                htab_evicts,        nonerror_misses, error_misses};
    }
    void restore() const {
        htab_reloads = reloads, htab_preloads = preloads, htab_hash_searches = searches;
        primary_pteg_full = overflows, htab_evicts = evicts;
        nonerror_misses = nonerror, error_misses = error;
    }
};
}  // namespace

KTEST(l2cr, htab_read_in_pieces) {
    static char whole[1024], pieces[1024];
    int n = htab_report(whole, sizeof(whole));
    KT_EXPECT(n > 0);
    long long pos = 0;
    int got = 0;
    for (;;) {
        long k = htab_proc_read(nullptr, pieces + got, 16, &pos);
        if (k <= 0) break;
        KT_EXPECT(k <= 16);
        got += int(k);
        KT_EXPECT_EQ(pos, got);
    }
    pieces[got] = 0;
    KT_EXPECT_EQ(got, n);
    KT_EXPECT_STREQ(pieces, whole);
    pos = -1;
    KT_EXPECT_EQ(htab_proc_read(nullptr, pieces, 16, &pos), 0);

    fault_window w;
    if (w.open_kernel()) {
        pos = 0;
        KT_EXPECT_EQ(htab_proc_read(nullptr, reinterpret_cast<char*>(w.end()) - 4, 16, &pos),
                     -EFAULT);
        KT_EXPECT_EQ(pos, 0);
        w.close();
    }
}

KTEST(l2cr, htab_report_shape) {
    static char text[1024];
    htab_report(text, sizeof(text));
    KT_EXPECT_EQ(contains(text, "604 Performance Monitoring\nMMCR0\t\t: "),
                 cpu_has_feature(feature_604_monitor));
    if (hash_table_size == 0) {
        KT_EXPECT(contains(text, "No Hash Table used\nNon-error misses: "));
    } else {
        char line[64];
        snprintf(line, sizeof(line), "PTE Hash Table Information\nSize\t\t: %luKb\n",
                 (unsigned long)hash_table_size >> 10);
        KT_EXPECT(contains(text, line));
        KT_EXPECT(contains(text, "\nZombies\t\t: "));
    }
    KT_EXPECT(contains(text, "\nError misses\t: "));
}

KTEST(l2cr, htab_commands) {
    counters saved = counters::now();
    htab_reloads = 11, htab_preloads = 12, htab_hash_searches = 13, primary_pteg_full = 14;
    htab_evicts = 15, nonerror_misses = 16, error_misses = 17;
    KT_EXPECT_EQ(command("size 4096"), -EBUSY);
    KT_EXPECT_EQ(htab_reloads, 11);
    KT_EXPECT_EQ(command("reset\n"), 6);
    counters after = counters::now();
    KT_EXPECT_EQ(after.reloads, 0);
    KT_EXPECT_EQ(after.evicts, 0);
    KT_EXPECT_EQ(after.nonerror, 0);
    KT_EXPECT_EQ(after.error, 0);
    KT_EXPECT_EQ(after.preloads, 12);
    KT_EXPECT_EQ(after.searches, 13);
    KT_EXPECT_EQ(after.overflows, 14);
    KT_EXPECT_EQ(command("nonsense"), 8);

    uid_t uid = current->uid;
    current->uid = 1;
    htab_reloads = 21;
    KT_EXPECT_EQ(command("size 4096"), -EACCES);
    KT_EXPECT_EQ(command("reset"), -EACCES);
    KT_EXPECT_EQ(htab_reloads, 21);
    current->uid = uid;
    saved.restore();

    fake_file ff;
    KT_EXPECT_EQ(htab_proc_seek(ff.f(), 40, 0), 40);
    KT_EXPECT_EQ(htab_proc_seek(ff.f(), -8, 1), 32);
    KT_EXPECT_EQ(htab_proc_seek(ff.f(), 0, 2), -EINVAL);
    KT_EXPECT_EQ(sysctl_file_position(ff.f()), 32);
}

KTEST(l2cr, htab_monitor_commands) {
    if (!cpu_has_feature(feature_604_monitor)) return;
    u32 saved = mfspr(SPRN_MMCR0);
    static char text[1024];
    const struct {
        const char* command;
        u32 mmcr0;
        const char* shown;
    } steps[] = {
        {"off", 0, "MMCR0\t\t: 00000000  \nPMC1\t\t: 00000000 (none)\nPMC2\t\t: 00000000 (none)\n"},
        {"user", 0x20000000, "MMCR0\t\t: 20000000 (user mode counted) \n"},
        {"kernel", 0x40000000, "MMCR0\t\t: 40000000 (kernel mode counted) \n"},
        {"dtlb", 0x40000300, "(dtlb miss)\n"},
        {"ic miss", 0x40000280, "(ic miss)\n"},
        {"load miss time", 0x40000285, "(load miss time)\n"},
        {"dc miss", 0x40000286, "(dc miss)\n"},
        {"itlb", 0x40000287, "(itlb miss)\n"},
    };
    for (const auto& s : steps) {
        KT_EXPECT_EQ(command(s.command), long(strlen(s.command)));
        KT_EXPECT_EQ(mfspr(SPRN_MMCR0), s.mmcr0);
        htab_report(text, sizeof(text));
        KT_EXPECT(contains(text, s.shown));
    }
    asm volatile("mtspr 952, %0" ::"r"(saved));
}
