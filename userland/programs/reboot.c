/* reboot: write everything out and restart the machine. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <unistd.h>

int main(void) {
    sync();
    tcdrain(1); /* the last lines reach the terminal before the machine stops */
    reboot(RB_AUTOBOOT);
    fprintf(stderr, "reboot: %s\n", strerror(errno));
    return 1;
}
