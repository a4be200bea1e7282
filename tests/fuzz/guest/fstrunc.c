/* Cuts a file on the volume on /dev/hda short, then removes it: mounts it (fuzz_fs, ext2 when
   unset), truncates trunc_path to trunc_size bytes, unlinks it, syncs and unmounts, printing
   each result. The host damages the file's blocks beforehand and checks the volume after. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

static const char* result(int r) { return r < 0 ? strerror(errno) : "ok"; }

/* Each line out on the wire before the next call, so that the kernel's reports of that call
   do not land in the middle of it. */
static void say(const char* what, const char* how) {
    printf("fstrunc: %s %s\n", what, how);
    tcdrain(1);
}

int main(void) {
    const char* type = getenv("fuzz_fs");
    const char* path = getenv("trunc_path");
    const char* size = getenv("trunc_size");
    if (!type) type = "ext2";
    if (!path || !size) {
        printf("fstrunc: trunc_path and trunc_size are needed\n");
        return 2;
    }
    if (mount("/dev/hda", "/mnt", type, 0, 0) < 0) {
        printf("fstrunc: mount: %s\n", strerror(errno));
        return 1;
    }
    char file[256];
    snprintf(file, sizeof file, "/mnt/%s", path);
    say("truncate", result(truncate(file, atol(size))));
    say("unlink", result(unlink(file)));
    sync();
    say("unmount", result(umount2("/mnt", 0)));
    printf("fstrunc: done\n");
    return 0;
}
