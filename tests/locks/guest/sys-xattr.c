/* Extended-attribute and quota calls on file systems that keep no attributes: the name and
   value checks come first, then "not supported"; bad user pointers give EFAULT. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <tavektest.h>
#include <unistd.h>

/* Runs the attribute calls, by path, by link path and by descriptor, against one file and compares
   each result with a single expected number. The same sequence runs on a ramfs file and on an ext2
   file, so both must refuse alike. When a call has more than one thing wrong, the error that wins
   shows the order of the checks. The quota call is tested apart, since it names no file. */
#define BAD ((void*)0xc0000000)

/* Folds the C library's -1 and errno into one negative number, so a wrong error code and an
   unexpected success both show in one comparison. */
static int result(long r) { return r < 0 ? -errno : (int)r; }

static char line[96];
static const char* where;
/* The label is formatted before the call runs, so nothing comes between the call and the reading
   of errno. */
#define EXPECT_RESULT(call_name, call, want)                                    \
    do {                                                                        \
        snprintf(line, sizeof line, "%s: %s", where, call_name);                \
        CHECK_INT(line, result(call), want);                                    \
    } while (0)

static char long_name[300];
static char big_value[65536];

static void on_file(const char* path, const char* what) {
    where = what;
    int fd = open(path, O_RDONLY);
    char value[16] = "v";
    char buffer[64];
    EXPECT_RESULT("setxattr", setxattr(path, "user.a", value, 1, 0), -EOPNOTSUPP);
    EXPECT_RESULT("lsetxattr", lsetxattr(path, "user.a", value, 1, XATTR_CREATE), -EOPNOTSUPP);
    EXPECT_RESULT("fsetxattr", fsetxattr(fd, "user.a", value, 1, XATTR_REPLACE), -EOPNOTSUPP);
    EXPECT_RESULT("getxattr", getxattr(path, "user.a", buffer, sizeof buffer), -EOPNOTSUPP);
    EXPECT_RESULT("lgetxattr size 0", lgetxattr(path, "user.a", 0, 0), -EOPNOTSUPP);
    EXPECT_RESULT("fgetxattr", fgetxattr(fd, "user.a", buffer, sizeof buffer), -EOPNOTSUPP);
    EXPECT_RESULT("listxattr", listxattr(path, buffer, sizeof buffer), -EOPNOTSUPP);
    EXPECT_RESULT("llistxattr", llistxattr(path, 0, 0), -EOPNOTSUPP);
    EXPECT_RESULT("flistxattr", flistxattr(fd, buffer, sizeof buffer), -EOPNOTSUPP);
    EXPECT_RESULT("removexattr", removexattr(path, "user.a"), -EOPNOTSUPP);
    EXPECT_RESULT("lremovexattr", lremovexattr(path, "user.a"), -EOPNOTSUPP);
    EXPECT_RESULT("fremovexattr", fremovexattr(fd, "user.a"), -EOPNOTSUPP);
    /* The name pointer is bad as well: EINVAL, not EFAULT, shows that the flags are checked before
       the name is fetched. */
    EXPECT_RESULT("set flags 4", setxattr(path, BAD, value, 1, 4), -EINVAL);
    EXPECT_RESULT("empty name", setxattr(path, "", value, 1, 0), -ERANGE);
    EXPECT_RESULT("name without its end", getxattr(path, long_name + 43, buffer, 4), -ERANGE);
    EXPECT_RESULT("name of 255 bytes", removexattr(path, long_name + 44), -EOPNOTSUPP);
    /* value has only 16 bytes, so E2BIG has to come from the size alone. */
    EXPECT_RESULT("value of 65537 bytes", setxattr(path, "user.a", value, 65537, 0), -E2BIG);
    EXPECT_RESULT("buffer of 65537 bytes", getxattr(path, "user.a", buffer, 65537), -E2BIG);
    EXPECT_RESULT("list of 65537 bytes", listxattr(path, buffer, 65537), -E2BIG);
    /* The largest size let through: it passes the size check and meets the "not supported" answer,
       so the source must really have 65536 readable bytes. */
    EXPECT_RESULT("value of 65536 bytes", setxattr(path, "user.a", big_value, 65536, 0), -EOPNOTSUPP);
    EXPECT_RESULT("bad name", getxattr(path, BAD, buffer, 4), -EFAULT);
    EXPECT_RESULT("bad name on remove", fremovexattr(fd, BAD), -EFAULT);
    EXPECT_RESULT("bad value", fsetxattr(fd, "user.a", BAD, 8, 0), -EFAULT);
    EXPECT_RESULT("bad path", setxattr(BAD, "user.a", value, 1, 0), -EFAULT);
    EXPECT_RESULT("missing file", getxattr("/tmp/no-such-file", "user.a", buffer, 4), -ENOENT);
    EXPECT_RESULT("closed descriptor", fgetxattr(99, "user.a", buffer, 4), -EBADF);
    EXPECT_RESULT("closed descriptor on list", flistxattr(99, buffer, 4), -EBADF);
    close(fd);
}

int main(void) {
    /* The name at +44 has 255 bytes and its end; the one at +43 fills 256 without one. */
    memset(long_name, 'n', sizeof long_name);
    long_name[300 - 1] = 0;
    int fd = open("/tmp/attrs", O_RDWR | O_CREAT, 0644);
    close(fd);
    on_file("/tmp/attrs", "ramfs");
    on_file("/bin/sh", "ext2");
    CHECK_INT("quotactl", result(syscall(SYS_quotactl, 0, 0, 0, 0)), -ENOSYS);
    /* ENOSYS in place of EFAULT shows that the bad pointers are not followed. */
    CHECK_INT("quotactl whatever it is asked", result(syscall(SYS_quotactl, 0x800002, BAD, 1, BAD)), -ENOSYS);
    unlink("/tmp/attrs");
    return tt_done();
}
