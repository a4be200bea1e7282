/* The module calls: loading the two test modules with insmod, the records the kernel keeps
   (order, dependencies, use counts), deletion and automatic cleaning, every query answer,
   refused callers and the image checks of the init call. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/module.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

#define EXPORT "/lib/modules/modtest_export.o"
#define USE "/lib/modules/modtest_use.o"

/* A whole file's text, read in small pieces. */
static const char* file_text(const char* path, char* text, size_t size) {
    int fd = open(path, O_RDONLY);
    size_t n = 0;
    ssize_t got;
    while (fd >= 0 && n < size - 1 && (got = read(fd, text + n, size - 1 - n < 100 ? size - 1 - n : 100)) > 0)
        n += (size_t)got;
    text[n] = 0;
    if (fd >= 0) close(fd);
    return text;
}

/* The program's standard output, or "" */
static const char* output_of(char* program) {
    static char text[2048];
    int fds[2];
    text[0] = 0;
    if (pipe(fds) < 0) return text;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        char* argv[] = {program, NULL};
        execve(program, argv, environ);
        _exit(127);
    }
    close(fds[1]);
    size_t n = 0;
    ssize_t got;
    while (n < sizeof text - 1 && (got = read(fds[0], text + n, sizeof text - 1 - n)) > 0) n += got;
    text[n] = 0;
    close(fds[0]);
    waitpid(pid, NULL, 0);
    return text;
}

/* What the last program run wrote to its standard error; it stays off the console, where it
   would mix with the kernel's lines. */
#define RUN_LOG "/tmp/modules-calls.log"
static const char* run_errors(void) {
    static char text[1024];
    int fd = open(RUN_LOG, O_RDONLY);
    ssize_t n = fd < 0 ? 0 : read(fd, text, sizeof text - 1);
    text[n > 0 ? n : 0] = 0;
    if (fd >= 0) close(fd);
    return text;
}

static int run(char* a0, char* a1, char* a2, char* a3) {
    char* argv[] = {a0, a1, a2, a3, NULL};
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(RUN_LOG, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 2);
        execve(a0, argv, environ);
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    return status;
}

/* The call's result, or -errno. */
static long r(long v) { return v < 0 ? -errno : v; }

static char answer[65536];
static unsigned long count;

static long query(const char* name, int which) {
    count = 0xdead;
    memset(answer, 0x5a, sizeof answer);
    return r(query_module(name, which, answer, sizeof answer, &count));
}

/* The NUL-separated names of the last answer, joined with blanks. */
static const char* names(void) {
    static char joined[512];
    joined[0] = 0;
    const char* p = answer;
    for (unsigned long i = 0; i < count && i < 16; i++, p += strlen(p) + 1) {
        if (i) strcat(joined, " ");
        strcat(joined, p);
    }
    return joined;
}

static struct module_info info(const char* name) {
    struct module_info i;
    memset(&i, 0, sizeof i);
    unsigned long n;
    if (query_module(name, QM_INFO, &i, sizeof i, &n) < 0) i.flags = 0xffffffff;
    return i;
}

