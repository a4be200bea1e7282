// The SCSI mid-layer: the records shared by upper drivers, the mid-layer and host adapters,
// the result word, the command road and the services every SCSI driver calls.
#pragma once
#include <tavek/types.h>
#include <tavek/blkdev.h>
#include <tavek/timer.h>
#include <tavek/wait.h>
#include <asm/semaphore.h>

// Ties the SCSI drivers together through a few linked records. A scsi_host_template describes an
// adapter driver, a scsi_host is one adapter, and its device list holds the units on it. An upper
// driver describes an operation in a scsi_request, which is paired with a Scsi_Cmnd through
// command and sreq, or fills a Scsi_Cmnd directly. Commands go down through scsi_dispatch_cmnd and
// the template's entry points and come back through scsi_done, with the outcome packed into the
// result word that the inline helpers take apart.
struct Scsi_Cmnd;
struct scsi_request;
struct scsi_device;
struct scsi_host;
struct scsi_host_template;
struct scsi_device_template;
struct loaded_module;
struct proc_entry;
struct task_struct;
struct file;
struct inode;

using scsi_done_fn = void (*)(Scsi_Cmnd* cmd);

constexpr u32 SCSI_CMND_MAGIC = 0xE25C23A5;
constexpr u32 SCSI_REQ_MAGIC = 0x75F6D354;
constexpr int SCSI_SENSE_BUFFERSIZE = 64;
constexpr int MAX_COMMAND_SIZE = 16;

// Embedded request status words.
enum : int {
    // The underlying type is int, so 0xFFFF below is 65535 and differs from this -1. Stored in a
    // signed 16-bit field, both would read back as -1 and a busy request would look free.
    RQ_SCSI_FREE = -1,
    RQ_SCSI_BUSY = 0xFFFF,
    RQ_SCSI_DONE = 0xFFFE,
    RQ_SCSI_DISCONNECTING = 0xFFE0,
};

// Command states, owners, dispositions and refusal reasons.
enum : u16 {
    SCSI_STATE_TIMEOUT = 0x1000,
    SCSI_STATE_FINISHED = 0x1001,
    SCSI_STATE_FAILED = 0x1002,
    SCSI_STATE_QUEUED = 0x1003,
    SCSI_STATE_UNUSED = 0x1006,
    SCSI_STATE_DISCONNECTING = 0x1008,
    SCSI_STATE_INITIALIZING = 0x1009,
    SCSI_STATE_BHQUEUE = 0x100A,
    SCSI_STATE_MLQUEUE = 0x100B,
};
enum : u16 {
    SCSI_OWNER_HIGHLEVEL = 0x100,
    SCSI_OWNER_MIDLEVEL = 0x101,
    SCSI_OWNER_LOWLEVEL = 0x102,
    SCSI_OWNER_ERROR_HANDLER = 0x103,
    SCSI_OWNER_BH_HANDLER = 0x104,
    SCSI_OWNER_NOBODY = 0x105,
};
enum : int {
    NEEDS_RETRY = 0x2001,
    SUCCESS = 0x2002,
    FAILED = 0x2003,
    ADD_TO_MLQUEUE = 0x2006,
    SCSI_MLQUEUE_HOST_BUSY = 0x1055,
    SCSI_MLQUEUE_DEVICE_BUSY = 0x1056,
};

// Data directions.
enum : u8 { SCSI_DATA_UNKNOWN = 0, SCSI_DATA_WRITE = 1, SCSI_DATA_READ = 2, SCSI_DATA_NONE = 3 };

// Status codes (the status byte shifted right by one).
enum : int {
    // These compare with what status_byte returns, not with the raw SCSI byte. A raw 0x02 becomes
    // 0x02 >> 1 = 1, CHECK_CONDITION, and a raw 0x28 becomes 0x14, QUEUE_FULL. Compared unshifted,
    // raw 0x02 would pass for CONDITION_GOOD.
    GOOD = 0x00,
    CHECK_CONDITION = 0x01,
    CONDITION_GOOD = 0x02,
    BUSY = 0x04,
    INTERMEDIATE_GOOD = 0x08,
    INTERMEDIATE_C_GOOD = 0x0A,
    RESERVATION_CONFLICT = 0x0C,
    COMMAND_TERMINATED = 0x11,
    QUEUE_FULL = 0x14,
};

