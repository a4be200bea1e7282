/*
 * Declares the calls that wait for children, and the macros that decode their status word.
 */
#ifndef _SYS_WAIT_H
#define _SYS_WAIT_H
#include <sys/types.h>
#define WNOHANG 1
#define WUNTRACED 2
/* Status 0x0300 is an exit with code 3; 0x137f is a stop by signal 0x13. */
#define WIFEXITED(s) (((s) & 0x7f) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFSTOPPED(s) (((s) & 0xff) == 0x7f)
#define WSTOPSIG(s) (((s) >> 8) & 0xff)
#define WIFSIGNALED(s) (((s) & 0x7f) != 0 && ((s) & 0x7f) != 0x7f)
#define WTERMSIG(s) ((s) & 0x7f)
__BEGIN_DECLS
pid_t waitpid(pid_t pid, int* status, int options);
pid_t wait(int* status);
__END_DECLS
#endif
