/* Shared file maps on the ext2 volume of /dev/hda1, written and then torn down without msync:
   one unmapped, one left to the exit of its process. The host reads both files from the image
   after the unmount. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

#define SIZE (3 * 4096)

static void fill(unsigned char* p, unsigned seed) {
    for (unsigned i = 0; i < SIZE; i++) p[i] = (unsigned char)(i * 13 + seed + (i >> 9));
}

/* 0 when the map was made and written. */
static int map_and_write(const char* path, unsigned seed, int unmap) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, SIZE)) return -1;
    unsigned char* p = mmap(0, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return -1;
    fill(p, seed);
    return unmap ? munmap(p, SIZE) : 0;
}

int main(void) {
    CHECK_INT("mount /dev/hda1", mount("/dev/hda1", "/mnt", "ext2", 0, 0), 0);
    CHECK_INT("a map written and unmapped", map_and_write("/mnt/unmapped", 1, 1), 0);
    pid_t child = fork();
    if (child == 0) _exit(map_and_write("/mnt/exited", 2, 0) ? 1 : 0);
    int status = -1;
    CHECK("the child's map written, then its process exits",
          child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_INT("umount", umount2("/mnt", 0), 0);
    return tt_done();
}
