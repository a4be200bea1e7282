/* ln [-s] target name */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Makes a hard or symbolic link with one system call; soft, 0 or 1, also shifts the argument
   indexes past -s, and exactly two names must remain. */
int main(int argc, char** argv) {
    int soft = argc > 1 && !strcmp(argv[1], "-s");
    if (argc - soft != 3) {
        fprintf(stderr, "usage: ln [-s] target name\n");
        return 2;
    }
    const char* target = argv[1 + soft];
    const char* name = argv[2 + soft];
    if ((soft ? symlink(target, name) : link(target, name)) < 0) {
        fprintf(stderr, "ln: %s: %s\n", name, strerror(errno));
        return 1;
    }
    return 0;
}