// Host bytes.
enum : int {
    DID_OK = 0, DID_NO_CONNECT = 1, DID_BUS_BUSY = 2, DID_TIME_OUT = 3, DID_BAD_TARGET = 4,
    DID_ABORT = 5, DID_PARITY = 6, DID_ERROR = 7, DID_RESET = 8, DID_BAD_INTR = 9,
    DID_PASSTHROUGH = 10, DID_SOFT_ERROR = 11,
};

// Driver bytes and suggestions.
enum : int {
    // The low four bits hold the driver code and the high four a suggestion, so the two combine:
    // DRIVER_SENSE with SUGGEST_ABORT gives 0x28. A test of one part has to mask out the other
    // first.
    DRIVER_OK = 0, DRIVER_BUSY = 1, DRIVER_SOFT = 2, DRIVER_MEDIA = 3, DRIVER_ERROR = 4,
    DRIVER_INVALID = 5, DRIVER_TIMEOUT = 6, DRIVER_HARD = 7, DRIVER_SENSE = 8,
    SUGGEST_RETRY = 0x10, SUGGEST_ABORT = 0x20, SUGGEST_REMAP = 0x30, SUGGEST_DIE = 0x40,
    SUGGEST_SENSE = 0x80, SUGGEST_IS_OK = 0xFF,
};

// Sense keys.
enum : int {
    NO_SENSE = 0, RECOVERED_ERROR = 1, NOT_READY = 2, MEDIUM_ERROR = 3, HARDWARE_ERROR = 4,
    ILLEGAL_REQUEST = 5, UNIT_ATTENTION = 6, DATA_PROTECT = 7, BLANK_CHECK = 8,
    COPY_ABORTED = 0x0A, ABORTED_COMMAND = 0x0B, VOLUME_OVERFLOW = 0x0D, MISCOMPARE = 0x0E,
};

// Opcodes the mid-layer and the disk send.
enum : u8 {
    TEST_UNIT_READY = 0x00, REQUEST_SENSE = 0x03, READ_6 = 0x08, WRITE_6 = 0x0A, SEEK_6 = 0x0B,
    INQUIRY = 0x12, MODE_SENSE = 0x1A, START_STOP = 0x1B, ALLOW_MEDIUM_REMOVAL = 0x1E,
    READ_CAPACITY = 0x25, READ_10 = 0x28, WRITE_10 = 0x2A,
};

// The result word holds, from the lowest byte up, status, message, host and driver. For 0x08000002
// the helpers give status 1 (CHECK_CONDITION), message 0, host 0 (DID_OK) and driver 8
// (DRIVER_SENSE). The status helper also drops bit 0 and the top two bits of its byte.
inline int status_byte(u32 result) { return int((result >> 1) & 0x1F); }
inline int msg_byte(u32 result) { return int((result >> 8) & 0xFF); }
inline int host_byte(u32 result) { return int((result >> 16) & 0xFF); }
inline int driver_byte(u32 result) { return int((result >> 24) & 0xFF); }

// Abort and reset codes of old-style templates.
enum : int {
    SCSI_ABORT_SNOOZE = 0, SCSI_ABORT_SUCCESS = 1, SCSI_ABORT_PENDING = 2, SCSI_ABORT_BUSY = 3,
    SCSI_ABORT_NOT_RUNNING = 4, SCSI_ABORT_ERROR = 5,
};
enum : int {
    SCSI_RESET_SNOOZE = 0, SCSI_RESET_PUNT = 1, SCSI_RESET_SUCCESS = 2, SCSI_RESET_PENDING = 3,
    SCSI_RESET_WAKEUP = 4, SCSI_RESET_NOT_RUNNING = 5, SCSI_RESET_ERROR = 6,
    SCSI_RESET_BUS_RESET = 0x100, SCSI_RESET_HOST_RESET = 0x200,
};
enum : unsigned {
    SCSI_RESET_SYNCHRONOUS = 0x01, SCSI_RESET_ASYNCHRONOUS = 0x02,
    SCSI_RESET_SUGGEST_BUS_RESET = 0x04, SCSI_RESET_SUGGEST_HOST_RESET = 0x08,
};

