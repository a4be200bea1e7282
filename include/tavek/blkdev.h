// The block request road: request queues with their elevator and request pools, the
// per-major block tables, and the generic disks that partition readers walk.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/wait.h>
#include <tavek/interrupt.h>

// Carries a buffer head from the block layer's callers to the driver that moves its data. A
// request_queue holds the hooks that decide how a buffer joins a blkdev_request on its pending
// list, plus the handler a driver passes to blk_init_queue. Requests are taken from two pools and
// point back to their queue, so completion code can work from the request alone. Beside the queues
// stand tables indexed by major and then minor, and linked gendisk records that describe units and
// partitions.
struct buffer_head;
struct request_queue;
struct blkdev_request;
struct block_device_operations;
struct kmem_cache;
struct completion;

// Directions of a transfer.
enum : int { READ = 0, WRITE = 1, READA = 2 };

enum : int { MERGE_NONE = 0, MERGE_FRONT = 1, MERGE_BACK = 2 };

constexpr int MAX_BLKDEV = 255;
constexpr int MAX_SEGMENTS = 128;
constexpr int MAX_SECTORS_DEFAULT = 255;
// The fewest requests a queue runs with in each direction.
constexpr int BLK_MIN_REQUESTS = 4;

inline int major_of(dev_t dev) { return dev >> 8; }
inline int minor_of(dev_t dev) { return dev & 0xff; }
// The minor is ORed in without a mask, so it has to lie in 0 to 255. make_dev(3, 65) is 0x341,
// from which major_of gives back 3 and minor_of 65; a minor of 256 would turn major 2 into major
// 3.
constexpr dev_t make_dev(int major, int minor) { return dev_t((major << 8) | minor); }
// A major's row of a per-minor table; major 255 has none.
inline int* blk_table_row(int* const* table, dev_t dev) {
    // The tables hold entries 0 to 254, so index 255 would read past their end. A null result also
    // covers a major whose entry is null, so the row needs a test before it is indexed by minor.
    return major_of(dev) < MAX_BLKDEV ? table[major_of(dev)] : nullptr;
}

// The count does not follow from the links, so taking or returning a request has to change both
// together.
struct request_free_list {
    int count;
    list_link list;
};

// candidate points at the caller's own pointer, which lets the function hand back the request it
// chose along with its int result.
typedef int (*elevator_merge_fn)(request_queue* q, blkdev_request** candidate,
                                 list_link* scan_stop, buffer_head* bh, int direction,
                                 int max_sectors);
typedef void (*elevator_merge_requests_fn)(blkdev_request* req, blkdev_request* next);

struct elevator {
    int read_latency;
    int write_latency;
    elevator_merge_fn merge_fn;
    elevator_merge_requests_fn merge_requests_fn;
    int queue_id;
};

typedef void (*request_fn)(request_queue* q);
// Front and back checks share this signature and the end is not an argument, which is why a queue
// keeps a separate hook for each end.
typedef int (*merge_request_check_fn)(request_queue* q, blkdev_request* req, buffer_head* bh,
                                      int max_segments);
typedef int (*merge_requests_check_fn)(request_queue* q, blkdev_request* req,
                                       blkdev_request* next, int max_segments);
typedef int (*make_request_fn)(request_queue* q, int direction, buffer_head* bh);
typedef void (*plug_device_fn)(request_queue* q, dev_t dev);

struct request_queue {
    // One pool each for READ and WRITE. READA is 2, past the end of this array and of
    // request_waiters, so a read-ahead has to become READ before it picks a slot.
    request_free_list free_lists[2];
    int total_requests;
    int batch;
    list_link pending;
    // Held by value, so changing one queue's latencies touches neither other queues nor the const
    // elevator_default.
    elevator elevator;
    request_fn request_handler;
    merge_request_check_fn back_merge_check;
    merge_request_check_fn front_merge_check;
    merge_requests_check_fn merge_requests_check;
    make_request_fn make_request;
    plug_device_fn plug;
    void* queue_data;
    // Embedded in the queue, so scheduling an unplug needs no allocation. There is one entry per
    // queue, which therefore can be linked into one task queue at a time.
    task_queue_entry unplug_entry;
    u8 plugged;
    u8 head_active;
    u32 bounce_limit_page;
    u32 lock_word;
    wait_queue_head request_waiters[2];
};

