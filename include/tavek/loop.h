// Loop devices: block major 7, each minor served by a regular file or another block device,
// optionally through a transfer that transforms the data.
#pragma once
#include <tavek/types.h>
#include <asm/semaphore.h>
#include <tavek/abi/loop.h>

struct buffer_head;
struct file;

constexpr int LOOP_MAJOR = 7;
constexpr int MAX_LOOP_TRANSFERS = 20;

enum : int { LO_FLAGS_FILE_BACKED = 1, LO_FLAGS_READ_ONLY = 2 };
enum : int { LO_TRANSFER_NONE = 0, LO_TRANSFER_XOR = 1 };
enum : int { LO_UNBOUND = 0, LO_BOUND = 1, LO_RUNDOWN = 2 };

struct loop_device;
// Direction 0 moves size bytes from the backing side (raw) to the caller's side (loop).
using loop_transfer_fn = int (*)(loop_device* lo, int direction, char* raw, char* loop, int size,
                                 int block);

struct loop_device {
    int number;
    int open_count;
    dev_t backing_device;
    int offset;
    int transfer_type;
    int key_size;
    int flags;
    loop_transfer_fn transfer;
    char name[LOOP_NAME_SIZE];
    u8 key[LOOP_KEY_SIZE];
    u32 init_words[2];
    uid_t key_owner;
    int (*transfer_ioctl)(loop_device* lo, int command, unsigned long argument);
    file* backing_file;
    void* transfer_data;
    u8 transfer_reserved[48];
    u32 saved_alloc_mask;
    u32 lock;
    buffer_head* queue_head;
    buffer_head* queue_tail;
    int state;
    semaphore thread_sem;
    semaphore control_sem;
    semaphore work_sem;
    int pending;  // atomic
};

struct loop_transfer {
    int number;
    loop_transfer_fn transfer;
    int (*init)(loop_device* lo, const loop_status* info);
    int (*release)(loop_device* lo);
    int (*ioctl)(loop_device* lo, int command, unsigned long argument);
    void (*lock)(loop_device* lo);
    void (*unlock)(loop_device* lo);
};

extern "C" {
extern int max_loop;
int loop_register_transfer(loop_transfer* t);
int loop_unregister_transfer(int number);
}
