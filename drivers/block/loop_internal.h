// What the loop driver's two halves share.
#pragma once
#include <tavek/loop.h>

struct request_queue;

extern loop_device* loop_devices;
extern int* loop_sizes;
extern int* loop_block_sizes;
extern loop_transfer* loop_transfers[MAX_LOOP_TRANSFERS];

// The soft block size of a backing device, 1024 when it has none.
int loop_block_size(dev_t dev);
int loop_thread(void* argument);
extern "C" int loop_make_request(request_queue* q, int direction, buffer_head* bh);
