/* uname [-asnrvm]: the system's names, in that order; the system name alone by default. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>

/* Collects the option letters as flags in wanted, then prints the chosen uname fields in the fixed
   order, so -ms and -s -m give the same line. */
int main(int argc, char** argv) {
    const char order[] = "snrvm";
    int wanted[5] = {0};
    int any = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        /* strspn stops at the first letter outside the set; anything but the closing zero there is
           refused, as are operands and a bare "-". */
        if (a[0] != '-' || !a[1] || a[1 + strspn(a + 1, "asnrvm")]) {
            fprintf(stderr, "usage: uname [-asnrvm]\n");
            return 2;
        }
        for (int k = 0; k < 5; k++)
            if (strchr(a, order[k]) || strchr(a, 'a')) wanted[k] = any = 1;
    }
    if (!any) wanted[0] = 1;
    struct utsname u;
    if (uname(&u) < 0) {
        fprintf(stderr, "uname: %s\n", strerror(errno));
        return 1;
    }
    const char* values[] = {u.sysname, u.nodename, u.release, u.version, u.machine};
    int printed = 0;
    for (int k = 0; k < 5; k++)
        if (wanted[k] && printf("%s%s", printed++ ? " " : "", values[k]) < 0) return 1;
    return putchar('\n') == -1;
}
