/* The destinations of cp and mv: the target itself, or the source's last name inside it. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <tool_targets.h>

/* Each source is paired with a destination path and op is called on the pair; a failure does not
   stop the remaining sources. The result is 2 for wrong usage, 1 if anything failed, otherwise 0. */
int for_each_target(int argc, char** argv, const char* tool,
                    int (*op)(const char* from, const char* to)) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s source... target\n", tool);
        return 2;
    }
    const char* target = argv[argc - 1];
    struct stat st;
    /* stat follows links, so a link to a directory counts as one. If stat fails, the target is
       taken as a plain name. */
    int into_dir = stat(target, &st) == 0 && S_ISDIR(st.st_mode);
    if (argc > 3 && !into_dir) {
        fprintf(stderr, "%s: %s: not a directory\n", tool, target);
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc - 1; i++) {
        char path[512];
        const char* base = strrchr(argv[i], '/');
        /* With /a/b.txt and the directory /dst this gives /dst/b.txt. */
        int n = into_dir ? snprintf(path, sizeof path, "%s/%s", target, base ? base + 1 : argv[i])
                         : snprintf(path, sizeof path, "%s", target);
        /* A cut path would name some other file, so it is never passed to op. */
        if (n < 0 || (size_t)n >= sizeof path) {
            fprintf(stderr, "%s: %s: name too long\n", tool, argv[i]);
            status = 1;
            continue;
        }
        if (op(argv[i], path)) status = 1;
    }
    return status;
}
