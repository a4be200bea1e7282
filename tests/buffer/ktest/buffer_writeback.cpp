// The write-back parameters through sys_bdflush, and the sync calls' refusals.
#include <tavek/ktest.h>
#include <tavek/writeback.h>
#include <tavek/errno.h>

KTEST(buffer_writeback, bdflush_parameters) {
    int value = -1;
    KT_EXPECT_EQ(sys_bdflush(2, long(&value)), 0);  // even: read parameter 0
    KT_EXPECT_EQ(value, 30);
    KT_EXPECT_EQ(sys_bdflush(3, 101), -EINVAL);      // odd: set parameter 0, above 100
    KT_EXPECT_EQ(bdflush_params[BDF_DIRTY_PERCENT], 30);
    KT_EXPECT_EQ(sys_bdflush(13, 99), -EINVAL);      // buffer_age below 100
    KT_EXPECT_EQ(sys_bdflush(13, 100), 0);
    KT_EXPECT_EQ(sys_bdflush(12, long(&value)), 0);
    KT_EXPECT_EQ(value, 100);
    KT_EXPECT_EQ(sys_bdflush(13, 3000), 0);
    KT_EXPECT_EQ(sys_bdflush(19, 1), -EINVAL);       // parameter 8 admits only 0
    KT_EXPECT_EQ(sys_bdflush(19, 0), 0);
    KT_EXPECT_EQ(sys_bdflush(0, 0), 0);
    KT_EXPECT_EQ(sys_bdflush(-4, 0), 0);
    KT_EXPECT_EQ(sys_bdflush(20, 0), -EINVAL);
    KT_EXPECT_EQ(sys_bdflush(2, 0x10), -EFAULT);
}

KTEST(buffer_writeback, sync_calls_refuse_bad_descriptors) {
    KT_EXPECT_EQ(sys_fsync(999), -EBADF);
    KT_EXPECT_EQ(sys_fdatasync(999), -EBADF);
    KT_EXPECT_EQ(sys_sync(), 0);
}
