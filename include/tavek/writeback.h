// Write-back: the nine bdflush parameters, the flusher threads and the device syncs.
#pragma once
#include <tavek/types.h>
#include <tavek/fs.h>

struct super_block;
struct file;
struct dentry;
struct page;

enum : int {
    BDF_DIRTY_PERCENT = 0,
    BDF_FLUSH_BATCH = 1,
    BDF_UPDATE_INTERVAL = 4,
    BDF_BUFFER_AGE = 5,
    BDF_DIRTY_SYNC_PERCENT = 6,
    BDF_DIRTY_STOP_PERCENT = 7,
    BDF_COUNT = 9,  // the length of bdflush_params
};

extern "C" {

void wake_buffer_flusher();
// The SysRq key's emergency requests: 1 writes everything back, 2 remounts every file system
// read-only; the flusher (or a panic's last loop) runs emergency_sync_or_remount for them.
extern volatile int emergency_sync_request;
void emergency_sync_start(bool remount);
void emergency_sync_or_remount();
int fsync_dev(dev_t dev);
int sync_dev(dev_t dev);
int fsync_no_super(dev_t dev);
int fsync_super_block(super_block* sb);
int sync_device_buffers(dev_t dev, int wait);
int file_fsync(file* f, dentry* d, int datasync);
int block_sync_page(page* p);
int bdflush_boot_init();
long sys_bdflush(int func, long data);
long sys_fsync(unsigned int fd);
long sys_fdatasync(unsigned int fd);
}

inline u32 buffer_age() { return u32(bdflush_params[BDF_BUFFER_AGE]); }
