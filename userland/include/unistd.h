/*
 * Declares the process, descriptor, path and identity calls, with the constants their arguments
 * take. The heap in malloc.c grows through sbrk, and opendir and closedir release their
 * descriptors through close.
 */
#ifndef _UNISTD_H
#define _UNISTD_H
#include <_cdefs.h>
#include <sys/types.h>

#define STDIN_FILENO 0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
/* F_OK is 0 and asks only whether the path exists; the other three are bits that can be combined. */
#define F_OK 0
#define X_OK 1
#define W_OK 2
#define R_OK 4

__BEGIN_DECLS
/* Raw entry: number and up to six arguments; -1 with errno set on failure. */
long syscall(long number, ...);

ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
int close(int fd);
off_t lseek(int fd, off_t offset, int whence);
int dup(int fd);
int dup2(int fd, int to);
/* fds[0] is the read end and fds[1] the write end. */
int pipe(int fds[2]);
int unlink(const char* path);
int rmdir(const char* path);
int mkdir(const char* path, mode_t mode);
int chdir(const char* path);
int access(const char* path, int mode);
int ioctl(int fd, unsigned long request, ...);
pid_t getpid(void);
pid_t getppid(void);
uid_t getuid(void);
uid_t geteuid(void);
gid_t getgid(void);
gid_t getegid(void);
pid_t fork(void);
int execve(const char* path, char* const argv[], char* const envp[]);
/* Also declared in sys/wait.h; the two must stay identical, since a source may include both. */
pid_t waitpid(pid_t pid, int* status, int options);
int kill(pid_t pid, int sig);
unsigned int alarm(unsigned int seconds);
int pause(void);
int brk(void* end);
/* Returns the old break, which is the start of the new space, or (void*)-1 on failure. */
void* sbrk(long increment);
/* Ends the process without running atexit functions, which exit does run. */
__noreturn void _exit(int status);
int sync(void);
int setpgid(pid_t pid, pid_t pgid);
pid_t getpgrp(void);
pid_t getpgid(pid_t pid);
pid_t setsid(void);
int setuid(uid_t uid);
int setgid(gid_t gid);
pid_t tcgetpgrp(int fd);
int tcsetpgrp(int fd, pid_t pgrp);
int isatty(int fd);
int tcdrain(int fd);
char* getcwd(char* buf, size_t size);
int rename(const char* from, const char* to);
int link(const char* from, const char* to);
int symlink(const char* text, const char* path);
/* The text is not null-terminated; its length is the return value. */
ssize_t readlink(const char* path, char* buf, size_t size);
int chown(const char* path, uid_t uid, gid_t gid);
int fchdir(int fd);
int chroot(const char* path);
int truncate(const char* path, off_t length);
int ftruncate(int fd, off_t length);
__END_DECLS

#endif
