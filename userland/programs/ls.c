/* ls [-l] [-a] [paths...] */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Lists each path argument, or the current directory when there is none. The option loop in main
   sets these two flags before any listing, and list and show read them. list prints a
   non-directory directly through show; for a directory it collects the names, sorts them and
   passes them to show one by one. A path that fails gives status 1 without stopping the others. */
static int long_form, all;

static void mode_text(mode_t m, char* out) {
    /* The file type is the top four bits of the mode, used as an index: 0040755 >> 12 is 4, which
       picks 'd', and 0755 then gives rwxr-xr-x. */
    const char* kinds = "?pc?d?b?-?l?s???";
    out[0] = kinds[(m >> 12) & 15];
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; i++) out[1 + i] = (m & (0400 >> i)) ? rwx[i] : '-';
    /* The special bits share the execute columns, so case tells whether execute is set too: 04755
       gives rws, 04644 gives rwS. */
    if (m & 04000) out[3] = (m & 0100) ? 's' : 'S';
    if (m & 02000) out[6] = (m & 010) ? 's' : 'S';
    if (m & 01000) out[9] = (m & 01) ? 't' : 'T';
    out[10] = 0;
}

static void show(const char* dir, const char* name) {
    if (!long_form) {
        printf("%s\n", name);
        return;
    }
    char path[512];
    if (dir)
        snprintf(path, sizeof path, "%s/%s", dir, name);
    else
        snprintf(path, sizeof path, "%s", name);
    struct stat st;
    /* lstat describes a symbolic link itself, which the target printing below depends on; list
       uses stat, so a link to a directory named as an argument is listed by its contents. */
    if (lstat(path, &st) < 0) {
        printf("?????????? %s\n", name);
        return;
    }
    char mode[11];
    mode_text(st.st_mode, mode);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        printf("%s %2u %4u %4u %3u, %3u %s", mode, st.st_nlink, st.st_uid, st.st_gid,
               st.st_rdev >> 8, st.st_rdev & 255, name);
    else
        printf("%s %2u %4u %4u %8ld %s", mode, st.st_nlink, st.st_uid, st.st_gid, st.st_size,
               name);
    if (S_ISLNK(st.st_mode)) {
        char target[256];
        /* readlink adds no terminator, so one byte is held back for it. */
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n >= 0) {
            target[n] = 0;
            printf(" -> %s", target);
        }
    }
    putchar('\n');
}

static int cmp(const void* a, const void* b) {
    /* qsort passes pointers to the array elements, which are themselves char pointers. */
    return strcmp(*(char* const*)a, *(char* const*)b);
}

static int list(const char* path) {
    struct stat st;
    if (stat(path, &st) < 0) {
        fprintf(stderr, "ls: %s: %s\n", path, strerror(errno));
        return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
        show(0, path);
        return 0;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        fprintf(stderr, "ls: %s: %s\n", path, strerror(errno));
        return 1;
    }
    char** names = 0;
    int n = 0, cap = 0;
    static char buf[4096];
    for (;;) {
        int got = getdents64(fd, buf, sizeof buf);
        if (got <= 0) break;
        for (int off = 0; off < got;) {
            struct dirent64* d = (struct dirent64*)(buf + off);
            /* Advance before the hidden-name test, or its continue would read the same entry for
               ever. */
            off += d->d_reclen;
            if (d->d_name[0] == '.' && !all) continue;
            if (n == cap) {
                cap = cap ? cap * 2 : 64;
                names = realloc(names, (size_t)cap * sizeof(char*));
                if (!names) return 1;
            }
            /* The next getdents64 overwrites buf, so each name needs its own copy. */
            names[n] = malloc(strlen(d->d_name) + 1);
            strcpy(names[n++], d->d_name);
        }
    }
    close(fd);
    qsort(names, (size_t)n, sizeof(char*), cmp);
    for (int i = 0; i < n; i++) {
        show(path, names[i]);
        free(names[i]);
    }
    free(names);
    return 0;
}

int main(int argc, char** argv) {
    int i = 1;
    /* A lone "-" has no second character and counts as a path. */
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++)
        for (const char* f = argv[i] + 1; *f; f++) {
            if (*f == 'l') long_form = 1;
            else if (*f == 'a') all = 1;
            else {
                fprintf(stderr, "ls: unknown option -%c\n", *f);
                return 2;
            }
        }
    if (i == argc) return list(".");
    int status = 0;
    for (; i < argc; i++) {
        status |= list(argv[i]);
    }
    return status;
}
