// The socket layer: the BSD side of every socket, the family table, the socket calls and the
// file operations of a socket descriptor.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>
#include <tavek/uio.h>
#include <tavek/abi/socket.h>

// Ties socket descriptors to the protocol families that carry their data. A family registers a
// socket_family record; sock_create makes a socket and the family's create hook sets it up, after
// which requests go through the socket's ops table. The sys_ calls take a descriptor, turn it into
// a socket with sockfd_lookup, and give the reference back with sockfd_put. The socket record
// joins the two sides: file and inode towards the descriptor, sk towards the protocol. The
// I/O-vector helpers move message data between a caller's scattered buffers and one flat buffer.
struct inode;
struct file;
struct page;
struct vfsmount;
struct vm_area_struct;
struct poll_wait_table;
struct fasync_struct;
struct sock;
struct socket;
struct scm_cookie;

constexpr int NPROTO = 32;
constexpr u32 SOCKFS_MAGIC = 0x534f434b;
// The largest socket address a call copies.
constexpr int MAX_SOCK_ADDR = 128;

enum : int {
    AF_UNSPEC = 0,
    AF_UNIX = 1,
    AF_INET = 2,
    AF_NETLINK = 16,
    AF_PACKET = 17,
};

enum : int {
    SOCK_STREAM = 1,
    SOCK_DGRAM = 2,
    SOCK_RAW = 3,
    SOCK_RDM = 4,
    SOCK_SEQPACKET = 5,
    SOCK_PACKET = 10,
};

// socket.sstate
enum : int { SS_FREE = 0, SS_UNCONNECTED, SS_CONNECTING, SS_CONNECTED, SS_DISCONNECTING };

// socket.sflags
enum : u32 { SOCK_ASYNC_NOSPACE = 0x1, SOCK_ASYNC_WAITDATA = 0x2, SOCK_NOSPACE = 0x4 };

// Kinds of asynchronous notice (sock_wake_async).
enum : int { SOCK_WAKE_IO = 0, SOCK_WAKE_WAITD = 1, SOCK_WAKE_SPACE = 2, SOCK_WAKE_URG = 3 };

// Message flags.
enum : int {
    // These bits go both ways. MSG_PEEK and MSG_DONTWAIT are requests by the caller, while
    // MSG_TRUNC and MSG_CTRUNC also come back from recvmsg in the message header, when a datagram
    // or its control data did not fit.
    MSG_OOB = 0x1,
    MSG_PEEK = 0x2,
    MSG_DONTROUTE = 0x4,
    MSG_CTRUNC = 0x8,
    MSG_TRUNC = 0x20,
    MSG_DONTWAIT = 0x40,
    MSG_EOR = 0x80,
    MSG_WAITALL = 0x100,
    MSG_NOSIGNAL = 0x4000,
    MSG_MORE = 0x8000,
};

// The socketcall numbers.
enum : int {
    // The values after this one count up by one, so SYS_BIND is 2 and SYS_RECVMSG is 17. User
    // programs pass these numbers, so a new call belongs at the end; one put in the middle would
    // renumber those after it.
    SYS_SOCKET = 1,
    SYS_BIND,
    SYS_CONNECT,
    SYS_LISTEN,
    SYS_ACCEPT,
    SYS_GETSOCKNAME,
    SYS_GETPEERNAME,
    SYS_SOCKETPAIR,
    SYS_SEND,
    SYS_RECV,
    SYS_SENDTO,
    SYS_RECVFROM,
    SYS_SHUTDOWN,
    SYS_SETSOCKOPT,
    SYS_GETSOCKOPT,
    SYS_SENDMSG,
    SYS_RECVMSG,
};

// Most connections a listen call may ask for.
constexpr int SOMAXCONN = 128;

struct socket_ops {
    int family;
    int (*release)(socket* sock);
    int (*bind)(socket* sock, sockaddr* address, int length);
    int (*connect)(socket* sock, sockaddr* address, int length, int flags);
    int (*socketpair)(socket* a, socket* b);
    // The caller supplies newsock; the family joins the accepted connection to it rather than
    // returning a socket of its own.
    int (*accept)(socket* sock, socket* newsock, int flags);
    int (*getname)(socket* sock, sockaddr* address, int* length, int peer);
    unsigned int (*poll)(file* f, socket* sock, poll_wait_table* table);
    int (*ioctl)(socket* sock, unsigned int cmd, unsigned long arg);
    int (*listen)(socket* sock, int backlog);
    int (*shutdown)(socket* sock, int how);
    int (*setsockopt)(socket* sock, int level, int name, char* value, int length);
    int (*getsockopt)(socket* sock, int level, int name, char* value, int* length);
    // The cookie carries what travels beside the data, such as passed descriptors and credentials.
    // Callers of sock_sendmsg do not supply one, as that function has no parameter for it.
    int (*sendmsg)(socket* sock, msghdr* m, int size, scm_cookie* scm);
    int (*recvmsg)(socket* sock, msghdr* m, int size, int flags, scm_cookie* scm);
    int (*mmap)(file* f, socket* sock, vm_area_struct* area);
    ssize_t (*sendpage)(socket* sock, page* p, int offset, size_t size, int flags);
};
// One int and sixteen function pointers of 4 bytes each make 68 bytes. A slot added or dropped
// without changing the count stops the build.
static_assert(sizeof(socket_ops) == 17 * 4);

