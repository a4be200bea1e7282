/* Blocks written through a disk's device file sit in its page cache as file pages; the buffer
   cache then reads the same blocks (a mount's super block) from those very pages. Taking them
   into the cache must keep each buffer on the one list it is on. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tavektest.h>
#include <unistd.h>

static char block[4096];

static void written_then_mounted(const char* disk, int sync_first) {
    int fd = open(disk, O_RDWR);
    CHECK(disk, fd >= 0);
    if (fd < 0) return;
    memset(block, 0x5a, sizeof block);
    CHECK_INT("the write through the device file", write(fd, block, sizeof block), (long)sizeof block);
    if (sync_first) syscall(SYS_fsync, fd);
    /* No file system there: the mount reads the super block through the cache and refuses. */
    CHECK_INT("the mount refuses", mount(disk, "/mnt", "ext2", 0, 0) < 0 ? errno : 0, EINVAL);
    lseek(fd, 1024, SEEK_SET);
    CHECK_INT("a second write over the cached blocks", write(fd, block, 1024), 1024);
    CHECK_INT("and fsync", syscall(SYS_fsync, fd), 0);
    char back[1024];
    lseek(fd, 1024, SEEK_SET);
    CHECK_INT("what was written reads back", read(fd, back, sizeof back), (long)sizeof back);
    CHECK("the bytes", memcmp(back, block, sizeof back) == 0);
    close(fd);
}

int main(void) {
    mkdir("/mnt", 0755);
    written_then_mounted("/dev/hda", 0);
    written_then_mounted("/dev/hda", 1);
    return tt_done();
}
