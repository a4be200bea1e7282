// What the kernel core uses of the SysRq key: the sync and remount requests it posts.
#pragma once

extern "C" {
// 1: write everything back; 2: remount every file system read-only.
extern volatile int emergency_sync_request;
void emergency_sync_or_remount();
// sysctl "sysrq": whether the key does anything.
extern int sysrq_enable_flag;
}