// Command flags.
enum : u32 {
    WAS_RESET = 0x01, WAS_TIMEDOUT = 0x02, WAS_SENSE = 0x04, IS_RESETTING = 0x08,
    ASKED_FOR_SENSE = 0x20, SYNC_RESET = 0x40,
};

struct scsi_scratch {
    u32 data_ptr;
    u32 this_residual;
    u32 sg_entry;
    u32 sg_left;
    u32 buffer_bus_addr;
    u32 status_byte;
    u32 message_byte;
    u32 data_in_flag;
    u32 prev_phase;
    u32 phase;
};

// One operation with its retry counts, timer, buffers, sense data and result. The next, reset_link
// and done_next pointers are separate, so being on one list does not disturb membership of
// another.
struct Scsi_Cmnd {
    u32 magic;
    scsi_host* host;
    u16 state;
    u16 owner;
    scsi_device* device;
    scsi_request* sreq;
    Scsi_Cmnd* next;
    Scsi_Cmnd* reset_link;
    int eh_state;
    scsi_done_fn done;
    u32 serial_number;
    u32 serial_number_at_timeout;
    int retries;
    int allowed;
    int timeout_per_command;
    int total_timeout;
    int timeout;
    u8 timeout_stage;
    Scsi_Cmnd* done_next;
    u32 target;
    u32 lun;
    u32 channel;
    // Must not exceed MAX_COMMAND_SIZE: cmnd and saved_cmnd have 16 bytes each, and a longer block
    // would overwrite the fields behind them.
    u8 cmd_len;
    u8 saved_cmd_len;
    u8 data_direction;
    u8 saved_data_direction;
    u8 cmnd[MAX_COMMAND_SIZE];
    u32 request_bufflen;
    kernel_timer eh_timer;
    void* request_buffer;
    void** bounce_buffers;
    // The saved_ fields can keep the command's own block, length, direction, scatter-gather count
    // and underflow limit while another block occupies the live ones. A restore has to cover the
    // whole group, or the command would run with a mix of two set-ups.
    u8 saved_cmnd[MAX_COMMAND_SIZE];
    u16 saved_use_sg;
    u16 use_sg;
    u16 sglist_len;
    u16 abort_reason;
    u32 bufflen;
    void* buffer;
    u32 underflow;
    u32 saved_underflow;
    u32 transfer_size;
    int residual;
    blkdev_request request;
    u8 sense_buffer[SCSI_SENSE_BUFFERSIZE];
    u32 flags;
    unsigned finished_late : 1;
    scsi_done_fn host_done;
    scsi_scratch scratch;
    void* host_private;
    u32 result;
    u8 tag;
    u32 pid;
};

// The upper driver's description of an operation. It has its own result and sense buffer, so these
// can outlast the command, while retry progress and the timeout timer live in the Scsi_Cmnd.
struct scsi_request {
    u32 magic;
    u32 result;
    u8 sense_buffer[SCSI_SENSE_BUFFERSIZE];
    scsi_host* host;
    scsi_device* device;
    Scsi_Cmnd* command;
    blkdev_request request;
    u32 bufflen;
    void* buffer;
    int allowed;
    u8 data_direction;
    u8 cmd_len;
    u8 cmnd[MAX_COMMAND_SIZE];
    // Receives a Scsi_Cmnd, not the request, so a handler gets back to its scsi_request through
    // the command's sreq.
    scsi_done_fn done;
    int timeout_per_command;
    u16 use_sg;
    u16 sglist_len;
    u32 underflow;
};

