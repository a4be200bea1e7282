/* What a program started by execve sees: its arguments, environment, auxiliary vector and
   ids. The environment holds what to expect: "ARGS" the arguments joined by "|", "HWCAP" and
   "EUID" as numbers, "ONE=1", and for an interpreter the program's "ENTRY", "PHDR" and
   "PHNUM"; "PAGE0" asks for a readable page at address 0. The exit status is 0, or the number of the first check that
   failed, so a parent without a console can tell which. */
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

extern char _start[];

static int check_number;
#define CHECK(cond)                  \
    do {                             \
        ++check_number;              \
        if (!(cond)) return check_number; \
    } while (0)

static unsigned long env_number(const char* name) {
    const char* v = getenv(name);
    return v ? strtoul(v, 0, 0) : 0xdeadbeef;
}

static int args_match(int argc, char** argv, const char* want) {
    for (int i = 0; i < argc; ++i) {
        size_t n = strlen(argv[i]);
        if (!want || strncmp(want, argv[i], n)) return 0;
        want += n;
        if (i + 1 < argc && *want++ != '|') return 0;
    }
    return want && !*want;
}

static int probe(int argc, char** argv, char** envp) {
    CHECK(args_match(argc, argv, getenv("ARGS")));      /* 1 */
    CHECK(argv[argc] == 0);                             /* 2 */
    CHECK(envp == argv + argc + 1);                     /* 3 */
    CHECK(getenv("ONE") && !strcmp(getenv("ONE"), "1")); /* 4 */
    check_number = 6;
    CHECK(getauxval(AT_PAGESZ) == 4096);                /* 7 */
    CHECK(getauxval(AT_HWCAP) == env_number("HWCAP"));  /* 8 */
    /* Run as a program: the first segment maps the file header at 0x10000000, and the
       program headers are where it says. Run as another program's interpreter, the
       environment names that program's entry and headers. */
    const unsigned char* eh = (const unsigned char*)0x10000000;
    unsigned long phoff = (unsigned long)eh[28] << 24 | eh[29] << 16 | eh[30] << 8 | eh[31];
    int interpreter = getenv("ENTRY") != 0;
    CHECK(getauxval(AT_ENTRY) == (interpreter ? env_number("ENTRY") : (unsigned long)_start)); /* 9 */
    CHECK(getauxval(AT_PHDR) == (interpreter ? env_number("PHDR") : 0x10000000 + phoff)); /* 10 */
    CHECK(getauxval(AT_PHNUM) ==
          (interpreter ? env_number("PHNUM") : (unsigned long)(eh[44] << 8 | eh[45]))); /* 11 */
    CHECK(getauxval(AT_PHENT) == 32);                   /* 12 */
    CHECK(getauxval(AT_CLKTCK) == 100);                 /* 13 */
    CHECK(getauxval(AT_BASE) == 0);                     /* 14 */
    CHECK(getauxval(AT_UID) == getuid());               /* 15 */
    CHECK(getauxval(AT_EUID) == geteuid());             /* 16 */
    CHECK(geteuid() == env_number("EUID"));             /* 17 */
    CHECK(getauxval(AT_GID) == getgid());               /* 18 */
    CHECK(getauxval(AT_DCACHEBSIZE) == 32);             /* 19 */
    /* The strings lie in the top pages of user space, the pointers below them. */
    CHECK((unsigned long)argv[0] >= 0x7ffe0000);        /* 20 */
    CHECK(((unsigned long)argv & 3) == 0 && (unsigned long)argv < (unsigned long)argv[0]); /* 21 */
    /* Under the SVR4 personality page 0 is mapped, read-only and empty. */
    if (getenv("PAGE0")) CHECK(*(volatile int*)0 == 0); /* 22 */
    return 0;
}

int main(int argc, char** argv, char** envp) { return probe(argc, argv, envp); }