static void loading_and_records(void) {
    CHECK_INT("no modules at first", query(NULL, QM_MODULES), 0);
    CHECK_INT("no modules at first: count", count, 0);
    /* Its symbols come from the other module: nothing resolves them yet. */
    CHECK("user module alone is refused", run("/sbin/insmod", USE, NULL, NULL) != 0);
    CHECK("unresolved symbols named",
          strstr(run_errors(), "insmod: " USE ": unresolved symbol modtest_export_add\n") &&
              strstr(run_errors(), "unresolved symbol modtest_export_value\n"));
    query(NULL, QM_MODULES);
    CHECK_INT("refused load leaves nothing", count, 0);

    CHECK_INT("insmod export", run("/sbin/insmod", EXPORT, NULL, NULL), 0);
    CHECK_INT("insmod user", run("/sbin/insmod", USE, NULL, NULL), 0);
    CHECK("same name twice is refused", run("/sbin/insmod", EXPORT, NULL, NULL) != 0);
    CHECK_STR("same name: message", run_errors(),
              "insmod: a module named modtest_export already exists\n");
    const char* listing = output_of("/sbin/lsmod");
    CHECK("lsmod: the user module, unused", strstr(listing, "modtest_use") &&
                                                strstr(listing, "(unused)"));
    CHECK("lsmod: the exporter and its user", strstr(listing, "modtest_export") &&
                                                  strstr(listing, "[modtest_use]"));
    static char text[65536];
    const char* proc_modules = file_text("/proc/modules", text, sizeof text);
    CHECK("/proc/modules: the exporter with its user",
          strstr(proc_modules, "modtest_export") && strstr(proc_modules, "   1 [modtest_use]\n"));
    CHECK("/proc/modules: the user, unused", strstr(proc_modules, "   0 (unused)\n"));
    CHECK("lsmod shows /proc/modules", strstr(listing, proc_modules) != NULL);
    const char* ksyms = file_text("/proc/ksyms", text, sizeof text);
    CHECK("/proc/ksyms: a module's symbol", strstr(ksyms, " modtest_export_add\t[modtest_export]\n"));
    CHECK("/proc/ksyms: the kernel's", strstr(ksyms, " printk\n") && strstr(ksyms, " inter_module_get\n"));
    CHECK_INT("modules", query(NULL, QM_MODULES), 0);
    CHECK_STR("modules newest first", names(), "modtest_use modtest_export");
    CHECK_INT("deps of user", query("modtest_use", QM_DEPS), 0);
    CHECK_STR("deps of user: names", names(), "modtest_export");
    CHECK_INT("deps of export", query("modtest_export", QM_DEPS), 0);
    CHECK_INT("deps of export: none", count, 0);
    CHECK_INT("refs of export", query("modtest_export", QM_REFS), 0);
    CHECK_STR("refs of export: names", names(), "modtest_use");
    query("modtest_use", QM_REFS);
    CHECK_INT("refs of user: none", count, 0);

    /* The exporter is used through the dependency and through the published pointer. */
    struct module_info e = info("modtest_export"), u = info("modtest_use");
    CHECK_INT("export flags", e.flags & ~MOD_VISITED, MOD_RUNNING | MOD_USED_ONCE);
    CHECK_INT("export use count", e.use_count, 1);
    CHECK_INT("user flags", u.flags, MOD_RUNNING);
    CHECK_INT("user use count", u.use_count, 0);
    CHECK("records in kernel space", e.address >= 0xc0000000u && u.address >= 0xc0000000u);

    CHECK_INT("symbols of export", query("modtest_export", QM_SYMBOLS), 0);
    CHECK_INT("symbols of export: count", count, 2);
    const struct module_symbol* pairs = (const struct module_symbol*)answer;
    int found = 0;
    for (unsigned long i = 0; i < count && i < 2; i++) {
        const char* n = answer + pairs[i].name;
        if (!strcmp(n, "modtest_export_value") || !strcmp(n, "modtest_export_add")) found++;
        CHECK("symbol inside the module", pairs[i].value > e.address &&
                                              pairs[i].value < e.address + e.size);
    }
    CHECK_INT("symbol names", found, 2);

    /* The kernel-symbol call: each module's entry "#name" carries its record address. */
    long total = r(get_kernel_syms(NULL));
    unsigned long kernel_symbols;
    CHECK_INT("kernel symbols", r(query_module(NULL, QM_SYMBOLS, NULL, 0, &kernel_symbols)),
              -ENOSPC);
    query(NULL, QM_SYMBOLS);
    kernel_symbols = count;
    CHECK_INT("kernel-symbol count", total, kernel_symbols + 1 + 2 + 1 + 0 + 1);
    struct kernel_sym* table = malloc((size_t)total * sizeof *table);
    CHECK_INT("kernel-symbol table", r(get_kernel_syms(table)), total);
    CHECK_STR("first entry: newest module", table[0].name, "#modtest_use");
    CHECK("first entry: its record", table[0].value == u.address);
    CHECK_STR("second entry", table[1].name, "#modtest_export");
    CHECK_STR("kernel entry", table[total - 1 - (long)kernel_symbols].name, "#");
    free(table);
}

/* A copy of the exporter's object with one change, in /tmp: the first relocation of a loaded
   section gets another type, the file is cut short, or the section names are said to lie in
   the null section, which points far outside the file. */
