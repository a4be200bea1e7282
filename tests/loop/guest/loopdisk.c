/* Loop devices over files of the ext2 volume on /dev/hda1: an ext2 image file mounted
   through /dev/loop0 and written to (the host checks both volumes with e2fsck afterwards),
   one thread "loop%d" per attached device, the XOR transfer both ways, offsets, the status
   records and their refusals, read-only attachment, detach refused while the device is open
   elsewhere, and the bound on devices stacked one on another. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/loop.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <procfile.h>
#include <tavektest.h>
#include <unistd.h>

#define BLKGETSIZE 0x20001260

static char text[512];

static void pattern(unsigned char* p, int n, int salt) {
    for (int i = 0; i < n; i++) p[i] = (unsigned char)(i * 7 + salt * 13 + (i >> 9));
}

/* The name of a running task: pids are small on this freshly booted machine. */
static int thread_named(const char* name) {
    char want[32], path[32];
    snprintf(want, sizeof want, "(%s)", name);
    for (int pid = 2; pid < 200; pid++) {
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        if (proc_read_file(path, text, sizeof text) > 0 && strstr(text, want)) return 1;
    }
    return 0;
}

static long loop_sectors(int fd) {
    unsigned long size = 0;
    return ioctl(fd, BLKGETSIZE, &size) ? -1 : (long)size;
}

