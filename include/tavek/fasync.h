// Owners of open files that asked for a signal when the file becomes ready.
#pragma once
#include <tavek/types.h>

struct file;
struct file_owner;

constexpr int FASYNC_MAGIC = 0x4601;

struct fasync_struct {
    int magic;
    int fa_fd;
    fasync_struct* fa_next;
    file* fa_file;
};

// Reasons reported with the signal: the poll class 0x20000 and what happened.
enum : int {
    POLL_IN = 0x20001,
    POLL_OUT = 0x20002,
    POLL_MSG = 0x20003,
    POLL_ERR = 0x20004,
    POLL_PRI = 0x20005,
    POLL_HUP = 0x20006,
};

extern "C" {
int fasync_helper(int fd, file* f, int on, fasync_struct** list);
void kill_fasync(fasync_struct** list, int sig, int band);
void __kill_fasync(fasync_struct* first, int sig, int band);
// Signals the owner of an open file: a task, or a process group when fo_pid is negative.
void send_sigio(file_owner* owner, int fd, int band);
}
