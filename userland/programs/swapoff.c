/* swapoff PATH: stop swapping to a device or file. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/swap.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: swapoff path\n");
        return 2;
    }
    if (swapoff(argv[1]) < 0) {
        fprintf(stderr, "swapoff: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    return 0;
}