struct blkdev_request {
    // The only link in the record: a request sits either on a free list or on a pending list, and
    // has to leave one before it joins the other.
    list_link link;
    int elevator_sequence;
    int status;  // -1 free, 1 active
    dev_t device;
    int command;
    int errors;
    u32 start_time;
    u32 sector;
    u32 sector_count;
    // sector, sector_count and current_sectors each have a layer_ twin below. Code that advances
    // or merges a request has to consider both sets.
    u32 layer_sector;
    u32 layer_sector_count;
    u32 segments;
    u32 hw_segments;
    u32 current_sectors;
    u32 layer_current_sectors;
    void* special;
    char* buffer;
    completion* waiter;
    // Head and tail of a chain linked through b_req_next. Keeping the tail lets a buffer be
    // appended without walking the chain, but a merge at the back must then move last_bh too.
    buffer_head* first_bh;
    buffer_head* last_bh;
    // blkdev_release_request gets no queue argument, so this is its way back to the pool's owner.
    request_queue* queue;
};

// Valid only for a link inside a request. The pending and free list heads are bare links in the
// queue, so a walk has to stop at the head before converting it.
inline blkdev_request* request_of(list_link* l) { return container_of(l, blkdev_request, link); }

enum : int { REQUEST_FREE = -1, REQUEST_ACTIVE = 1 };

typedef request_queue* (*queue_lookup_fn)(dev_t dev);

struct blk_dev_struct {
    request_queue default_queue;
    // Takes a full device number, so a major with several units can give each its own queue
    // instead of sharing default_queue.
    queue_lookup_fn queue;
    void* data;
};

struct disk_partition {
    u32 start_sector;
    u32 sector_count;
    void* device_handle;
};

struct gendisk {
    int major;
    const char* major_name;
    // Splits a minor into unit and partition: with a shift of 4, minor 35 is unit 2, partition 3,
    // because 35 >> 4 is 2 and 35 & 15 is 3.
    int minor_shift;
    int max_partitions;
    disk_partition* partitions;
    int* sizes;
    int unit_count;
    void* driver_data;
    // The list link lives in the disk record itself, so a gendisk can be on one list at a time and
    // must stay allocated while it is linked.
    gendisk* next;
    block_device_operations* fops;
    void** device_handles;
    u8* unit_flags;
};

// User records of the partition and elevator ioctls.
struct blk_partition_request {
    int op;
    int flags;
    int datalen;
    u32 data;  // user address of a blk_partition_desc
};
static_assert(sizeof(blk_partition_request) == 16);
enum : int { BLK_PART_ADD = 1, BLK_PART_DELETE = 2 };

struct blk_partition_desc {
    s64 start;
    s64 length;
    int pno;
    char devname[64];
    char volname[64];
    // The fields before it end at byte 148. Spelling out the last four bytes keeps the size at 152
    // even where s64 needs less than 8-byte alignment.
    u32 padding;
};
static_assert(sizeof(blk_partition_desc) == 152);
static_assert(__builtin_offsetof(blk_partition_desc, devname) == 20);

struct elevator_ioctl_arg {
    int queue_id;
    int read_latency;
    int write_latency;
    int max_bomb_segments;  // returned as 0, ignored when set
};
static_assert(sizeof(elevator_ioctl_arg) == 16);

// The generic block ioctls.
enum : u32 {
    BLK_SET_READONLY = 0x2000125d,
    BLK_GET_READONLY = 0x2000125e,
    BLK_GET_SIZE = 0x20001260,
    BLK_FLUSH = 0x20001261,
    BLK_SET_READAHEAD = 0x20001262,
    BLK_GET_READAHEAD = 0x20001263,
    BLK_GET_SECTOR_SIZE = 0x20001268,
    BLK_PARTITION = 0x20001269,
    BLK_GET_ELEVATOR = 0x4004126a,
    BLK_SET_ELEVATOR = 0x8004126b,
    BLK_GET_BLOCK_SIZE = 0x40041270,
    BLK_SET_BLOCK_SIZE = 0x80041271,
    BLK_GET_SIZE64 = 0x40041272,
};

