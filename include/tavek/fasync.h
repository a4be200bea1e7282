// Owners of open files that asked for a signal when the file becomes ready.
#pragma once
#include <tavek/types.h>

struct file;

constexpr int FASYNC_MAGIC = 0x4601;

struct fasync_struct {
    int magic;
    int fa_fd;
    fasync_struct* fa_next;
    file* fa_file;
};

// Bands of the signal: input ready, output possible.
enum : int { POLL_IN = 1, POLL_OUT = 2 };

extern "C" {
int fasync_helper(int fd, file* f, int on, fasync_struct** list);
void kill_fasync(fasync_struct** list, int sig, int band);
}