// One logical unit, addressed by channel, id and lun. It embeds its request queue, so it must not
// be freed while the block layer can still reach that queue.
struct scsi_device {
    scsi_device* next;
    scsi_device* prev;
    wait_queue_head cmd_wait;
    scsi_host* host;
    request_queue request_queue;
    int device_active;
    u16 device_busy;
    int (*init_io)(Scsi_Cmnd* cmd);
    Scsi_Cmnd* commands;
    u32 id;
    u32 lun;
    u32 channel;
    u32 manufacturer;
    u32 sector_size;
    int attached;
    int detected;
    int access_count;
    void* hostdata;
    void* de;  // device-file handle: always empty
    s8 type;
    // Decides in scsi_lun_bits whether the LUN goes into the command block: up to 3 it does, from
    // 4 on it does not. The type is signed, so a negative level also counts as old.
    s8 scsi_level;
    // These three have the field widths of standard INQUIRY data and no room for a terminating
    // zero. Printing or comparing them needs an explicit length; a plain string call could run on
    // into the next field.
    char vendor[8];
    char model[16];
    char rev[4];
    u8 current_tag;
    u8 sync_min_period;
    u8 sync_max_offset;
    u8 queue_depth;
    // Neighbouring one-bit fields share a storage word, so setting one rewrites the others too.
    // Two contexts changing different flags at once can lose an update unless the same lock covers
    // both.
    unsigned online : 1;
    unsigned writeable : 1;
    unsigned removable : 1;
    unsigned random_access : 1;
    unsigned has_cmdblocks : 1;
    unsigned changed : 1;
    unsigned busy : 1;
    unsigned lockable : 1;
    unsigned slow_handshake : 1;
    unsigned tags_supported : 1;
    unsigned tags_enabled : 1;
    unsigned may_disconnect : 1;
    unsigned soft_reset : 1;
    unsigned sync_negotiate : 1;
    unsigned wide_negotiate : 1;
    unsigned single_lun : 1;
    unsigned was_reset : 1;
    unsigned expecting_cc_ua : 1;
    unsigned device_blocked : 1;
    unsigned ten : 1;
    unsigned remap : 1;
    unsigned starved : 1;
    int allow_revalidate;
};

struct scsi_host {
    scsi_host* next;
    scsi_device* devices;
    task_struct* eh_task;
    semaphore* eh_wait;
    semaphore* eh_notify;
    semaphore* eh_action;
    unsigned eh_active : 1;
    wait_queue_head host_wait;
    scsi_host_template* hostt;
    int host_active;
    u16 host_busy;
    u16 host_failed;
    u16 private_size;
    u16 host_no;
    int resetting;
    unsigned long last_reset;
    u32 max_id;
    u32 max_lun;
    u32 max_channel;
    unsigned long base;
    unsigned long io_port;
    u8 io_port_count;
    u8 dma_channel;
    unsigned irq;
    u32 unique_id;
    u8 max_cmd_len;
    int this_id;
    int can_queue;
    s16 commands_per_lun;
    u16 sg_table_size;
    u16 max_sectors;
    unsigned in_recovery : 1;
    unsigned isa_dma_only : 1;
    unsigned clustering : 1;
    unsigned high_memory_io : 1;
    unsigned loaded_as_module : 1;
    unsigned host_blocked : 1;
    unsigned host_self_blocked : 1;
    unsigned reverse_scan : 1;
    unsigned device_starved : 1;
    void (*set_queue_depths)(scsi_host* host, scsi_device* first);
    void* bus_device;
    // Adds no room of its own to the record: the bytes exist only if the allocation included them,
    // for example sizeof(scsi_host) + 64 for 64 private bytes. It has to stay the last member. The
    // alignment promised is 4 bytes, so a structure needing more cannot simply be placed at its
    // start.
    alignas(4) u8 private_data[];
};

