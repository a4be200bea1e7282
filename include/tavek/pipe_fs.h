// Pipes: the one-page byte queue behind an anonymous pipe or a FIFO, and the file operations
// of its read, write and read-write ends.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>

struct inode;
struct file;
struct file_operations;
struct vfsmount;
struct poll_wait_table;

constexpr u32 PIPE_BUFFER_SIZE = 4096;
constexpr u32 PIPE_BUF = 4096;
constexpr u32 PIPE_FS_MAGIC = 0x50495045;

struct pipe_inode_info {
    wait_queue_head wait;
    char* base;
    u32 len;
    u32 start;
    u32 readers;
    u32 writers;
    u32 waiting_readers;
    u32 waiting_writers;
    u32 r_counter;
    u32 w_counter;
};
static_assert(sizeof(pipe_inode_info) == 48);

extern "C" {
extern vfsmount* pipe_mnt;
extern const file_operations read_pipe_fops, write_pipe_fops, rdwr_pipe_fops;
extern const file_operations read_fifo_fops, write_fifo_fops, rdwr_fifo_fops;
inode* pipe_new(inode* i);
void pipe_free(inode* i);
void pipe_wait(inode* i);
int fifo_open(inode* i, file* f);
ssize_t pipe_read(file* f, char* buffer, size_t count, loff_t* pos);
ssize_t pipe_write(file* f, const char* buffer, size_t count, loff_t* pos);
unsigned int pipe_poll(file* f, poll_wait_table* table);
int pipe_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg);
}
