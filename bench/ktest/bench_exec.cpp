// Benchmark loads, not checks of behaviour: bench/exec boots each pair of suites and divides
// the difference of the emulator's instruction counts by the difference of the repeats.
#include "tests/exec/ktest/exec_run_fixture.h"
#include <tavek/file_table.h>
#include <tavek/ktest.h>
#include <tavek/stat.h>

namespace {

void repeats(int n) { printk("bench: repeats %d\n", n); }

void open_close(ktest_context* kt, int n) {
    sys_mknod("/bench-file", int(S_IFREG | 0644), 0);
    for (int i = 0; i < n; ++i) {
        long fd = sys_open("/bench-file", O_RDONLY, 0);
        KT_EXPECT(fd >= 0);
        sys_close(unsigned(fd));
    }
    sys_unlink("/bench-file");
    repeats(n);
}

void lookup(ktest_context* kt, int n) {
    sys_mkdir("/b1", 0755);
    sys_mkdir("/b1/b2", 0755);
    sys_mkdir("/b1/b2/b3", 0755);
    sys_mkdir("/b1/b2/b3/b4", 0755);
    sys_mknod("/b1/b2/b3/b4/b5", int(S_IFREG | 0644), 0);
    for (int i = 0; i < n; ++i) {
        path_walk_state walk;
        int error = path_init_walk("/b1/b2/b3/b4/b5", WALK_FOLLOW | WALK_POSITIVE, &walk);
        KT_EXPECT_EQ(error, 0);
        if (!error) path_release(&walk);
    }
    // Left behind, the names would be in the way of later suites of the same boot.
    sys_unlink("/b1/b2/b3/b4/b5");
    sys_rmdir("/b1/b2/b3/b4");
    sys_rmdir("/b1/b2/b3");
    sys_rmdir("/b1/b2");
    sys_rmdir("/b1");
    repeats(n);
}

void stat(ktest_context* kt, int n) {
    sys_mknod("/bench-file", int(S_IFREG | 0644), 0);
    new_stat buffer;
    for (int i = 0; i < n; ++i) KT_EXPECT_EQ(sys_newstat("/bench-file", &buffer), 0);
    sys_unlink("/bench-file");
    repeats(n);
}

void spawn_program(ktest_context* kt, int n) {
    formats_scope f;
    KT_EXPECT(place("/exec-true", &true_image, 0755));
    const char* argv[] = {"/exec-true", nullptr};
    const char* envp[] = {nullptr};
    for (int i = 0; i < n; ++i) KT_EXPECT_EQ(run("/exec-true", argv, envp), 0);
    repeats(n);
}

}  // namespace

KTEST(bench_exec_open_close_base, repeat_20) { open_close(kt, 20); }
KTEST(bench_exec_open_close, repeat_220) { open_close(kt, 220); }
KTEST(bench_exec_lookup_base, repeat_20) { lookup(kt, 20); }
KTEST(bench_exec_lookup, repeat_220) { lookup(kt, 220); }
KTEST(bench_exec_stat_base, repeat_20) { stat(kt, 20); }
KTEST(bench_exec_stat, repeat_220) { stat(kt, 220); }
KTEST(bench_exec_spawn_base, repeat_2) { spawn_program(kt, 2); }
KTEST(bench_exec_spawn, repeat_12) { spawn_program(kt, 12); }
