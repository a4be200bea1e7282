/* modprobe [-s] [-k] [--] NAME: loads the module that a name stands for, after the modules it
   needs. /etc/modules.conf maps names to modules ("alias NAME MODULE") and lists what a module
   needs ("depend MODULE NEEDED..."); module files are /lib/modules/MODULE.o, loaded by
   /sbin/insmod (-k marks them for automatic cleaning). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/module.h>
#include <sys/wait.h>
#include <unistd.h>

/* Resolves one name to a module and loads it with everything it depends on. main reads the
   configuration into config once, replaces the name by its alias if there is one, and calls load.
   load works depth first: it handles the needed modules by recursion, then runs insmod for the
   module itself unless the kernel already has it. config must be filled before config_line is
   used, since both the alias and the depend lookups scan it. */
#define CONFIG "/etc/modules.conf"
#define MODULE_DIR "/lib/modules"
/* Also ends circular dependencies: if a needs b and b needs a, the recursion fails once depth
   reaches 9. */
#define MAX_DEPTH 8

static char config[4096];
static int autoclean;

static void read_config(void) {
    int fd = open(CONFIG, O_RDONLY);
    /* No configuration file is not an error: config is static and stays an empty string, so
       lookups find nothing. */
    if (fd < 0) return;
    ssize_t n = read(fd, config, sizeof config - 1);
    close(fd);
    config[n > 0 ? n : 0] = 0;
}

/* The words of the first line whose first two words are KEY and WHAT, after those two. */
static int config_line(const char* key, const char* what, char words[][64], int max) {
    const char* line = config;
    while (*line) {
        const char* end = strchr(line, '\n');
        size_t len = end ? (size_t)(end - line) : strlen(line);
        char copy[256];
        if (len >= sizeof copy) len = sizeof copy - 1;
        /* strtok_r writes into the text it splits, so it gets a copy and config stays whole for
           later lookups. */
        memcpy(copy, line, len);
        copy[len] = 0;
        line += end ? len + 1 : len;
        char* save;
        char* k = strtok_r(copy, " \t", &save);
        char* w = k ? strtok_r(NULL, " \t", &save) : NULL;
        if (!k || k[0] == '#' || !w || strcmp(k, key) || strcmp(w, what)) continue;
        int n = 0;
        for (char* t; n < max && (t = strtok_r(NULL, " \t", &save));) {
            strncpy(words[n], t, 63);
            words[n++][63] = 0;
        }
        return n;
    }
    /* -1 means no such line, 0 a line with no further words; load treats both as nothing needed. */
    return -1;
}

static int loaded(const char* module) {
    unsigned long ignored;
    return query_module(module, 0, NULL, 0, &ignored) == 0;
}

static int insmod(const char* module) {
    char path[128];
    snprintf(path, sizeof path, MODULE_DIR "/%s.o", module);
    char* argv[] = {"/sbin/insmod", autoclean ? "-k" : "-s", path, NULL};
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execve(argv[0], argv, environ);
        fprintf(stderr, "modprobe: %s: %s\n", argv[0], strerror(errno));
        /* _exit leaves alone the stdio buffers inherited from the parent, and 127 makes the parent
           see a failure. */
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    /* The raw wait status is 0 only for a normal exit with code 0, so death by a signal counts as
       failure too. */
    return status == 0 ? 0 : -1;
}

static int load(const char* module, int depth) {
    if (depth > MAX_DEPTH) {
        fprintf(stderr, "modprobe: dependencies of %s nest too deep\n", module);
        return -1;
    }
    char needs[8][64];
    int n = config_line("depend", module, needs, 8);
    for (int i = 0; i < n; i++)
        if (load(needs[i], depth + 1)) return -1;
    /* Checked after the needed modules, right before loading, so a module reached by two
       dependency paths is loaded once. */
    if (loaded(module)) return 0;
    return insmod(module);
}

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "--")) {
            i++;
            break;
        }
        if (!strcmp(argv[i], "-k")) autoclean = 1;
        else if (strcmp(argv[i], "-s")) {
            fprintf(stderr, "modprobe: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (i + 1 != argc) {
        fprintf(stderr, "usage: modprobe [-s] [-k] [--] NAME\n");
        return 2;
    }
    const char* name = argv[i];
    read_config();
    char module[1][64];
    /* An alias is followed one step; its result is not looked up as an alias again. */
    if (config_line("alias", name, module, 1) == 1) {
        name = module[0];
    } else {
        char path[128];
        snprintf(path, sizeof path, MODULE_DIR "/%s.o", name);
        /* A slash would let the name point outside MODULE_DIR. */
        if (strchr(name, '/') || access(path, R_OK) < 0) {
            fprintf(stderr, "modprobe: can't locate module %s\n", name);
            return 1;
        }
    }
    return load(name, 0) ? 1 : 0;
}
