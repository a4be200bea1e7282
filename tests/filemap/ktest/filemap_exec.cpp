// A program stored in ramfs through its ordinary file operations runs: exec maps it and
// every page of it comes in through the page cache's fault road.
#include "tests/exec/ktest/exec_run_fixture.h"
#include "tests/sys/ktest/sys_fixture.h"
#include <tavek/file_table.h>
#include <tavek/ktest.h>
#include <tavek/syscalls.h>

namespace {

// The image written into a new ramfs file; false when any step fails.
bool write_program(const char* path, const program_image& im) {
    sys_unlink(path);
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd < 0) return false;
    long done = sys_write(unsigned(fd), reinterpret_cast<const char*>(im.data), im.size());
    sys_close(unsigned(fd));
    return done == long(im.size());
}

}  // namespace

KTEST(filemap, program_written_into_ramfs_runs) {
    credentials_guard kernel_buffers;
    formats_scope f;
    KT_EXPECT(write_program("/fm-probe", probe_image));
    const char* argv[] = {"/fm-probe", "from", "the cache", nullptr};
    probe_env env("/fm-probe|from|the cache", 0);
    KT_EXPECT_EQ(run("/fm-probe", argv, env.envp), 0);
    sys_unlink("/fm-probe");
}
