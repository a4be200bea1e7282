/* reboot: leave every volume clean and restart the machine. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <tool_shutdown.h>
#include <unistd.h>

int main(void) {
    stop_file_systems();
    tcdrain(1); /* the last lines reach the terminal before the machine stops */
    reboot(RB_AUTOBOOT);
    fprintf(stderr, "reboot: %s\n", strerror(errno));
    return 1;
}
