/* poweroff: leave every volume clean and switch the machine off. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <tool_shutdown.h>
#include <unistd.h>

int main(void) {
    stop_file_systems();
    tcdrain(1); /* the last lines reach the terminal before the machine stops */
    reboot(RB_POWER_OFF);
    fprintf(stderr, "poweroff: %s\n", strerror(errno));
    return 1;
}
