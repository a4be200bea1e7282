/* rmmod NAME...: deletes modules by name; rmmod -a reaps the unused ones marked for
   automatic cleaning. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/module.h>

/* Hands each name to delete_module in turn, or a null name for -a, and turns errno into a message.
   One failed name does not stop the later ones. */
int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: rmmod -a | rmmod NAME...\n");
        return 2;
    }
    /* Only a lone -a is the option; with more arguments it is tried as a module name. */
    if (argc == 2 && !strcmp(argv[1], "-a")) {
        if (delete_module(NULL) == 0) return 0;
        fprintf(stderr, "rmmod: %s\n", strerror(errno));
        return 1;
    }
    int failed = 0;
    for (int i = 1; i < argc; i++) {
        if (delete_module(argv[i]) == 0) continue;
        if (errno == EBUSY)
            fprintf(stderr, "rmmod: %s is in use\n", argv[i]);
        else if (errno == ENOENT)
            fprintf(stderr, "rmmod: module %s is not loaded\n", argv[i]);
        else
            fprintf(stderr, "rmmod: %s: %s\n", argv[i], strerror(errno));
        failed = 1;
    }
    return failed;
}
