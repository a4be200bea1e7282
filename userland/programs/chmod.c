/* chmod MODE FILE...: the mode in octal. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* One octal mode is checked in full before it is applied to the named files; a failing file does
   not stop the rest. */
int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: chmod OCTAL-MODE file...\n");
        return 2;
    }
    char* end;
    unsigned long mode = strtoul(argv[1], &end, 8);
    /* Empty text also leaves *end zero, hence the first test. 789 stops at the 8 and is refused. */
    if (!argv[1][0] || *end || mode > 07777) {
        fprintf(stderr, "chmod: %s: not an octal mode\n", argv[1]);
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; i++)
        if (chmod(argv[i], (mode_t)mode) < 0) {
            fprintf(stderr, "chmod: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    return status;
}
