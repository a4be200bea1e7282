// The Unix-domain family: its part of a sock, the name records, the name table and the
// counters the collector shares.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>
#include <asm/semaphore.h>
#include <tavek/abi/un.h>

struct sock;
struct dentry;
struct vfsmount;
struct file;
struct passed_file_list;

constexpr int UNIX_ADDR_MAX = 2 + UNIX_PATH_MAX;  // family and name
constexpr int UNIX_HASH_SIZE = 256;               // chains of bound socks; one more for unbound


// A bound name; a listener shares it with the socks of its accepted connections.
struct unix_bound_name {
    int refs;  // atomic
    int len;   // of the address, family included
    unsigned hash;
    sockaddr_un name[1];
};

// The family's area of a sock.
struct unix_sock_part {
    unix_bound_name* local_addr;
    dentry* name_dentry;
    vfsmount* name_mount;
    semaphore read_sem;
    u32 unused;
    sock** list;    // the chain the sock is on
    sock* gc_link;  // the collector's mark or stack link
    int in_flight;  // atomic
    wait_queue_head peer_waiters;
};

// What a Unix-domain buffer carries in its control area.
struct unix_skb_parms {
    s32 pid, uid, gid;
    passed_file_list* fp;
};

extern "C" {
extern sock* unix_name_table[UNIX_HASH_SIZE + 1];
extern int unix_sock_count;
extern int unix_files_in_flight;  // atomic
extern int sysctl_unix_max_dgram_qlen;

int unix_boot_init();
void unix_mark_in_flight(file* f);
void unix_mark_landed(file* f);
void unix_collect_garbage();
// The sock of a file that is a Unix-domain socket, else null.
sock* unix_file_sock(file* f);
}
