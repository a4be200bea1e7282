/* From the entry code to main and back out through exit. */
#include <stdlib.h>
#include <sys/auxv.h>

int main(int argc, char** argv, char** envp);

char** environ;
static unsigned long* auxv;

unsigned long getauxval(unsigned long type) {
    for (unsigned long* a = auxv; a && a[0] != AT_NULL; a += 2)
        if (a[0] == type) return a[1];
    return 0;
}

__noreturn void __runtime_start(int argc, char** argv, char** envp, unsigned long* aux) {
    environ = envp;
    auxv = aux;
    exit(main(argc, argv, envp));
}
