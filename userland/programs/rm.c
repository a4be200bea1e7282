/* rm [-r] [-f] paths... */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Parses the option letters, then removes each named path in turn by depth-first recursion. The
   two flags are set once by main and read at every level of remove_path. Its 0 or 1 result is ORed
   upwards, so one failure anywhere makes the exit status 1 while the other paths are still tried. */
static int recursive, force;

static int remove_path(const char* path) {
    struct stat st;
    /* lstat does not follow a symbolic link, so a link to a directory is unlinked itself and its
       target's contents stay. */
    if (lstat(path, &st) < 0) {
        if (force && errno == ENOENT) return 0;
        fprintf(stderr, "rm: %s: %s\n", path, strerror(errno));
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path) == 0) return 0;
        fprintf(stderr, "rm: %s: %s\n", path, strerror(errno));
        return 1;
    }
    if (!recursive) {
        fprintf(stderr, "rm: %s: is a directory\n", path);
        return 1;
    }
    int status = 0;
    for (;;) {
        /* Reread from the start after each round of removals. */
        int fd = open(path, O_RDONLY | O_DIRECTORY);
        if (fd < 0) break;
        char buf[2048];
        int got = getdents64(fd, buf, sizeof buf), removed = 0;
        /* Closed before the recursion below, so a deep tree does not hold one descriptor per
           level. */
        close(fd);
        for (int off = 0; off < got;) {
            struct dirent64* d = (struct dirent64*)(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
            char child[512];
            snprintf(child, sizeof child, "%s/%s", path, d->d_name);
            if (remove_path(child)) {
                status = 1;
            } else {
                removed++;
            }
        }
        /* A round that removes nothing means the directory is empty or holds only entries that
           cannot go; without this stop the latter would loop forever. */
        if (!removed) break;
    }
    if (rmdir(path) < 0) {
        fprintf(stderr, "rm: %s: %s\n", path, strerror(errno));
        return 1;
    }
    return status;
}

int main(int argc, char** argv) {
    int i = 1, status = 0;
    for (; i < argc && argv[i][0] == '-'; i++)
        for (const char* f = argv[i] + 1; *f; f++) {
            if (*f == 'r' || *f == 'R') recursive = 1;
            else if (*f == 'f') force = 1;
        }
    for (; i < argc; i++) status |= remove_path(argv[i]);
    return status;
}