static const char* damaged_object(const char* path, int cut, unsigned char type, int null_names) {
    static unsigned char obj[16384];
    int fd = open(EXPORT, O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, obj, sizeof obj);
    if (fd >= 0) close(fd);
    if (n <= 0) return path;
    if (null_names) {
        uint32_t* null_section = (uint32_t*)(obj + *(uint32_t*)(obj + 32));
        *(uint16_t*)(obj + 50) = 0; /* the section-name table's index */
        null_section[4] = 0x7ffffff0, null_section[5] = 16;
    } else if (!cut) {
        uint32_t shoff = *(uint32_t*)(obj + 32);
        unsigned shnum = *(uint16_t*)(obj + 48);
        for (unsigned i = 1; i < shnum; i++) {
            const uint32_t* sh = (const uint32_t*)(obj + shoff + i * 40);
            const uint32_t* target = (const uint32_t*)(obj + shoff + sh[7] * 40);
            if (sh[1] != 4 /* RELA */ || !(target[2] & 2 /* ALLOC */)) continue;
            obj[sh[4] + 7] = type; /* low byte of the first entry's info word */
            break;
        }
    }
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write(fd, obj, cut ? (size_t)cut : (size_t)n);
    close(fd);
    return path;
}

static void damaged_objects(void) {
    CHECK("unknown relocation refused",
          run("/sbin/insmod", (char*)damaged_object("/tmp/badrel.o", 0, 0xfe, 0), NULL, NULL) != 0);
    CHECK("unknown relocation named", strstr(run_errors(), "unknown relocation type 254"));
    CHECK("cut object refused",
          run("/sbin/insmod", (char*)damaged_object("/tmp/cut.o", 60, 0, 0), NULL, NULL) != 0);
    CHECK_STR("cut object named", run_errors(), "insmod: /tmp/cut.o: bad section table\n");
    CHECK_INT("section names in the null section refused",
              run("/sbin/insmod", (char*)damaged_object("/tmp/names0.o", 0, 0, 1), NULL, NULL), 1 << 8);
    CHECK_STR("section names in the null section named", run_errors(),
              "insmod: /tmp/names0.o: bad section names\n");
    query(NULL, QM_MODULES);
    CHECK_INT("damaged objects leave nothing", count, 0);
}

static void query_answers(void) {
    unsigned long n = 0;
    char small[1];
    CHECK_INT("names in 1 byte", r(query_module(NULL, QM_MODULES, small, 1, &n)), -ENOSPC);
    CHECK_INT("names: space needed", n, sizeof "modtest_use" + sizeof "modtest_export");
    struct module_info i;
    CHECK_INT("info in 8 bytes", r(query_module("modtest_use", QM_INFO, &i, 8, &n)), -ENOSPC);
    CHECK_INT("info: space needed", n, 16);
    CHECK_INT("presence", r(query_module("modtest_use", 0, NULL, 0, &n)), 0);
    CHECK_INT("presence of a stranger", r(query_module("nosuch", 0, NULL, 0, &n)), -ENOENT);
    CHECK_INT("kernel has no deps", r(query_module(NULL, QM_DEPS, answer, 64, &n)), -EINVAL);
    CHECK_INT("kernel has no refs", r(query_module(NULL, QM_REFS, answer, 64, &n)), -EINVAL);
    CHECK_INT("kernel has no info", r(query_module(NULL, QM_INFO, &i, 16, &n)), -EINVAL);
    CHECK_INT("unknown query", r(query_module(NULL, 6, answer, 64, &n)), -EINVAL);
    CHECK_INT("empty name", r(query_module("", 0, NULL, 0, &n)), -EINVAL);
    CHECK_INT("bad buffer", r(query_module(NULL, QM_MODULES, (void*)16, 64, &n)), -EFAULT);
    CHECK_INT("bad result word", r(query_module(NULL, QM_MODULES, answer, 64, (void*)16)),
              -EFAULT);
}

static void deletion_order(void) {
    CHECK_INT("export in use", r(delete_module("modtest_export")), -EBUSY);
    CHECK_INT("still there", query(NULL, QM_MODULES), 0);
    CHECK_STR("still both", names(), "modtest_use modtest_export");
    CHECK_INT("user first", r(delete_module("modtest_use")), 0);
    CHECK_INT("user gone", r(delete_module("modtest_use")), -ENOENT);
    query("modtest_export", QM_REFS);
    CHECK_INT("no referrers left", count, 0);
    CHECK_INT("export's use given back", info("modtest_export").use_count, 0);
    CHECK_INT("then export", r(delete_module("modtest_export")), 0);
    query(NULL, QM_MODULES);
    CHECK_INT("none left", count, 0);
}

