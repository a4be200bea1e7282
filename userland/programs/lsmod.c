/* lsmod: the loaded modules, newest first, from /proc/modules when there is one, else from
   the query call in the same format. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/module.h>
#include <unistd.h>

/* Copies /proc/modules to the output if it can be opened, and otherwise builds the same table from
   query_module. In that second case main gets all module names in one buffer and show prints a
   line for each, asking for its details and then for the modules that refer to it. from_proc
   returns -1 to choose the query path; 0 or 1 is the final exit status. */
static int from_proc(void) {
    int fd = open("/proc/modules", O_RDONLY);
    if (fd < 0) return -1;
    char buffer[1024];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) write(1, buffer, (size_t)n);
    close(fd);
    return n < 0 ? 1 : 0;
}

/* The answer of one query in a buffer of its size, or null. */
static char* query_names(const char* name, int which, unsigned long* count) {
    unsigned long size = 256;
    for (;;) {
        char* buffer = malloc(size);
        if (!buffer) return NULL;
        unsigned long needed = 0;
        if (query_module(name, which, buffer, size, &needed) == 0) {
            *count = needed;
            return buffer;
        }
        free(buffer);
        /* Another round needs a reported size larger than the one just tried; without that test
           the loop could repeat for ever. A 256-byte buffer with 700 needed is followed by one of
           700. */
        if (errno != ENOSPC || needed <= size) return NULL;
        size = needed;
    }
}

static void show(const char* name) {
    struct module_info info;
    unsigned long ignored, refs = 0;
    /* A module can be unloaded after its name was fetched, so a failed query just drops the line. */
    if (query_module(name, QM_INFO, &info, sizeof info, &ignored) < 0) return;
    printf("%-20s%8lu", name, (unsigned long)info.size);
    if (info.flags & MOD_RUNNING) printf("%4ld", (long)info.use_count);
    if (info.flags & MOD_DELETED)
        printf(" (deleted)");
    else if (info.flags & MOD_RUNNING) {
        if (info.flags & MOD_AUTOCLEAN) printf(" (autoclean)");
        if (!(info.flags & MOD_USED_ONCE)) printf(" (unused)");
    } else if (info.flags & MOD_INITIALIZING)
        printf(" (initializing)");
    else
        printf(" (uninitialized)");
    char* users = query_names(name, QM_REFS, &refs);
    if (users && refs) {
        printf(" [");
        const char* u = users;
        /* The names lie end to end, each with its terminator, so strlen + 1 steps to the next:
           from "ab" the step is 3. */
        for (unsigned long i = 0; i < refs; i++, u += strlen(u) + 1) printf(i ? " %s" : "%s", u);
        printf("]");
    }
    free(users);
    printf("\n");
}

int main(void) {
    printf("Module                  Size  Used by\n");
    int r = from_proc();
    if (r >= 0) return r;
    unsigned long count;
    char* names = query_names(NULL, QM_MODULES, &count);
    if (!names) {
        fprintf(stderr, "lsmod: %s\n", strerror(errno));
        return 1;
    }
    const char* name = names;
    for (unsigned long i = 0; i < count; i++, name += strlen(name) + 1) show(name);
    return 0;
}
