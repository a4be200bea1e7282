/* Volumes left clean before the machine stops. */
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <tool_shutdown.h>
#include <unistd.h>

/* Mount points are read from /proc/mounts and unmounted, last listed first; the root is then
   remounted read-only, with a sync before and after. */
enum { MOUNTS_MAX = 64 };

void stop_file_systems(void) {
    static char text[8192];
    char* point[MOUNTS_MAX];
    int count = 0;
    int fd = open("/proc/mounts", O_RDONLY);
    if (fd >= 0) {
        size_t len = 0;
        ssize_t n;
        while (len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0) len += (size_t)n;
        close(fd);
        text[len] = 0;
        /* Each line: device, mount point, type, options; only the point is needed. */
        for (char* line = text; *line && count < MOUNTS_MAX;) {
            char* end = strchr(line, '\n');
            /* Ending the line here keeps the searches for spaces from running into the next one. */
            if (end) *end = 0;
            char* at = strchr(line, ' ');
            if (at) {
                char* stop = strchr(++at, ' ');
                if (stop) *stop = 0;
                /* The root is left out because it gets its own remount at the end. point keeps
                   addresses inside text, so text must stay as it is until the unmounts are done. */
                if (strcmp(at, "/")) point[count++] = at;
            }
            if (!end) break;
            line = end + 1;
        }
    }
    sync();
    /* Going backwards takes a mount listed after its parent first: /mnt/usb before /mnt. One that
       will not unmount is made read-only instead. */
    while (count--)
        if (umount2(point[count], 0) < 0) mount(0, point[count], 0, MS_REMOUNT | MS_RDONLY, 0);
    mount(0, "/", 0, MS_REMOUNT | MS_RDONLY, 0);
    sync();
}
