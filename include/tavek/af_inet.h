// The IPv4 socket family: the transport record every IPv4 sock points to, the protocol
// switch that picks it by socket type and protocol, and the shared socket operations.
#pragma once
#include <tavek/types.h>
#include <tavek/net.h>
#include <tavek/inet.h>
#include <tavek/sock.h>
#include <tavek/abi/in.h>

// An IPv4 transport's operations on its socks; a null slot means "not supported".
struct sock_prot {
    void (*close)(sock* sk, long timeout);
    int (*connect)(sock* sk, sockaddr* address, int length);
    int (*disconnect)(sock* sk, int flags);
    sock* (*accept)(sock* sk, int flags, int* error);
    int (*ioctl)(sock* sk, int cmd, unsigned long arg);
    int (*init)(sock* sk);
    int (*destroy)(sock* sk);
    void (*shutdown)(sock* sk, int how);
    int (*setsockopt)(sock* sk, int level, int name, char* value, int length);
    int (*getsockopt)(sock* sk, int level, int name, char* value, int* length);
    int (*sendmsg)(sock* sk, msghdr* m, int length);
    int (*recvmsg)(sock* sk, msghdr* m, int length, int noblock, int flags, int* address_length);
    int (*bind)(sock* sk, sockaddr* address, int length);
    int (*backlog_rcv)(sock* sk, sk_buff* skb);
    void (*hash)(sock* sk);
    void (*unhash)(sock* sk);
    int (*get_port)(sock* sk, unsigned short port);
    char name[32];
    int inuse;
};

enum : u8 { INET_PROTOSW_REUSE = 1, INET_PROTOSW_PERMANENT = 2 };

struct inet_protosw {
    inet_protosw* next;
    inet_protosw* prev;
    u16 type;
    s32 protocol;
    sock_prot* prot;
    const socket_ops* ops;
    s32 capability;
    u8 no_check;
    u8 flags;
};

constexpr int INET_SOCK_TYPES = 11;


extern "C" {
extern const socket_family inet_family_ops;
// The net.ipv4 switch that lets a sock bind to an address this host does not have.
extern int sysctl_ip_nonlocal_bind;

void inet_register_protosw(inet_protosw* p);
void inet_unregister_protosw(inet_protosw* p);
int inet_family_create(socket* s, int protocol);
void inet_sock_destruct(sock* sk);
void inet_sock_release(sock* sk);
int inet_auto_bind(sock* sk);

int inet_release(socket* s);
int inet_sock_bind(socket* s, sockaddr* address, int length);
int inet_dgram_connect(socket* s, sockaddr* address, int length, int flags);
int inet_sock_getname(socket* s, sockaddr* address, int* length, int peer);
int inet_sock_ioctl(socket* s, unsigned cmd, unsigned long arg);
int inet_shutdown(socket* s, int how);
int inet_setsockopt(socket* s, int level, int name, char* value, int length);
int inet_getsockopt(socket* s, int level, int name, char* value, int* length);
int inet_sendmsg(socket* s, msghdr* m, int size, scm_cookie* scm);
int inet_recvmsg(socket* s, msghdr* m, int size, int flags, scm_cookie* scm);

// The stream side: connect waits for the handshake unless the file is non-blocking.
extern const socket_ops inet_stream_ops;
int inet_stream_connect(socket* s, sockaddr* address, int length, int flags);
// Sleeps while the handshake runs, the user lock dropped; the time left.
long inet_connect_wait(sock* sk, long timeout);
int inet_accept(socket* s, socket* news, int flags);
int inet_listen(socket* s, int backlog);

int inet_family_init();
}
