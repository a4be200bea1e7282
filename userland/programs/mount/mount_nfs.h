/* What mount's parts share: the NFS mount and the small RPC client it asks the server with. */
#ifndef MOUNT_NFS_H
#define MOUNT_NFS_H
#include <stdint.h>

/* mount -t nfs host:/path dir with the -o text (or null): 0, or the exit status after a
   message. verbose prints the port found and the root handle. */
int nfs_mount(const char* source, const char* dir, const char* options, unsigned long flags, int verbose);

struct rpc_target {
    uint32_t addr; /* network order */
    uint16_t port;
    int tcp;
    int reserved; /* from a port below 1024 */
    int auth_unix;
};

/* One call; on success the result bytes (after the reply header) in reply, their count
   returned. -1 after a message on stderr that begins with what. */
int rpc_call(const struct rpc_target* t, uint32_t prog, uint32_t vers, uint32_t proc, const uint8_t* args,
             int alen, uint8_t* reply, int room, const char* what);

static inline uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline uint8_t* put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
    return p + 4;
}

#endif
