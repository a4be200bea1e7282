/* Files and directories: create, stat, truncate, rename, links and symbolic links, getdents,
   chdir, chmod and access, the rights of an ordinary user, and uname. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* Takes a small tree under /tmp through the file calls, with later steps built on earlier ones.
   The file a is written, resized and renamed to b, then b gains a hard and a symbolic link, and
   the listing, working-directory and user-rights steps use those names. cleanup runs before and
   after, so leftovers of these names do not disturb a new run. Only a forked child gives up its
   user rights, since the parent still has to remove everything. */
#define DIR "/tmp/sys-files"

static void cleanup(void) {
    unlink(DIR "/b");
    unlink(DIR "/c");
    unlink(DIR "/link");
    unlink(DIR "/hard");
    unlink(DIR "/private");
    rmdir(DIR "/sub");
    rmdir(DIR);
}

/* Fetches raw directory records until getdents64 gives 0 or an error, so a directory that cannot
   be opened counts as holding no names. */
static int has_name(const char* dir, const char* name) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    char buf[2048];
    int found = 0, got;
    while ((got = getdents64(fd, buf, sizeof buf)) > 0)
        for (int off = 0; off < got;) {
            struct dirent64* d = (struct dirent64*)(buf + off);
            if (!strcmp(d->d_name, name)) found = 1;
            /* Records differ in length, so d_reclen leads to the next one, not sizeof. */
            off += d->d_reclen;
        }
    close(fd);
    return found;
}

int main(void) {
    cleanup();
    CHECK_INT("mkdir", mkdir(DIR, 0755), 0);
    errno = 0;
    CHECK_INT("mkdir again", mkdir(DIR, 0755), -1);
    CHECK_INT("EEXIST", errno, EEXIST);
    int fd = open(DIR "/a", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK("create", fd >= 0);
    CHECK_INT("write", write(fd, "0123456789", 10), 10);
    struct stat st;
    CHECK_INT("fstat", fstat(fd, &st), 0);
    CHECK_INT("size", st.st_size, 10);
    CHECK("regular", S_ISREG(st.st_mode));
    /* umask returns the mask the file was created under and leaves 022 in force: an old mask of
       077 would make 0600 the expected mode. */
    CHECK_INT("mode", st.st_mode & 0777, 0644 & ~umask(022));
    CHECK_INT("ftruncate", ftruncate(fd, 4), 0);
    CHECK_INT("truncate grows", truncate(DIR "/a", 6), 0);
    CHECK_INT("stat", stat(DIR "/a", &st), 0);
    CHECK_INT("new size", st.st_size, 6);
    char buf[16] = {0};
    /* The offset is still 10 after the write, beyond the new size of 6, so without the seek the
       read would return 0. */
    lseek(fd, 0, SEEK_SET);
    CHECK_INT("read back", read(fd, buf, sizeof buf), 6);
    CHECK("kept and zero-filled", !memcmp(buf, "0123\0\0", 6));
    close(fd);
    CHECK_INT("rename", rename(DIR "/a", DIR "/b"), 0);
    CHECK("old name gone", access(DIR "/a", F_OK) < 0 && errno == ENOENT);
    CHECK_INT("link", link(DIR "/b", DIR "/hard"), 0);
    stat(DIR "/b", &st);
    CHECK_INT("two links", st.st_nlink, 2);
    CHECK_INT("symlink", symlink("b", DIR "/link"), 0);
    char text[16] = {0};
    /* readlink adds no terminator; the zeroed buffer supplies it for the string check that
       follows. */
    CHECK_INT("readlink", readlink(DIR "/link", text, sizeof text), 1);
    CHECK_STR("link text", text, "b");
    CHECK_INT("lstat", lstat(DIR "/link", &st), 0);
    CHECK("lstat sees the link", S_ISLNK(st.st_mode));
    CHECK_INT("stat follows", stat(DIR "/link", &st), 0);
    CHECK("stat sees the file", S_ISREG(st.st_mode));
    CHECK_INT("mkdir sub", mkdir(DIR "/sub", 0700), 0);
    CHECK("getdents lists the file", has_name(DIR, "b"));
    CHECK("getdents lists the link", has_name(DIR, "link"));
    CHECK("getdents lists dot", has_name(DIR, "."));
    CHECK("getdents lists no removed name", !has_name(DIR, "a"));
    errno = 0;
    CHECK_INT("rmdir of a full directory", rmdir(DIR), -1);
    CHECK_INT("ENOTEMPTY", errno, ENOTEMPTY);
    CHECK_INT("chdir", chdir(DIR "/sub"), 0);
    char cwd[64];
    CHECK_STR("getcwd", getcwd(cwd, sizeof cwd), DIR "/sub");
    CHECK_INT("chdir ..", chdir(".."), 0);
    CHECK_INT("relative open", access("b", R_OK), 0);
    /* Leaves the directory that cleanup is going to remove. */
    chdir("/");

    /* An ordinary user: no way into a private file or directory, no chmod of others' files. */
    fd = open(DIR "/private", O_CREAT | O_WRONLY, 0600);
    close(fd);
    CHECK_INT("chmod", chmod(DIR "/private", 0600), 0);
    pid_t pid = fork();
    if (pid == 0) {
        /* The group must change first: after setuid the process no longer has the right to change
           it. */
        if (setgid(1000) || setuid(1000)) _exit(10);
        if (open(DIR "/private", O_RDONLY) >= 0 || errno != EACCES) _exit(11);
        if (access(DIR "/private", R_OK) == 0) _exit(12);
        if (chdir(DIR "/sub") == 0 || errno != EACCES) _exit(13);
        if (chmod(DIR "/b", 0777) == 0 || errno != EPERM) _exit(14);
        if (setuid(0) == 0) _exit(15);
        if (access(DIR "/b", R_OK) != 0) _exit(16);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    /* The raw status holds the exit code in its second byte, so a stop at step 11 shows as 2816
       (11 * 256). */
    CHECK_INT("an ordinary user is refused (exit code names the step)", status, 0);

    cleanup();
    CHECK("all removed", access(DIR, F_OK) < 0);
    return tt_done();
}