// Template flag byte.
enum : u8 {
    SHT_ISA_DMA_ONLY = 0x80, SHT_CLUSTERING = 0x40, SHT_NEW_ERROR_HANDLING = 0x20,
    SHT_EMULATED = 0x10, SHT_HIGH_MEMORY_IO = 0x08,
};

// Linked through its own next field, so a template cannot be on two lists and must stay in memory
// while registered. Two generations of recovery hooks stand side by side, the eh_ group and the
// older abort and reset; SHT_NEW_ERROR_HANDLING in flags tells them apart.
struct scsi_host_template {
    scsi_host_template* next;
    loaded_module* module;
    proc_entry* proc_dir;
    int (*proc_info)(char* buffer, char** start, long offset, int length, int host_no,
                     int write);
    const char* name;
    int (*detect)(scsi_host_template* t);
    int (*revoke)(scsi_device* dev);
    int (*release)(scsi_host* host);
    const char* (*info)(scsi_host* host);
    int (*ioctl)(scsi_device* dev, int command, void* argument);
    // Has no completion callback, so the outcome has to be known by the time the call returns.
    // queuecommand is given done instead and can report completion later, for instance from an
    // interrupt.
    int (*command)(Scsi_Cmnd* cmd);
    int (*queuecommand)(Scsi_Cmnd* cmd, scsi_done_fn done);
    int (*eh_strategy)(scsi_host* host);
    int (*eh_abort)(Scsi_Cmnd* cmd);
    int (*eh_device_reset)(Scsi_Cmnd* cmd);
    int (*eh_bus_reset)(Scsi_Cmnd* cmd);
    int (*eh_host_reset)(Scsi_Cmnd* cmd);
    int (*abort)(Scsi_Cmnd* cmd);
    int (*reset)(Scsi_Cmnd* cmd, unsigned flags);
    int (*slave_attach)(int, int);
    int (*bios_param)(void* disk, dev_t dev, int* geometry);
    void (*set_queue_depths)(scsi_host* host, scsi_device* first);
    int can_queue;
    int this_id;
    u16 sg_table_size;
    u16 max_sectors;
    s16 cmd_per_lun;
    u8 present;
    u8 flags;
    const char* proc_name;
};

struct scsi_device_template {
    scsi_device_template* next;
    const char* name;
    const char* tag;
    loaded_module* module;
    u8 scsi_type;
    unsigned major;
    unsigned min_major;
    unsigned max_major;
    unsigned nr_dev;
    unsigned dev_noticed;
    unsigned dev_max;
    unsigned blk : 1;
    int (*detect)(scsi_device* dev);
    int (*init)();
    void (*finish)();
    int (*attach)(scsi_device* dev);
    void (*detach)(scsi_device* dev);
    int (*init_command)(Scsi_Cmnd* cmd);
};

// One scatter-gather entry.
struct scsi_sg {
    char* address;
    struct page* page;
    u32 offset;
    u32 dma_address;
    u32 length;
};
// Five 4-byte fields, so pointers have to be 32 bits wide. Entry n of a list starts at byte 20n,
// and a list of 16 entries takes 320 bytes.
static_assert(sizeof(scsi_sg) == 20);

// Registration kinds.
enum : int { MODULE_SCSI_HA = 1, MODULE_SCSI_DEV = 4 };

// Logging levels: ten 3-bit fields of scsi_logging_level.
enum : int {
    // These are shift counts, not masks: level 5 for the scan field is 5 << 6 = 0x140. scsi_log
    // tests for greater than, so with that setting scan messages at levels 0 to 4 print and level
    // 5 does not.
    SCSI_LOG_ERROR_SHIFT = 0, SCSI_LOG_TIMEOUT_SHIFT = 3, SCSI_LOG_SCAN_SHIFT = 6,
    SCSI_LOG_MLQUEUE_SHIFT = 9, SCSI_LOG_MLCOMPLETE_SHIFT = 12, SCSI_LOG_LLQUEUE_SHIFT = 15,
    SCSI_LOG_LLCOMPLETE_SHIFT = 18, SCSI_LOG_HLQUEUE_SHIFT = 21, SCSI_LOG_HLCOMPLETE_SHIFT = 24,
    SCSI_LOG_IOCTL_SHIFT = 27,
};