struct socket_family {
    int family;
    // Gets no type argument: a family that tells stream from datagram sockets has to read it from
    // sock->type, so that field must be set before this hook runs.
    int (*create)(socket* sock, int protocol);
    int spare[2];
};

struct socket {
    int sstate;
    u32 sflags;
    const socket_ops* ops;
    // The struct keyword is needed because the member has the same name as its type; file below is
    // written the same way.
    struct inode* inode;
    fasync_struct* async_list;
    struct file* file;
    sock* sk;
    wait_queue_head wait;
    s16 type;
    u8 pass_cred;
};

extern "C" {
extern vfsmount* sock_mnt;
extern int sockets_in_use;

void socket_layer_init();

socket* sock_alloc();
void sock_release(socket* sock);
int sock_create(int family, int type, int protocol, socket** result);
int sock_sendmsg(socket* sock, msghdr* m, int size);
int sock_recvmsg(socket* sock, msghdr* m, int size, int flags);
int sock_register(const socket_family* family);
int sock_unregister(int family);
int sock_wake_async(socket* sock, int kind, int band);
int move_addr_to_kernel(void* user_address, int length, void* kernel_address);
int move_addr_to_user(void* kernel_address, int kernel_length, void* user_address,
                      int* user_length);
// A socket inode's socket, null for any other inode.
socket* socki_lookup(inode* i);
// The socket of an open descriptor with a file reference taken: -EBADF or -ENOTSOCK in *error.
socket* sockfd_lookup(int fd, int* error);
// Pairs with each successful sockfd_lookup. The reference held in between keeps the file, and so
// the socket, alive even if another thread closes the descriptor meanwhile; a path that skips this
// call leaks the file.
void sockfd_put(socket* sock);
// Gives a socket its file and lowest free descriptor; the descriptor or a negative error.
int sock_map_fd(socket* sock);
// F_SETOWN and F_GETOWN of a socket file.
long sock_file_fcntl(file* f, unsigned int cmd, unsigned long arg);
bool file_is_socket(const file* f);
int sock_used_info(char* buffer, char** start, off_t offset, int length);

// Enters the calls below through one number. args points to an array in user memory whose used
// length depends on the call: two words for listen, three for bind, six for sendto.
long sys_socketcall(int call, unsigned long* args);
long sys_socket(int family, int type, int protocol);
long sys_bind(int fd, sockaddr* address, int length);
long sys_connect(int fd, sockaddr* address, int length);
long sys_listen(int fd, int backlog);
long sys_accept(int fd, sockaddr* address, int* length);
// length is read and written: on entry the room in the buffer, on return the address's real size.
// With room for 8 bytes and a 16-byte address, 8 bytes are copied and 16 is reported, which tells
// the caller that the address was cut.
long sys_getsockname(int fd, sockaddr* address, int* length);
long sys_getpeername(int fd, sockaddr* address, int* length);
long sys_socketpair(int family, int type, int protocol, int* fds);
long sys_send(int fd, void* buffer, size_t size, unsigned flags);
long sys_recv(int fd, void* buffer, size_t size, unsigned flags);
long sys_sendto(int fd, void* buffer, size_t size, unsigned flags, sockaddr* address,
                int length);
long sys_recvfrom(int fd, void* buffer, size_t size, unsigned flags, sockaddr* address,
                  int* length);
long sys_shutdown(int fd, int how);
long sys_setsockopt(int fd, int level, int name, char* value, int length);
long sys_getsockopt(int fd, int level, int name, char* value, int* length);
long sys_sendmsg(int fd, msghdr* m, unsigned flags);
long sys_recvmsg(int fd, msghdr* m, unsigned flags);

// Datagram and I/O-vector helpers.
int copy_msg_vector(msghdr* m, iovec* kernel_vector, void* address, int mode);
int memcpy_toiovec(iovec* vector, const unsigned char* data, int length);
int memcpy_tokerneliovec(iovec* vector, const unsigned char* data, int length);
int memcpy_fromiovec(unsigned char* data, iovec* vector, int length);
// The vector is const and the start is given by offset, so one vector can be read piece by piece,
// as when a datagram is cut into fragments. The copies above take no offset and a vector they may
// change.
int memcpy_fromiovecend(unsigned char* data, const iovec* vector, int offset, int length);
// Copies and sums in one pass, so the data is not read a second time for its checksum; the sum is
// passed through csum.
int csum_partial_copy_fromiovecend(unsigned char* data, const iovec* vector, int offset,
                                   unsigned length, u32* csum);
unsigned int datagram_poll(file* f, socket* sock, poll_wait_table* table);

// Routing netlink starts with the socket layer.
void rtnetlink_init();
}

// copy_msg_vector modes.
enum : int { VERIFY_WRITE_SEND = 0, VERIFY_READ_RECV = 1 };
