/* SysRq through the keyboard: the task list, the log level, the help line, the emergency sync
   and read-only remount of the root, and the sysctl switch that turns the key off. The key
   script holds Shift and right Alt, presses Help and types the action's letter. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mount.h>
#include <tavektest.h>
#include <unistd.h>

static void say(const char* text) { write(1, text, strlen(text)); }

static void pause_ms(int ms) {
    struct pollfd none = {-1, 0, 0};
    poll(&none, 0, ms);
}

/* Tells the script to go on, then gives the keys and the action time. */
static void phase(const char* name) {
    say("kbd: ready ");
    say(name);
    say("\n");
    pause_ms(1500);
}

static int read_file(const char* path, char* buf, int len) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -errno;
    int n = (int)read(fd, buf, len - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

static int write_file(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -errno;
    int n = (int)write(fd, text, strlen(text));
    close(fd);
    return n < 0 ? -errno : 0;
}

int main(void) {
    char buf[128];
    phase("tasks");
    phase("loglevel");
    CHECK("the printk levels read", read_file("/proc/sys/kernel/printk", buf, sizeof buf) > 0);
    CHECK("the console level is 5", buf[0] == '5' && buf[1] != '0');
    CHECK_INT("back to 7", write_file("/proc/sys/kernel/printk", "7 4 1 7\n"), 0);
    phase("help");
    phase("release-order");
    say("kbd: release-order done\n");

    CHECK_INT("the root writable", mount("/dev/ram0", "/", "ext2", MS_REMOUNT, 0), 0);
    CHECK_INT("a file written", write_file("/root/sysrq-sync", "kept\n"), 0);
    phase("sync");
    phase("unmount");
    errno = 0;
    CHECK("the root is read-only now",
          open("/root/after-unmount", O_WRONLY | O_CREAT, 0644) < 0 && errno == EROFS);
    CHECK("the file written before is there",
          read_file("/root/sysrq-sync", buf, sizeof buf) == 5 && !strcmp(buf, "kept\n"));

    CHECK_INT("SysRq off", write_file("/proc/sys/kernel/sysrq", "0\n"), 0);
    phase("off");
    say("kbd: off done\n");
    CHECK_INT("SysRq on again", write_file("/proc/sys/kernel/sysrq", "1\n"), 0);
    return tt_done();
}