extern "C" {
extern u32 scsi_logging_level;
extern const u8 scsi_command_size[8];
extern scsi_host_template* scsi_hosts;
extern scsi_device_template* scsi_devicelist;
extern scsi_host* scsi_hostlist;
extern unsigned scsi_host_count;
extern unsigned scsi_max_host_no;
extern u32 max_scsi_luns;
extern const char* const scsi_device_types[14];
extern proc_entry* proc_scsi;
extern unsigned scsi_dma_free_sectors;
extern unsigned scsi_need_isa_buffer;

// Command blocks and the command road.
Scsi_Cmnd* scsi_allocate_device(scsi_device* dev, int wait, int interruptible);
void scsi_release_command(Scsi_Cmnd* cmd);
void scsi_release_command_only(Scsi_Cmnd* cmd);
void scsi_build_commandblocks(scsi_device* dev);
void scsi_drop_commandblocks(scsi_device* dev);
int scsi_dispatch_cmnd(Scsi_Cmnd* cmd);
void scsi_done(Scsi_Cmnd* cmd);
void scsi_bottom_half();
int scsi_resend_command(Scsi_Cmnd* cmd);
void scsi_command_finished(Scsi_Cmnd* cmd);
int scsi_queue_refused(Scsi_Cmnd* cmd, int reason);
int scsi_reset_provider(scsi_device* dev, int kind);

// Registration.
int scsi_register_module(int kind, void* templ);
// templ is untyped, and kind alone says what it points to: a scsi_host_template for
// MODULE_SCSI_HA, a scsi_device_template for MODULE_SCSI_DEV. The compiler cannot catch a
// mismatch, so pass the same pair as at registration.
int scsi_unregister_module(int kind, void* templ);
scsi_host* scsi_register(scsi_host_template* t, int private_size);
void scsi_unregister(scsi_host* host);
scsi_device* scsi_get_host_dev(scsi_host* host);
void scsi_free_host_dev(scsi_device* dev);
int scsi_link_device_template(scsi_device_template* t);
void scsi_unlink_device_template(scsi_device_template* t);
void scsi_host_no_parse(const char* list);
int scsi_host_no_add(const char* name, int number);
void scsi_host_names_free();

// The request-queue road.
int scsi_init_device_queue(scsi_device* dev, scsi_host* host);
scsi_request* scsi_allocate_request(scsi_device* dev);
void scsi_release_request(scsi_request* req);
void scsi_do_req(scsi_request* req, const void* cdb, void* buffer, unsigned length,
                 scsi_done_fn done, int timeout, int retries);
void scsi_wait_req(scsi_request* req, const void* cdb, void* buffer, unsigned length,
                   int timeout, int retries);
void scsi_do_cmd(Scsi_Cmnd* cmd, const void* cdb, void* buffer, unsigned length,
                 scsi_done_fn done, int timeout, int retries);
int scsi_queue_special_cmd(Scsi_Cmnd* cmd, int at_head);
int scsi_queue_special_req(scsi_request* req, int at_head);
void scsi_request_routine(request_queue* q);
void scsi_restart_queue(request_queue* q, Scsi_Cmnd* cmd);
Scsi_Cmnd* scsi_end_request(Scsi_Cmnd* cmd, int uptodate, int sectors);
void scsi_io_completion(Scsi_Cmnd* cmd, int good_sectors, int block_sectors);
void scsi_free_io_buffers(Scsi_Cmnd* cmd);
scsi_device_template* scsi_request_template(blkdev_request* req);
void scsi_block_requests(scsi_host* host);
void scsi_unblock_requests(scsi_host* host);
void scsi_report_bus_reset(scsi_host* host, int channel);
void scsi_register_blocked_host(scsi_host* host);
void scsi_deregister_blocked_host(scsi_host* host);

// Merging, scatter-gather and the DMA pool.
void scsi_choose_merge_fns(scsi_device* dev);
// The merge checks and command set-ups scsi_choose_merge_fns hands out.
int scsi_back_merge(request_queue* q, blkdev_request* r, buffer_head* bh, int max_segments);
int scsi_back_merge_clustered(request_queue* q, blkdev_request* r, buffer_head* bh, int max_segments);
int scsi_back_merge_dma_clustered(request_queue* q, blkdev_request* r, buffer_head* bh, int max_segments);
int scsi_front_merge(request_queue* q, blkdev_request* r, buffer_head* bh, int max_segments);
int scsi_front_merge_clustered(request_queue* q, blkdev_request* r, buffer_head* bh, int max_segments);
int scsi_front_merge_dma_clustered(request_queue* q, blkdev_request* r, buffer_head* bh, int max_segments);
int scsi_merge_requests(request_queue* q, blkdev_request* r, blkdev_request* next, int max_segments);
int scsi_merge_requests_clustered(request_queue* q, blkdev_request* r, blkdev_request* next, int max_segments);
int scsi_merge_requests_dma_clustered(request_queue* q, blkdev_request* r, blkdev_request* next, int max_segments);
int scsi_init_io(Scsi_Cmnd* cmd);
int scsi_init_io_clustered(Scsi_Cmnd* cmd);
int scsi_init_io_dma(Scsi_Cmnd* cmd);
int scsi_init_io_dma_clustered(Scsi_Cmnd* cmd);
void scsi_recount_segments(Scsi_Cmnd* cmd);
void* scsi_malloc(unsigned length);
// The caller supplies the length again, so it has to remember the size given to scsi_malloc
// together with the address.
int scsi_free(void* address, unsigned length);
void resize_dma_pool();
int scsi_init_dma_pool();

// Old-style completion and recovery.
void scsi_old_complete(Scsi_Cmnd* cmd);
int scsi_old_abort(Scsi_Cmnd* cmd, int reason);
int scsi_old_reset(Scsi_Cmnd* cmd, unsigned flags);
void scsi_mark_host_reset(scsi_host* host);
void scsi_note_bus_reset(scsi_host* host, int channel);
int scsi_old_update_timeout(Scsi_Cmnd* cmd, int ticks);
int scsi_old_reset_provider(Scsi_Cmnd* cmd, int kind);

// Timers and error recovery.
void scsi_add_timer(Scsi_Cmnd* cmd, int ticks, void (*routine)(Scsi_Cmnd*));
int scsi_delete_timer(Scsi_Cmnd* cmd);
// This routine and scsi_eh_command_timeout both match the routine parameter of scsi_add_timer, so
// the kind of recovery can be chosen when the timer is armed.
void scsi_old_command_timeout(Scsi_Cmnd* cmd);
void scsi_eh_command_timeout(Scsi_Cmnd* cmd);
void scsi_sleep(int ticks);
int scsi_block_when_processing_errors(scsi_device* dev);
int scsi_eh_reset_escalate(Scsi_Cmnd* cmd, int kind);
void scsi_old_sense_request(Scsi_Cmnd* cmd);
int scsi_old_sense_suggestion(Scsi_Cmnd* cmd);
int scsi_eh_disposition(Scsi_Cmnd* cmd);
int scsi_eh_sense_valid(const Scsi_Cmnd* cmd);
int scsi_eh_thread(void* host);
int scsi_unjam_host(scsi_host* host);

// The bus scan.
void scan_scsis(scsi_host* host, int single, u32 channel, u32 id, u32 lun);
u32 scsi_blacklist_flags(const u8* inquiry);
void scsi_print_inquiry(const u8* inquiry);
int scsi_lun0_level(u32 channel, u32 id, scsi_host* host);

// Names, printing and geometry.
void print_command(const u8* cdb);
void print_status(int status);
void print_sense(const char* devclass, Scsi_Cmnd* cmd);
void print_req_sense(const char* devclass, scsi_request* req);
void print_sense_data(const char* devclass, const u8* sense, dev_t dev);
int print_msg(const u8* msg);
void print_Scsi_Cmnd(Scsi_Cmnd* cmd);
void print_host_byte_name(u32 result);
void print_driver_byte_name(u32 result);
int scsicam_bios_param(void* disk, dev_t dev, int* geometry);

// /proc/scsi, boot options, start-up.
int scsi_proc_devices_read(char* buffer, char** start, long offset, int length);
int scsi_proc_command(file* f, const char* buffer, unsigned long count);
void build_proc_dir_entries(scsi_host_template* t);
int scsi_proc_generic_info(char* buffer, char** start, long offset, int length,
                           const char* (*info)(scsi_host*), scsi_host* host);
void proc_print_scsidevice(scsi_device* dev, char* buffer, int* size, int len);
void scsi_status_dump(int level);
int scsi_logging_setup(char* text);
int scsi_luns_setup(char* text);
int scsihosts_setup(char* text);
int scsi_init();
void scsi_exit();

// Device ioctls. The host's bus_device, when set, starts with its 8-byte slot name.
int scsi_ioctl(scsi_device* dev, int command, void* argument);
int kernel_scsi_ioctl(scsi_device* dev, int command, void* argument);
int scsi_ioctl_send_command(scsi_device* dev, void* argument);
int scsi_ioctl_internal_command(scsi_device* dev, u8* cdb, int timeout, int retries);
int scsi_ioctl_probe(scsi_host* host, void* argument);
int scsi_ioctl_bus_slot(scsi_device* dev, void* argument);
}

