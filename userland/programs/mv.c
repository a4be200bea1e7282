/* mv source target, or mv sources... directory */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <tool_targets.h>
#include <unistd.h>

/* Hands each pair it receives from for_each_target to rename; a failure is reported with its
   source and returns 1. */
static int move(const char* from, const char* to) {
    if (rename(from, to) == 0) return 0;
    fprintf(stderr, "mv: %s: %s\n", from, strerror(errno));
    return 1;
}

int main(int argc, char** argv) { return for_each_target(argc, argv, "mv", move); }
