/* chown UID[:GID] FILE...: numeric ids (the system keeps no user database). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The owner argument is split at the colon and its parts are checked by id before any file is
   changed. A file that fails is reported and the others are still handled. */
static int id(const char* s, const char* stop, long* out) {
    char* end;
    if (s == stop) return 0;
    unsigned long v = strtoul(s, &end, 10);
    /* The digits must run right up to stop: in 100:20 the user ends at the colon. Signs are
       refused here because strtoul itself accepts them. */
    if (end != stop || v > 65535 || *s == '-' || *s == '+') return 0;
    *out = (long)v;
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: chown UID[:GID] file...\n");
        return 2;
    }
    const char* owner = argv[1];
    const char* colon = strchr(owner, ':');
    /* A gid left at -1 is how the standard chown is told to keep the group. */
    long uid = -1, gid = -1;
    if (!id(owner, colon ? colon : owner + strlen(owner), &uid) ||
        (colon && !id(colon + 1, colon + 1 + strlen(colon + 1), &gid))) {
        fprintf(stderr, "chown: %s: not UID or UID:GID in numbers\n", owner);
        return 2;
    }
    int status = 0;
    for (int i = 2; i < argc; i++)
        if (chown(argv[i], (uid_t)uid, (gid_t)gid) < 0) {
            fprintf(stderr, "chown: %s: %s\n", argv[i], strerror(errno));
            status = 1;
        }
    return status;
}