static void automatic_cleaning(void) {
    CHECK_INT("insmod -k export", run("/sbin/insmod", "-k", EXPORT, NULL), 0);
    CHECK_INT("insmod -k user", run("/sbin/insmod", "-k", USE, NULL), 0);
    CHECK_INT("reaping with nothing to reap", r(delete_module(NULL)), 0);
    /* The user module was never used; the exporter has a referrer. */
    query(NULL, QM_MODULES);
    CHECK_STR("nothing reaped while used", names(), "modtest_use modtest_export");
    CHECK_INT("autoclean flag", info("modtest_use").flags, MOD_RUNNING | MOD_AUTOCLEAN);
    CHECK_INT("user by name", r(delete_module("modtest_use")), 0);
    CHECK("export visited", info("modtest_export").flags & MOD_VISITED);
    CHECK_INT("first pass", r(delete_module(NULL)), 0);
    struct module_info e = info("modtest_export");
    CHECK_INT("visited module gets one more pass", e.flags,
              MOD_RUNNING | MOD_AUTOCLEAN | MOD_USED_ONCE);
    CHECK_INT("second pass", r(delete_module(NULL)), 0);
    query(NULL, QM_MODULES);
    CHECK_INT("reaped", count, 0);
}

static void refused_callers(void) {
    pid_t pid = fork();
    if (pid == 0) {
        setuid(1000);
        int ok = create_module("x", 4096) == 0 && errno == EPERM;
        ok &= init_module("x", (struct loaded_module*)answer) < 0 && errno == EPERM;
        ok &= delete_module("x") < 0 && errno == EPERM;
        ok &= delete_module(NULL) < 0 && errno == EPERM;
        unsigned long n;
        ok &= query_module(NULL, QM_MODULES, answer, 64, &n) == 0;
        _exit(ok ? 0 : 1);
    }
    int status;
    waitpid(pid, &status, 0);
    CHECK_INT("unprivileged create, init and delete refused", status, 0);

    CHECK("too large for vmalloc space", create_module("huge", 0x40000000) == 0);
    CHECK_INT("too large: ENOMEM", errno, ENOMEM);
    CHECK_INT("too large: nothing made", query("huge", 0), -ENOENT);
    CHECK("size of record plus name is too small", create_module("edge", 96 + 4) == 0);
    CHECK_INT("too small: EINVAL", errno, EINVAL);
    CHECK("one byte more", create_module("edge", 96 + 5) != 0);
    CHECK("same name again", create_module("edge", 4096) == 0 && errno == EEXIST);
    CHECK_INT("created, never initialised", info("edge").flags, 0);
    CHECK_INT("delete the created room", r(delete_module("edge")), 0);
    CHECK_INT("init of a missing module", r(init_module("nosuch", (void*)answer)), -ENOENT);
}

/* A hand-made image for a module created with 4096 bytes: record, name, a routine. */
enum { SIZE = 4096, CODE = 512 };
static uint32_t base;
static uint32_t image_words[2048];
static unsigned char* image = (unsigned char*)image_words;

static struct loaded_module* fresh_image(uint32_t init_result) {
    memset(image_words, 0, sizeof image_words);
    struct loaded_module* m = (struct loaded_module*)image;
    m->record_size = 96;
    m->name = base + 96;
    strcpy((char*)image + 96, "bad");
    m->size = SIZE;
    /* li r3, result; blr */
    image_words[CODE / 4] = 0x38600000u | (init_result & 0xffff);
    image_words[CODE / 4 + 1] = 0x4e800020u;
    m->init = base + CODE;
    return m;
}

