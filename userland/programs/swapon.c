/* swapon PATH: swap on a device or file made ready by the host's mkswap. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/swap.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: swapon path\n");
        return 2;
    }
    if (swapon(argv[1], 0) < 0) {
        fprintf(stderr, "swapon: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    return 0;
}