static int attach(const char* loop, const char* backing, int backing_flags) {
    int fd = open(loop, O_RDWR), b = open(backing, backing_flags);
    int rc = fd >= 0 && b >= 0 ? ioctl(fd, LOOP_ATTACH, b) : -1;
    if (b >= 0) close(b);
    if (rc) {
        printf("attach %s to %s: %s\n", loop, backing, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

/* An ext2 volume in an image file, mounted through loop0 and written to. */
static void image_on_loop(int l0) {
    CHECK_INT("2 MB of image", loop_sectors(l0), 4096);
    CHECK_INT("mount /dev/loop0", mount("/dev/loop0", "/tmp", "ext2", 0, 0), 0);
    int f = open("/tmp/inner-hello", O_RDONLY);
    char hello[32] = {0};
    CHECK("the host's file in the image", f >= 0 && read(f, hello, sizeof hello) == 12 &&
                                              strcmp(hello, "inner-hello\n") == 0);
    close(f);
    static unsigned char big[100 * 1024];
    pattern(big, sizeof big, 5);
    f = open("/tmp/guest-inner", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK("a file written in the image", f >= 0 && write(f, big, sizeof big) == (int)sizeof big);
    close(f);
    CHECK_INT("a directory", mkdir("/tmp/guest-dir", 0755), 0);
    CHECK_INT("umount /dev/loop0", umount2("/tmp", 0), 0);
}

static void xor_and_offsets(int l1) {
    static unsigned char file[65536], buf[4096], q[4096];
    int raw = open("/mnt/plain.bin", O_RDWR);
    CHECK("plain.bin", raw >= 0 && read(raw, file, sizeof file) == (int)sizeof file);
    CHECK_INT("64 KB", loop_sectors(l1), 128);

    struct loop_status st;
    memset(&st, 0, sizeof st);
    st.transfer_type = 1;
    st.key_size = 3;
    memcpy(st.key, "abc", 3);
    strcpy(st.name, "xor-test");
    CHECK_INT("XOR with a 3-byte key", ioctl(l1, LOOP_SET_INFO, &st), 0);
    CHECK("read through it", lseek(l1, 0, SEEK_SET) == 0 && read(l1, buf, 1024) == 1024);
    int same = 1;
    for (int i = 0; i < 1024; i++)
        if (buf[i] != (file[i] ^ "abc"[(i & 511) % 3])) same = 0;
    CHECK("each byte XORed with key byte (i mod 512) mod 3", same);
    pattern(q, sizeof q, 9);
    CHECK("write through it", lseek(l1, 8192, SEEK_SET) == 8192 && write(l1, q, sizeof q) == (int)sizeof q);
    CHECK_INT("fsync", syscall(SYS_fsync, l1), 0);
    memset(buf, 0, sizeof buf);
    CHECK("read back", lseek(l1, 8192, SEEK_SET) == 8192 && read(l1, buf, sizeof buf) == (int)sizeof buf);
    CHECK("the round trip gives the data", memcmp(buf, q, sizeof q) == 0);
    CHECK("the file holds it XORed", lseek(raw, 8192, SEEK_SET) == 8192 && read(raw, buf, sizeof buf) == (int)sizeof buf);
    same = 1;
    for (int i = 0; i < 4096; i++)
        if (buf[i] != (q[i] ^ "abc"[(i & 511) % 3])) same = 0;
    CHECK("in the backing file", same);

    struct loop_status got;
    memset(&got, 0xff, sizeof got);
    CHECK_INT("status", ioctl(l1, LOOP_GET_INFO, &got), 0);
    struct stat s;
    CHECK_INT("stat plain.bin", stat("/mnt/plain.bin", &s), 0);
    CHECK_INT("number", got.number, 1);
    CHECK_INT("inode", got.inode, s.st_ino);
    CHECK_INT("file system device", got.device, (unsigned)s.st_dev);
    CHECK_INT("backing device", got.rdevice, (unsigned)s.st_dev);
    CHECK_INT("type", got.transfer_type, 1);
    CHECK_INT("file-backed", got.flags, 1);
    CHECK_STR("name", got.name, "xor-test");
    CHECK_INT("the key to root", got.key_size, 3);

    /* Refusals leave the device as it was. */
    struct loop_status bad = st;
    bad.key_size = 33;
    errno = 0;
    CHECK("key size 33", ioctl(l1, LOOP_SET_INFO, &bad) == -1 && errno == EINVAL);
    bad.key_size = 0;
    errno = 0;
    CHECK("XOR without a key", ioctl(l1, LOOP_SET_INFO, &bad) == -1 && errno == EINVAL);
    bad = st;
    bad.transfer_type = 20;
    errno = 0;
    CHECK("type 20", ioctl(l1, LOOP_SET_INFO, &bad) == -1 && errno == EINVAL);
    bad = st;
    bad.offset = -512;
    errno = 0;
    CHECK("a negative offset", ioctl(l1, LOOP_SET_INFO, &bad) == -1 && errno == EINVAL);

    /* Plain copy from byte 1024 on. */
    memset(&st, 0, sizeof st);
    st.offset = 1024;
    CHECK_INT("offset 1024", ioctl(l1, LOOP_SET_INFO, &st), 0);
    CHECK_INT("63 KB left", loop_sectors(l1), 126);
    lseek(raw, 0, SEEK_SET);
    CHECK("plain.bin again", read(raw, file, sizeof file) == (int)sizeof file);
    CHECK("sector 0 is byte 1024", lseek(l1, 0, SEEK_SET) == 0 && read(l1, buf, 512) == 512 &&
                                      memcmp(buf, file + 1024, 512) == 0);
    st.offset = 1 << 20;
    CHECK_INT("an offset past the end", ioctl(l1, LOOP_SET_INFO, &st), 0);
    CHECK_INT("serves nothing", loop_sectors(l1), 0);
    st.offset = 0;
    CHECK_INT("back to the start", ioctl(l1, LOOP_SET_INFO, &st), 0);
    close(raw);
}

/* Each block-backed level nests inside the one above: eight levels work, a ninth is refused,
   whether it is stacked on top of the chain or slid under devices already stacked. */
static void chain_depth(void) {
    static unsigned char want[1024], got[1024];
    int disk = open("/dev/hda1", O_RDONLY);
    CHECK("hda1", disk >= 0 && read(disk, want, sizeof want) == (int)sizeof want);
    close(disk);
    int fds[10], n;
    char name[16], below[16];
    fds[0] = attach("/dev/loop4", "/dev/hda1", O_RDONLY);
    for (n = 1; n < 8 && fds[n - 1] >= 0; n++) {
        snprintf(name, sizeof name, "/dev/loop%d", 4 + n);
        snprintf(below, sizeof below, "/dev/loop%d", 3 + n);
        fds[n] = attach(name, below, O_RDONLY);
    }
    CHECK("eight loop devices stacked", n == 8 && fds[7] >= 0);
    if (n != 8 || fds[7] < 0) return;
    CHECK("read through all eight", read(fds[7], got, sizeof got) == (int)sizeof got &&
                                        memcmp(got, want, sizeof want) == 0);
    int top = open("/dev/loop12", O_RDWR), b = open("/dev/loop11", O_RDONLY);
    errno = 0;
    CHECK("a ninth on top", ioctl(top, LOOP_ATTACH, b) == -1 && errno == EBUSY);
    close(b);
    int under = open("/dev/loop13", O_RDONLY);
    CHECK_INT("loop12 on the unbound loop13", ioctl(top, LOOP_ATTACH, under), 0);
    int mid = open("/dev/loop13", O_RDWR);
    b = open("/dev/loop11", O_RDONLY);
    errno = 0;
    CHECK("loop13 under loop12 on the eight", ioctl(mid, LOOP_ATTACH, b) == -1 && errno == EBUSY);
    close(b);
    CHECK_INT("loop12 let go", ioctl(top, LOOP_DETACH, 0), 0);
    close(under);
    close(mid);
    close(top);
    for (n = 7; n >= 0; n--) {
        CHECK_INT("chain detach", ioctl(fds[n], LOOP_DETACH, 0), 0);
        close(fds[n]);
    }
}

/* On a device the offset goes down in whole sectors: a byte part used to be dropped, and the
   loop device then served data from another place than the one asked for. */
static void offset_with_a_byte_part_on_a_device(void) {
    /* Bytes 512 to 1023 of the volume: before its super block, never written by ext2. */
    static unsigned char want[512], got[1024];
    int disk = open("/dev/hda1", O_RDONLY);
    CHECK("hda1 at 512", disk >= 0 && lseek(disk, 512, SEEK_SET) == 512 &&
                             read(disk, want, sizeof want) == (int)sizeof want);
    close(disk);
    int l = attach("/dev/loop4", "/dev/hda1", O_RDONLY);
    CHECK("loop4 on hda1", l >= 0);
    if (l < 0) return;
    struct loop_status st;
    memset(&st, 0, sizeof st);
    static const int bad[] = {1000, 1, 511, 513};
    for (unsigned n = 0; n < sizeof bad / sizeof bad[0]; n++) {
        st.offset = bad[n];
        errno = 0;
        CHECK("an offset off the sector size", ioctl(l, LOOP_SET_INFO, &st) == -1 && errno == EINVAL);
    }
    st.offset = 512;
    CHECK_INT("offset 512", ioctl(l, LOOP_SET_INFO, &st), 0);
    CHECK("reads from 512 on", read(l, got, sizeof got) == (int)sizeof got && !memcmp(got, want, sizeof want));
    CHECK_INT("loop4 let go", ioctl(l, LOOP_DETACH, 0), 0);
    close(l);
}

int main(void) {
    CHECK_INT("mount /dev/hda1", mount("/dev/hda1", "/mnt", "ext2", 0, 0), 0);
    int l0 = attach("/dev/loop0", "/mnt/img.ext2", O_RDWR);
    CHECK("loop0 on the image", l0 >= 0);
    int l1 = attach("/dev/loop1", "/mnt/plain.bin", O_RDWR);
    CHECK("loop1 on plain.bin", l1 >= 0);
    if (l0 < 0 || l1 < 0) return tt_done();
    CHECK("a thread loop0", thread_named("loop0"));
    CHECK("a thread loop1", thread_named("loop1"));
    CHECK("none for loop2", !thread_named("loop2"));

    errno = 0;
    CHECK("attached twice", ioctl(l0, LOOP_ATTACH, l1) == -1 && errno == EBUSY);
    int l2 = open("/dev/loop2", O_RDWR), null = open("/dev/null", O_RDWR);
    errno = 0;
    CHECK("to itself", ioctl(l2, LOOP_ATTACH, l2) == -1 && errno == EBUSY);
    /* A ring of loop devices would pass each request round it for ever. */
    int l3 = open("/dev/loop3", O_RDWR);
    CHECK_INT("loop2 on the unbound loop3", ioctl(l2, LOOP_ATTACH, l3), 0);
    errno = 0;
    CHECK("loop3 on loop2: a ring", ioctl(l3, LOOP_ATTACH, l2) == -1 && errno == EBUSY);
    CHECK_INT("loop2 let go", ioctl(l2, LOOP_DETACH, 0), 0);
    CHECK_INT("loop3 on the now unbound loop2", ioctl(l3, LOOP_ATTACH, l2), 0);
    CHECK_INT("loop3 let go", ioctl(l3, LOOP_DETACH, 0), 0);
    close(l3);
    errno = 0;
    CHECK("to a character device", ioctl(l2, LOOP_ATTACH, null) == -1 && errno == EINVAL);
    errno = 0;
    CHECK("no descriptor", ioctl(l2, LOOP_ATTACH, 99) == -1 && errno == EBADF);
    errno = 0;
    struct loop_status st;
    CHECK("status of an unbound device", ioctl(l2, LOOP_GET_INFO, &st) == -1 && errno == ENXIO);
    errno = 0;
    CHECK("its size", ioctl(l2, BLKGETSIZE, &st) == -1 && errno == ENXIO);
    close(null);
    close(l2);

    chain_depth();
    image_on_loop(l0);
    xor_and_offsets(l1);
    offset_with_a_byte_part_on_a_device();

    /* Read-only through a read-only descriptor. */
    l2 = attach("/dev/loop2", "/mnt/plain.bin", O_RDONLY);
    CHECK("loop2 read-only", l2 >= 0);
    memset(&st, 0, sizeof st);
    CHECK("flags say read-only", ioctl(l2, LOOP_GET_INFO, &st) == 0 && st.flags == 3);
    /* Refused when it is written out: the host finds the file's first page unchanged. */
    static unsigned char buf[4096];
    if (write(l2, buf, sizeof buf) == (int)sizeof buf) syscall(SYS_fsync, l2);

    /* Written through loop1 and never synced: detaching must not lose it. */
    static unsigned char unsynced[4096];
    pattern(unsynced, sizeof unsynced, 11);
    CHECK("an unsynced write", lseek(l1, 16384, SEEK_SET) == 16384 &&
                                   write(l1, unsynced, sizeof unsynced) == (int)sizeof unsynced);

    /* Detach while another opener holds it. */
    int other = open("/dev/loop0", O_RDONLY);
    errno = 0;
    CHECK("detach while busy", ioctl(l0, LOOP_DETACH, 0) == -1 && errno == EBUSY);
    close(other);
    for (int n = 0; n < 3; n++) {
        int fd = n == 0 ? l0 : n == 1 ? l1 : l2;
        CHECK_INT("detach", ioctl(fd, LOOP_DETACH, 0), 0);
        errno = 0;
        CHECK("unbound again", ioctl(fd, LOOP_GET_INFO, &st) == -1 && errno == ENXIO);
        close(fd);
    }
    CHECK("the threads ended", !thread_named("loop0") && !thread_named("loop1"));
    CHECK_INT("umount /dev/hda1", umount2("/mnt", 0), 0);
    return tt_done();
}