static void bad_images(void) {
    base = create_module("bad", SIZE);
    CHECK("create bad", base != 0);
    if (!base) return;
    uint32_t kernel_record = 0;
    long total = get_kernel_syms(NULL);
    struct kernel_sym* table = malloc((size_t)total * sizeof *table);
    long got = get_kernel_syms(table);
    for (long i = 0; i < got; i++)
        if (!strcmp(table[i].name, "#")) kernel_record = table[i].value;
    free(table);

    struct {
        const char* what;
        int field;     /* word index in the record, -1 for none */
        uint32_t value;
        long want;
    } cases[] = {
        {"header of 59 bytes", 0, 59, -EINVAL},
        {"header of 161 bytes", 0, 161, -EINVAL},
        {"size above the created size", 3, SIZE + 4, -EINVAL},
        {"size below the record", 3, 64, -EINVAL},
        {"name outside the image", 2, 0, -EINVAL},
        {"name without NUL inside", 2, 0, -EINVAL},
        {"name over the record", 2, 0, -EINVAL},
        {"symbols outside", 8, 0, -EINVAL},
        {"symbol name outside", -1, 0, -EINVAL},
        {"symbol name without NUL inside", -1, 0, -EINVAL},
        {"dependencies outside", 9, 0, -EINVAL},
        {"init outside", 11, 0, -EINVAL},
        {"cleanup outside", 12, 0, -EINVAL},
        {"exception table of 12 bytes", 13, 0, -EINVAL},
        {"running flag", 5, MOD_RUNNING, -EINVAL},
        {"kernel data", 23, 1, -EINVAL},
        {"self dependency", 9, 0, -EINVAL},
        {"kernel as dependency", 9, 0, -EINVAL},
        {"changed name", -1, 0, -EINVAL},
    };
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        struct loaded_module* m = fresh_image(0);
        uint32_t* words = (uint32_t*)m;
        const char* what = cases[c].what;
        if (cases[c].field >= 0) words[cases[c].field] = cases[c].value;
        if (!strcmp(what, "name outside the image")) m->name = base + SIZE + 16;
        if (!strcmp(what, "name without NUL inside")) {
            m->name = base + SIZE - 3;
            memcpy(image + SIZE - 3, "bad", 3);
        }
        if (!strcmp(what, "name over the record")) m->name = base + 8;
        if (!strcmp(what, "symbols outside")) m->symbol_count = 1, m->syms = base + SIZE - 4;
        if (!strncmp(what, "symbol name", 11)) {
            m->symbol_count = 1;
            m->syms = base + 256;
            int inside = !strcmp(what, "symbol name without NUL inside");
            image_words[256 / 4] = 0x1234;
            image_words[256 / 4 + 1] = inside ? base + SIZE - 2 : 0xc0000000u;
            if (inside) memcpy(image + SIZE - 2, "xy", 2);
        }
        if (!strcmp(what, "dependencies outside")) m->dep_count = 1, m->deps = base + 16;
        if (!strcmp(what, "init outside")) m->init = base + SIZE + 4;
        if (!strcmp(what, "cleanup outside")) m->cleanup = base - 4;
        if (!strcmp(what, "exception table of 12 bytes"))
            m->ex_table_start = base + 1024, m->ex_table_end = base + 1036;
        if (!strcmp(what, "self dependency") || !strcmp(what, "kernel as dependency")) {
            m->dep_count = 1;
            m->deps = base + 256;
            image_words[256 / 4] = !strcmp(what, "self dependency") ? base : kernel_record;
        }
        if (!strcmp(what, "changed name")) strcpy((char*)image + 96, "bax");
        CHECK_INT(what, r(init_module("bad", m)), cases[c].want);
        struct module_info i = info("bad");
        CHECK("refused image leaves the record as created", i.flags == 0 && i.size == SIZE);
    }
    CHECK_INT("unreadable image", r(init_module("bad", (void*)16)), -EFAULT);
    struct loaded_module* short_record = fresh_image(0);
    short_record->record_size = 60;
    short_record->kernel_data = 1; /* beyond the record: not examined */
    CHECK_INT("header of 60 bytes is enough", r(init_module("bad", short_record)), 0);
}

static void failing_init(void) {
    CHECK_INT("delete the sound one", r(delete_module("bad")), 0);
    base = create_module("bad", SIZE);
    CHECK_INT("positive init result", r(init_module("bad", fresh_image(5))), -EBUSY);
    struct module_info i = info("bad");
    CHECK_INT("failed init: not running", i.flags, 0);
    CHECK_INT("failed init: use count", i.use_count, 0);
    CHECK_INT("negative init result", r(init_module("bad", fresh_image((uint32_t)-ENODEV))),
              -ENODEV);
    CHECK_INT("corrected image", r(init_module("bad", fresh_image(0))), 0);
    CHECK_INT("now running", info("bad").flags, MOD_RUNNING);
    CHECK_INT("a running module is not initialised twice", r(init_module("bad", fresh_image(0))),
              -EBUSY);
    CHECK_INT("delete it", r(delete_module("bad")), 0);
    query(NULL, QM_MODULES);
    CHECK_INT("nothing left registered", count, 0);
}

int main(void) {
    damaged_objects();
    loading_and_records();
    query_answers();
    deletion_order();
    automatic_cleaning();
    refused_callers();
    bad_images();
    failing_init();
    return tt_done();
}
