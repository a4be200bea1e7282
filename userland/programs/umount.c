/* umount [-l] target */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>

/* Detaches the mount at one target with umount2; lazy is 0 or 1, so it both discounts the option
   and shifts the target's index. */
int main(int argc, char** argv) {
    int lazy = argc > 1 && !strcmp(argv[1], "-l");
    if (argc - lazy != 2) {
        fprintf(stderr, "usage: umount [-l] target\n");
        return 2;
    }
    if (umount2(argv[1 + lazy], lazy ? MNT_DETACH : 0) < 0) {
        fprintf(stderr, "umount: %s: %s\n", argv[1 + lazy], strerror(errno));
        return 1;
    }
    return 0;
}
