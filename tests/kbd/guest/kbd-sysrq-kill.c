/* SysRq kIll: every user task but init gets SIGKILL, this program and its child among them;
   init reports this program's end by signal 9 and goes on. */
#include <poll.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    if (fork() == 0)
        for (;;) pause();
    write(1, "kbd: ready kill\n", 16);
    struct pollfd none = {-1, 0, 0};
    poll(&none, 0, 20000);
    write(1, "kbd: still alive\n", 17);
    return 1;
}
