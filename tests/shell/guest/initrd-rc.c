/* The initial RAM disk's /tavekrc for the boot tests: copies the second root image carried on the
   RAM disk into RAM disk 1 and names that disk as the real root through "real-root-dev". */
#include <fcntl.h>
#include <stdio.h>
#include <sys/sysctl.h>
#include <unistd.h>

int main(void) {
    int in = open("/second-root.ext2", O_RDONLY);
    int out = open("/dev/ram1", O_WRONLY);
    if (in < 0 || out < 0) {
        printf("tavekrc: cannot open the second root image or /dev/ram1\n");
        return 1;
    }
    static char block[4096];
    long n, total = 0;
    while ((n = read(in, block, sizeof block)) > 0) {
        if (write(out, block, (unsigned long)n) != n) {
            printf("tavekrc: write to /dev/ram1 failed\n");
            return 1;
        }
        total += n;
    }
    close(in);
    close(out);
    int name[2] = {CTL_KERN, 16};  /* real-root-dev */
    int dev = 0x101;
    long r = sysctl(name, 2, 0, 0, &dev, sizeof dev);
    printf("tavekrc: %ld bytes copied, real-root-dev set: %ld\n", total, r);
    return r == 0 ? 0 : 1;
}