extern "C" {
// Request layer.
extern kmem_cache* request_cache;
extern int elevator_queue_counter;
extern unsigned long blk_max_low_pfn;
extern unsigned long blk_max_pfn;
extern const elevator elevator_default;

// 0, or -ENOMEM when either direction got fewer than BLK_MIN_REQUESTS requests.
int blk_init_queue(request_queue* q, request_fn handler);
void request_pool_init(request_queue* q);
int blk_grow_request_list(request_queue* q, int n);
void blk_cleanup_queue(request_queue* q);
void blk_queue_headactive(request_queue* q, int active);
// Swaps the make_request hook; a replacement has the same signature as queue_make_request and so
// receives each buffer head itself rather than a finished request.
void blk_queue_make_request(request_queue* q, make_request_fn fn);
void blk_queue_bounce_limit(request_queue* q, u64 dma_limit);
void elevator_setup(elevator* e, const elevator* model);

void submit_bh(int direction, buffer_head* bh);
void ll_rw_block(int direction, int count, buffer_head* bhs[]);
void generic_make_request(int direction, buffer_head* bh);
request_queue* blk_get_queue(dev_t dev);
int queue_make_request(request_queue* q, int direction, buffer_head* bh);

// Takes void* rather than request_queue* so that it can serve as a task queue callback, with the
// queue as its data.
void generic_unplug_device(void* queue);
void default_plug(request_queue* q, dev_t dev);
int end_that_request_first(blkdev_request* req, int uptodate, const char* name);
void end_that_request_last(blkdev_request* req);
void blkdev_release_request(blkdev_request* req);
blkdev_request* request_get(request_queue* q, int direction);
blkdev_request* request_get_wait(request_queue* q, int direction);
int blk_seg_merge_ok(buffer_head* first, buffer_head* second);
// This and the next two fit the queue's back_merge_check, front_merge_check and
// merge_requests_check hooks; a driver with tighter segment rules can install its own instead.
int default_back_merge(request_queue* q, blkdev_request* req, buffer_head* bh, int max_segments);
int default_front_merge(request_queue* q, blkdev_request* req, buffer_head* bh, int max_segments);
int default_merge_requests(request_queue* q, blkdev_request* req, blkdev_request* next,
                           int max_segments);
void try_merge_next(request_queue* q, blkdev_request* req, int max_sectors, int max_segments);
void disk_stat_account(dev_t dev, int command, u32 sectors, int new_io);

int elevator_default_merge(request_queue* q, blkdev_request** candidate, list_link* scan_stop,
                           buffer_head* bh, int direction, int max_sectors);
void elevator_default_merge_requests(blkdev_request* req, blkdev_request* next);
int elevator_noop_merge(request_queue* q, blkdev_request** candidate, list_link* scan_stop,
                        buffer_head* bh, int direction, int max_sectors);
void elevator_noop_merge_requests(blkdev_request* req, blkdev_request* next);
int buffer_between(buffer_head* bh, blkdev_request* req, list_link* pending);

// Per-major tables.
extern blk_dev_struct blk_dev[MAX_BLKDEV];
extern int read_ahead[MAX_BLKDEV];
// Unlike read_ahead, which has one value per major, this and the next four tables hold pointers to
// per-minor rows, the form that blk_table_row reads.
extern int* blk_size[MAX_BLKDEV];
extern int* blksize_size[MAX_BLKDEV];
extern int* hardsect_size[MAX_BLKDEV];
extern int* max_readahead[MAX_BLKDEV];
extern int* max_sectors[MAX_BLKDEV];
// Eight 32-bit words give each major 256 bits, one per minor: minor 37 falls in word 1. There is
// no row for major 255.
extern u32 readonly_bits[MAX_BLKDEV][8];

int is_read_only(dev_t dev);
void set_device_ro(dev_t dev, int flag);
int blk_hardsect_size(dev_t dev);
int blk_ioctl(dev_t dev, unsigned int command, unsigned long argument);
int partition_ioctl(dev_t dev, unsigned long argument);
int partition_add(dev_t dev, const blk_partition_desc* desc);
int partition_delete(dev_t dev, const blk_partition_desc* desc);
int elevator_get_ioctl(elevator* e, unsigned long argument);
int elevator_set_ioctl(elevator* e, unsigned long argument);
int block_boot_init();

// Generic disks.
extern gendisk* gendisk_head;
extern gendisk* gendisk_by_major[MAX_BLKDEV];
void add_gendisk(gendisk* disk);
void del_gendisk(gendisk* disk);
gendisk* get_gendisk(dev_t dev);
int for_each_gendisk(int (*fn)(gendisk* disk, void* data), void* data);
}
