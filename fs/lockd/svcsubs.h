// The lock manager's server state shared by its files, locks and shares.
#pragma once
#include <tavek/lockd.h>
#include <tavek/file_table.h>
#include <tavek/kdev_t.h>

struct nlm_share_entry {
    nlm_share_entry* next;
    nlm_host* host;
    nlm_server_file* file;
    u32 oh_len;
    u8* oh_data;  // right behind the record
    u32 access;
    u32 deny;
};

struct nlm_blocked_lock {
    nlm_blocked_lock* next;       // the queue
    nlm_blocked_lock* file_next;  // the file's list
    nlm_request call;             // the GRANTED callback, its lock the one the VFS sees
    svc_server* server;
    nlm_host* host;
    unsigned long when;
    u8 queued, granted, incall, done;
    nlm_server_file* file;
};

struct nlm_server_file {
    nlm_server_file* next;
    nfs_handle handle;
    file f;
    nlm_share_entry* shares;
    nlm_blocked_lock* blocks;
    unsigned locks;
    unsigned count;
    semaphore sema;
    unsigned hash;
};

enum nlm_scan_action { NLM_ACT_CHECK = 0, NLM_ACT_MARK = 1, NLM_ACT_UNLOCK = 2 };
constexpr unsigned long NLM_NEVER = 0xffffffffUL;
constexpr u8 FL_LOCKD = 0x10;

extern "C" {
int nlmsvc_traverse_blocks(nlm_host* host, nlm_server_file* f, int action);
int nlmsvc_traverse_shares(nlm_host* host, nlm_server_file* f, int action);
}