// Whether a message at level n of the field at shift prints.
inline bool scsi_log(int shift, int n) { return int((scsi_logging_level >> shift) & 7) > n; }

// The LUN in CDB byte 1 for devices of SCSI-2 and below.
inline u8 scsi_lun_bits(const scsi_device* dev, u32 lun) {
    // The LUN goes into bits 5 to 7, so LUN 3 becomes 0x60. Three bits hold 0 to 7: LUN 9 shifts
    // to 0x120 and the mask leaves 0x20, the same as LUN 1. Above level 3 the result is zero
    // whatever the LUN.
    return dev->scsi_level <= 3 ? u8((lun << 5) & 0xE0) : 0;
}

// Bytes 1-9 of a READ(10) or WRITE(10): the LUN bits, the block and the count.
inline void scsi_rw10_fields(u8* cdb, u8 lun_bits, u32 block, u32 count) {
    // Byte 0 is untouched, so the caller sets the opcode itself, and the buffer needs at least ten
    // bytes. Byte 1 is replaced whole, so option bits there have to be set after this call.
    cdb[1] = lun_bits;
    // SCSI fields are big-endian, so the highest byte goes first: block 0x00012345 is stored as 00
    // 01 23 45. Shifting keeps this independent of the processor's byte order.
    cdb[2] = u8(block >> 24);
    cdb[3] = u8(block >> 16);
    cdb[4] = u8(block >> 8);
    cdb[5] = u8(block);
    cdb[6] = 0;
    // The count field is 16 bits wide: 0x0180 is stored as 01 80, while 0x10000 would be stored as
    // zero, which asks for no blocks at all. Callers have to keep the count at 65535 or less.
    cdb[7] = u8(count >> 8);
    cdb[8] = u8(count);
    cdb[9] = 0;
}

// The top three bits of the opcode give its group. READ_10, 0x28, is group 1 and uses table entry
// 1. 0xC0 is group 6, which is vendor-specific: the opcode fixes no length there, so the caller's
// cmd_len is returned as it is.
inline int scsi_cdb_length(const u8* cdb, u8 cmd_len) {
    int group = cdb[0] >> 5;
    return group < 6 ? scsi_command_size[group] : cmd_len;
}
