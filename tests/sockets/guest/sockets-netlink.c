/* Netlink sockets against the test image's netlink test service (its own protocol): port
   binding, echo, errors and acknowledgements, dumps, overruns, groups and open rights. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <netlink.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* Builds raw netlink messages by hand, sends them to a service in the kernel or to other sockets
   of the same process, and compares lengths, header fields and error codes with fixed values.
   Requests go out through request and nl_send; answers come back through nl_recv into the one
   shared buffer buf, which reply and reply_error then read, so a check must come before the next
   receive. Failed calls are turned into negative errno values by result, which lets one comparison
   cover both success and failure. The tests run one after another from main, and the rights and
   dump counters they touch live in the service and outlast any socket. */
#define UNIT 31          /* the test service's protocol */
#define UNIT_NO_KERNEL 30 /* a protocol without a kernel socket */
/* Numbering starts at 16 because netlink keeps the types below that for control messages such as
   ERROR and DONE. The values run on to 24 and must match the service's own, so a new type belongs
   at the end. */
enum { T_ECHO = 16, T_FAIL, T_DUMP, T_FLOOD, T_NOTIFY, T_RIGHTS, T_SET_ERR, T_STATS, T_SELFCHECK };
/* Lies outside the range 16 to 24, so the service has no handler for it. */
#define T_UNKNOWN 40
/* Bits of the rights mask: 0 closes the groups to unprivileged users, 1 lets them listen, 3 lets
   them listen and send. */
#define OPEN_LISTEN 1
#define OPEN_SEND 2

/* Overwritten by each successful receive; a failed one can leave the previous message here, so the
   length is checked before the contents. */
static char buf[8192];
/* Normally 0, which makes sends block. A test that sets it must put it back, since all later
   nl_send calls read it. */
static int send_flags; /* what nl_send passes to sendto */

static int nl_socket(int unit) {
    int fd = socket(AF_NETLINK_FAMILY, SOCK_RAW, unit);
    if (fd < 0) printf("socket of unit %d: errno %d\n", unit, errno);
    return fd;
}

/* Port 0 means the kernel as a destination and "choose one for me" in a bind; groups is a bit mask
   in which bit 0 stands for group 1. */
static struct netlink_addr nl_addr(uint32_t port, uint32_t groups) {
    struct netlink_addr a = {AF_NETLINK_FAMILY, 0, port, groups};
    return a;
}

/* The argument, with its system call, is evaluated before errno is read, so the code belongs to
   that call. */
static int result(int r) { return r < 0 ? -errno : r; }

static int nl_bind(int fd, uint32_t port, uint32_t groups) {
    struct netlink_addr a = nl_addr(port, groups);
    return result(bind(fd, (struct sockaddr*)&a, sizeof a));
}

/* The 0xee fill makes an address that was not written show up as an odd port instead of a
   plausible 0; a failed call gives 0xdeadbeef. */
static uint32_t nl_port(int fd) {
    struct netlink_addr a;
    socklen_t len = sizeof a;
    memset(&a, 0xee, sizeof a);
    if (getsockname(fd, (struct sockaddr*)&a, &len) < 0) return 0xdeadbeef;
    return a.port_id;
}

/* Sends one message of type and flags with len bytes of data to port and groups. */
static int nl_send(int fd, uint32_t port, uint32_t groups, uint16_t type, uint16_t flags,
                   uint32_t seq, const void* data, uint32_t len) {
    /* Holds the 16-byte header and the data, so len may be at most 4080. */
    static char out[4096];
    struct netlink_header* h = (struct netlink_header*)out;
    /* Counts header and data without padding: 13 bytes of data give 29. The same number is the
       size handed to sendto, and so the expected return value. */
    h->msg_len = NETLINK_HDRLEN + len;
    h->msg_type = type;
    h->msg_flags = flags;
    h->msg_seq = seq;
    h->msg_port = 0;
    memcpy(NETLINK_PAYLOAD(h), data, len);
    struct netlink_addr a = nl_addr(port, groups);
    return result(sendto(fd, out, h->msg_len, send_flags, (struct sockaddr*)&a, sizeof a));
}

/* Adds the request flag, without which the service ignores a message, and addresses port 0, the
   kernel's end. */
static int request(int fd, uint16_t type, uint16_t flags, uint32_t seq, const void* data,
                   uint32_t len) {
    return nl_send(fd, 0, 0, type, NETLINK_F_REQUEST | flags, seq, data, len);
}

/* Returns the length or a negative errno. The address stored in from has a meaning only when the
   receive succeeded. */
static int nl_recv(int fd, int flags, struct netlink_addr* from) {
    struct netlink_addr a;
    socklen_t len = sizeof a;
    int n = result(recvfrom(fd, buf, sizeof buf, flags, (struct sockaddr*)&a, &len));
    if (from) *from = a;
    return n;
}

/* Takes a message off the queue if there is one, and then buf is overwritten. A pending socket
   error also makes this false, because only EAGAIN counts as empty. */
static int nothing_queued(int fd) { return nl_recv(fd, MSG_DONTWAIT, 0) == -EAGAIN; }

static struct netlink_header* reply(void) { return (struct netlink_header*)buf; }

static int32_t reply_error(void) { return ((struct netlink_error_payload*)NETLINK_PAYLOAD(reply()))->error; }

static int auto_socket(int unit, uint32_t groups) {
    int fd = nl_socket(unit);
    nl_bind(fd, 0, groups);
    return fd;
}

/* Fills out[0] with the dumps started and out[1] with the dumps done. The socket's queue must be
   empty beforehand, or the blocking receive would take an older message for the answer. */
static void stats(int fd, uint32_t out[2]) {
    request(fd, T_STATS, 0, 1, 0, 0);
    nl_recv(fd, 0, 0);
    memcpy(out, NETLINK_PAYLOAD(reply()), 8);
}

/* Three automatic binds in one process: the pid, then -4097 and -4098; a send binds too. */
static void test_automatic_ports(void) {
    int fds[4];
    for (int i = 0; i < 3; ++i) {
        fds[i] = nl_socket(UNIT);
        CHECK_INT("automatic bind", nl_bind(fds[i], 0, 0), 0);
    }
    /* Holds only while no other socket of this process on the protocol has the pid as its port,
       hence the closing of sockets at the end of each test. */
    CHECK_INT("first automatic port is the pid", nl_port(fds[0]), getpid());
    CHECK_INT("second automatic port", (int32_t)nl_port(fds[1]), -4097);
    CHECK_INT("third automatic port", (int32_t)nl_port(fds[2]), -4098);
    fds[3] = nl_socket(UNIT);
    CHECK_INT("unbound socket has port 0", nl_port(fds[3]), 0);
    /* The echo this causes stays unread and goes away with the socket; only the port picked by the
       send matters here. */
    CHECK("send from an unbound socket", request(fds[3], T_ECHO, 0, 1, "x", 1) > 0);
    CHECK_INT("a send binds automatically", (int32_t)nl_port(fds[3]), -4099);
    for (int i = 0; i < 4; ++i) close(fds[i]);
    int again = auto_socket(UNIT, 0);
    CHECK_INT("the pid is free again after close", nl_port(again), getpid());
    close(again);
}

static void test_chosen_ports(void) {
    int a = nl_socket(UNIT), b = nl_socket(UNIT);
    CHECK_INT("bind a chosen port", nl_bind(a, 5000, 0), 0);
    CHECK_INT("chosen port shown", nl_port(a), 5000);
    /* The refused bind leaves b unbound, which is why the same socket can take port 5000 further
       down, once a is closed. */
    CHECK_INT("a taken port", nl_bind(b, 5000, 0), -EADDRINUSE);
    CHECK_INT("rebind to another port", nl_bind(a, 5001, 0), -EINVAL);
    /* A bound socket may bind again if it names its own port; that is how groups are changed
       later. Mask 6 is bits 1 and 2, so groups 2 and 3. */
    CHECK_INT("rebind to the same port with groups", nl_bind(a, 5000, 6), 0);
    struct netlink_addr got;
    socklen_t len = sizeof got;
    getsockname(a, (struct sockaddr*)&got, &len);
    /* Family and padding take 2 bytes each, port and groups 4 each: 12 in all, the length passed
       literally in the calls below. */
    CHECK_INT("getsockname length", len, 12);
    CHECK_INT("getsockname family", got.family, AF_NETLINK_FAMILY);
    CHECK_INT("getsockname groups", got.groups, 6);
    /* Port numbers are kept per protocol, so 5000 is free here although a still holds it on UNIT. */
    int other = nl_socket(UNIT_NO_KERNEL);
    CHECK_INT("the same port on another protocol", nl_bind(other, 5000, 0), 0);
    close(other);
    close(a);
    CHECK_INT("a port is free after close", nl_bind(b, 5000, 0), 0);
    close(b);
}

/* Creation refusals and address faults: every short or foreign address is refused. */
static void test_refusals(void) {
    CHECK_INT("stream type", result(socket(AF_NETLINK_FAMILY, SOCK_STREAM, UNIT)), -ESOCKTNOSUPPORT);
    CHECK_INT("protocol 32", result(socket(AF_NETLINK_FAMILY, SOCK_RAW, 32)), -EPROTONOSUPPORT);
    CHECK_INT("protocol -1", result(socket(AF_NETLINK_FAMILY, SOCK_RAW, -1)), -EPROTONOSUPPORT);
    int d = socket(AF_NETLINK_FAMILY, SOCK_DGRAM, UNIT);
    CHECK("datagram type", d >= 0);
    close(d);

    int fd = nl_socket(UNIT);
    struct netlink_addr a = nl_addr(77, 0);
    struct netlink_addr foreign = a;
    foreign.family = 1;
    /* 11 is one byte short of a full address; 8 cuts off the groups and 2 leaves just the family. */
    static const int short_lengths[] = {0, 2, 8, 11};
    for (unsigned i = 0; i < sizeof short_lengths / sizeof *short_lengths; ++i) {
        int n = short_lengths[i];
        CHECK_INT("bind with a short address", result(bind(fd, (struct sockaddr*)&a, n)), -EINVAL);
        CHECK_INT("connect with a short address", result(connect(fd, (struct sockaddr*)&a, n)), -EINVAL);
        /* Length 0 is left out because a send without an address is a legal call that uses the
           default destination. */
        if (n)
            CHECK_INT("sendto with a short address",
                      result(sendto(fd, "abcdefghijklmnop", 16, 0, (struct sockaddr*)&a, n)), -EINVAL);
    }
    /* A send binds an unbound socket, so this also shows that the bad address is refused before
       that happens. */
    CHECK_INT("port untouched by the refusals", nl_port(fd), 0);
    CHECK_INT("bind with another family", result(bind(fd, (struct sockaddr*)&foreign, 12)), -EINVAL);
    CHECK_INT("connect with another family", result(connect(fd, (struct sockaddr*)&foreign, 12)), -EINVAL);
    CHECK_INT("sendto with another family",
              result(sendto(fd, "abcdefghijklmnop", 16, 0, (struct sockaddr*)&foreign, 12)), -EINVAL);
    CHECK_INT("out-of-band send", result(send(fd, "abcdefghijklmnop", 16, MSG_OOB)), -EOPNOTSUPP);
    CHECK_INT("out-of-band receive", result(recv(fd, buf, 16, MSG_OOB)), -EOPNOTSUPP);
    CHECK_INT("listen", result(listen(fd, 1)), -EOPNOTSUPP);

    /* The largest message is the send limit less 32 bytes. */
    int size = 1024;
    /* The kernel doubles the value: 1024 gives a limit of 2048, and 2048 less 32 is the 2016
       tested below. */
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    static char big[2100];
    memset(big, 0, sizeof big);
    struct netlink_header* h = (struct netlink_header*)big;
    /* The flags stay 0 from the memset, so the service ignores this message and no answer is left
       in the queue. */
    h->msg_len = 2016;
    h->msg_type = T_UNKNOWN;
    struct netlink_addr kernel = nl_addr(0, 0);
    CHECK_INT("a message of the send limit less 32",
              result(sendto(fd, big, 2016, 0, (struct sockaddr*)&kernel, 12)), 2016);
    /* The total size is checked before the contents, so it does not matter that msg_len still says
       2016. */
    CHECK_INT("one byte more", result(sendto(fd, big, 2017, 0, (struct sockaddr*)&kernel, 12)), -EMSGSIZE);

    /* connect sets the default destination; an unspecified family clears it. */
    struct netlink_addr peer = nl_addr(4242, 0), got;
    CHECK_INT("connect", result(connect(fd, (struct sockaddr*)&peer, 12)), 0);
    socklen_t len = sizeof got;
    getpeername(fd, (struct sockaddr*)&got, &len);
    CHECK_INT("peer port", got.port_id, 4242);
    /* Without an address the send goes to the connected port 4242, where no socket is bound. */
    CHECK_INT("send to an absent peer", result(send(fd, "abcdefghijklmnop", 16, 0)), -ECONNREFUSED);
    struct netlink_addr unspec = nl_addr(0, 0);
    unspec.family = 0;
    CHECK_INT("disconnect", result(connect(fd, (struct sockaddr*)&unspec, 12)), 0);
    getpeername(fd, (struct sockaddr*)&got, &len);
    CHECK_INT("peer cleared", got.port_id, 0);
    close(fd);
}

static void test_echo_and_acks(void) {
    int fd = auto_socket(UNIT, 0);
    /* nl_send leaves msg_port at 0 in the request, yet the answers are expected to carry this
       port. */
    uint32_t me = nl_port(fd);
    const char text[] = "hello netlink";
    CHECK_INT("echo request", request(fd, T_ECHO, 0, 7, text, 13), 29);
    struct netlink_addr from;
    /* The echo is the request's 16-byte header and 13 bytes of text again, 29 in all. */
    CHECK_INT("echo reply length", nl_recv(fd, 0, &from), 29);
    CHECK_INT("echo reply msg_len", reply()->msg_len, 29);
    CHECK_INT("echo reply type", reply()->msg_type, T_ECHO);
    CHECK_INT("echo reply seq", reply()->msg_seq, 7);
    CHECK_INT("echo reply port", reply()->msg_port, me);
    CHECK("echo reply payload", !memcmp(NETLINK_PAYLOAD(reply()), text, 13));
    CHECK_INT("reply from the kernel", from.port_id, 0);
    CHECK_INT("reply to no group", from.groups, 0);
    CHECK("no acknowledgement unasked", nothing_queued(fd));

    request(fd, T_ECHO, NETLINK_F_ACK, 8, text, 13);
    /* The handler's own reply is queued before the acknowledgement, so the two receives cannot be
       swapped. */
    CHECK_INT("echo before the acknowledgement", nl_recv(fd, 0, 0), 29);
    CHECK_INT("acknowledgement length", nl_recv(fd, 0, 0), 36);
    /* Points into buf and is valid until the next receive. */
    struct netlink_error_payload* e = NETLINK_PAYLOAD(reply());
    CHECK_INT("acknowledgement msg_len", reply()->msg_len, 36);
    CHECK_INT("acknowledgement type", reply()->msg_type, NETLINK_MSG_ERROR);
    CHECK_INT("acknowledgement flags", reply()->msg_flags, 0);
    CHECK_INT("acknowledgement seq", reply()->msg_seq, 8);
    CHECK_INT("acknowledgement port", reply()->msg_port, me);
    CHECK_INT("acknowledgement error", e->error, 0);
    /* A success returns just the header of the request, not its data: 16 for the outer header, 4
       for the error and 16 for the copy make 36. The copied header still gives the full length of
       29. */
    CHECK_INT("acknowledged header length", e->request.msg_len, 29);
    CHECK_INT("acknowledged header flags", e->request.msg_flags, NETLINK_F_REQUEST | NETLINK_F_ACK);
    close(fd);
}

/* An error comes back with the whole request, with or without the ack flag, and only once. */
static void test_errors(void) {
    int fd = auto_socket(UNIT, 0);
    static const uint16_t flags[] = {0, NETLINK_F_ACK};
    for (int i = 0; i < 2; ++i) {
        /* Sent as a positive number; the service fails with its negative, which is the form the
           error field carries. */
        int32_t code = EDOM;
        request(fd, T_FAIL, flags[i], 20 + i, &code, 4);
        /* 16 for the header, 4 for the error and the whole 20-byte request make 40, against 36 for
           an acknowledgement. */
        CHECK_INT("error message length", nl_recv(fd, 0, 0), 40);
        CHECK_INT("error msg_len", reply()->msg_len, 40);
        CHECK_INT("error type", reply()->msg_type, NETLINK_MSG_ERROR);
        CHECK_INT("error seq", reply()->msg_seq, 20 + i);
        CHECK_INT("error code", reply_error(), -EDOM);
        struct netlink_error_payload* e = NETLINK_PAYLOAD(reply());
        CHECK_INT("whole request: length", e->request.msg_len, 20);
        CHECK_INT("whole request: type", e->request.msg_type, T_FAIL);
        /* The request's data begins 16 bytes after the start of its copied header. */
        CHECK_INT("whole request: payload", *(int32_t*)((char*)&e->request + 16), EDOM);
        CHECK("one answer only", nothing_queued(fd));
    }
    /* Code 0 makes the handler succeed, so the answer comes from the ack flag alone. */
    int32_t none = 0;
    request(fd, T_FAIL, NETLINK_F_ACK, 30, &none, 4);
    CHECK_INT("success acknowledged", nl_recv(fd, 0, 0), 36);
    CHECK_INT("success error field", reply_error(), 0);
    /* This request has no data, so the whole of it is its header and the error is 36 bytes long,
       like an acknowledgement. Only the error field tells them apart. */
    request(fd, T_UNKNOWN, 0, 31, 0, 0);
    CHECK_INT("an unknown request is answered", nl_recv(fd, 0, 0), 36);
    CHECK_INT("an unknown request is refused", reply_error(), -EOPNOTSUPP);
    nl_send(fd, 0, 0, T_ECHO, 0, 32, "x", 1);
    CHECK("a message that is no request is ignored", nothing_queued(fd));

    /* Two requests in one buffer are both handled, in order. */
    static char two[64];
    /* The first message is 17 bytes long but the next must start on a 4-byte boundary, at 20. With
       a second message of 20 bytes the buffer to send is 40. */
    struct netlink_header* h1 = (struct netlink_header*)two;
    *h1 = (struct netlink_header){17, T_ECHO, NETLINK_F_REQUEST, 40, 0};
    two[16] = 'q';
    struct netlink_header* h2 = (struct netlink_header*)(two + 20);
    *h2 = (struct netlink_header){20, T_FAIL, NETLINK_F_REQUEST, 41, 0};
    int32_t code = ERANGE;
    /* 20 bytes for the padded first message and 16 for the second header put the second one's data
       at 36. */
    memcpy(two + 36, &code, 4);
    struct netlink_addr kernel = nl_addr(0, 0);
    CHECK_INT("two requests sent", result(sendto(fd, two, 40, 0, (struct sockaddr*)&kernel, 12)), 40);
    CHECK_INT("first of two answered", nl_recv(fd, 0, 0), 17);
    CHECK_INT("first answer seq", reply()->msg_seq, 40);
    /* A separate receive is needed: the two answers are separate messages in the queue, not joined
       in one buffer. */
    CHECK_INT("second of two answered", nl_recv(fd, 0, 0), 40);
    CHECK_INT("second answer error", reply_error(), -ERANGE);
    close(fd);
}

static void test_truncation(void) {
    int fd = auto_socket(UNIT, 0);
    static char payload[100];
    memset(payload, 'p', sizeof payload);
    request(fd, T_ECHO, 0, 1, payload, sizeof payload);
    /* The reply is 116 bytes long, so 40 are copied and the other 76 dropped. */
    char small[40];
    struct iovec v = {small, sizeof small};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    /* recvmsg is used here because recvfrom has no way to hand back MSG_TRUNC in the message
       flags. */
    CHECK_INT("short receive", result(recvmsg(fd, &m, 0)), 40);
    CHECK("truncation flag", m.msg_flags & MSG_TRUNC);
    CHECK("the rest is lost", nothing_queued(fd));
    close(fd);
}

/* Reads a dump to its DONE; the message count, the reads it took and errors seen on the way. */
struct dump_result {
    /* messages counts data messages only, without DONE and errors. in_order starts at 1 and falls
       to 0 for good at the first mismatch; the done fields stay 0 if no DONE arrives. */
    int messages, reads, in_order, done, done_len, done_flags, done_value, errors, last_error;
};

static struct dump_result read_dump(int fd, uint32_t seq, uint32_t me) {
    struct dump_result r;
    memset(&r, 0, sizeof r);
    r.in_order = 1;
    /* The limit of 100 reads stops the loop if parts keep coming without a DONE. */
    while (!r.done && r.reads < 100) {
        int left = nl_recv(fd, 0, 0);
        if (left <= 0) break;
        ++r.reads;
        /* One read can hold many messages; NETLINK_NEXT moves to the next and takes its padded
           length off left, until no whole header and message remain. */
        for (struct netlink_header* h = reply(); NETLINK_OK(h, left); h = NETLINK_NEXT(h, left)) {
            if (h->msg_type == NETLINK_MSG_DONE) {
                r.done = 1;
                r.done_len = h->msg_len;
                r.done_flags = h->msg_flags;
                r.done_value = *(int32_t*)NETLINK_PAYLOAD(h);
                if (h->msg_seq != seq || h->msg_port != me) r.in_order = 0;
            } else if (h->msg_type == NETLINK_MSG_ERROR) {
                /* An error does not end the loop, because the refusal of a second dump arrives
                   among the parts of the first. Its sequence number is not compared, as it belongs
                   to the other request. */
                ++r.errors;
                r.last_error = ((struct netlink_error_payload*)NETLINK_PAYLOAD(h))->error;
            } else {
                /* The first data word is the message's index, compared with the count so far; a
                   lost, repeated or swapped message therefore clears in_order. The length 48 is 16
                   for the header, 4 for the index and 28 of filling. */
                uint32_t index = *(uint32_t*)NETLINK_PAYLOAD(h);
                if (index != (uint32_t)r.messages || h->msg_seq != seq || h->msg_port != me ||
                    h->msg_flags != NETLINK_F_MULTI || h->msg_len != 48)
                    r.in_order = 0;
                ++r.messages;
            }
        }
    }
    return r;
}

static void test_dumps(void) {
    int fd = auto_socket(UNIT, 0);
    uint32_t me = nl_port(fd), before[2], after[2];
    /* Only differences between two readings are checked, because the counters run on across
       sockets and tests. */
    stats(fd, before);
    uint32_t ask[2] = {300, 28}; /* 300 messages of 48 bytes */
    CHECK_INT("dump request", request(fd, T_DUMP, NETLINK_F_ROOT, 99, ask, 8), 24);
    struct dump_result r = read_dump(fd, 99, me);
    CHECK_INT("dump messages", r.messages, 300);
    CHECK("dump messages in order with the request's seq and port", r.in_order);
    /* 300 messages of 48 bytes are 14400 bytes, which would fit in two reads of buf's 8192. Four
       or more show that the kernel hands the dump out in smaller parts. */
    CHECK("dump takes several reads", r.reads >= 4);
    CHECK("dump ends with DONE", r.done);
    CHECK_INT("DONE length", r.done_len, 20);
    CHECK_INT("DONE flags", r.done_flags, NETLINK_F_MULTI);
    CHECK_INT("DONE value", r.done_value, 0);
    CHECK_INT("no errors in the dump", r.errors, 0);
    CHECK("nothing after DONE", nothing_queued(fd));
    stats(fd, after);
    CHECK_INT("one dump started", after[0] - before[0], 1);
    CHECK_INT("one dump done", after[1] - before[1], 1);

    /* A second dump while one runs on the socket is refused with EBUSY. */
    request(fd, T_DUMP, NETLINK_F_ROOT, 100, ask, 8);
    /* The first dump is too large to finish before anything is read, so it is still running when
       this request arrives. */
    request(fd, T_DUMP, NETLINK_F_ROOT, 101, ask, 8);
    r = read_dump(fd, 100, me);
    CHECK_INT("first dump complete", r.messages, 300);
    CHECK_INT("second dump refused once", r.errors, 1);
    CHECK_INT("second dump refused with EBUSY", r.last_error, -EBUSY);
    close(fd);

    /* Closing mid-dump finishes the dump once. */
    fd = auto_socket(UNIT, 0);
    stats(fd, before);
    request(fd, T_DUMP, NETLINK_F_ROOT, 102, ask, 8);
    /* Reads one part of the 14400 bytes, so that the close below meets a dump with messages still
       to come. */
    CHECK("first part read", nl_recv(fd, 0, 0) > 3000);
    close(fd);
    /* The asking socket is gone, so the counters are read through a new one. */
    fd = auto_socket(UNIT, 0);
    stats(fd, after);
    CHECK_INT("closed mid-dump: started", after[0] - before[0], 1);
    CHECK_INT("closed mid-dump: done once", after[1] - before[1], 1);
    close(fd);
}

/* Does nothing, but must be installed: the default action of SIGALRM would end the process instead
   of interrupting the send. */
static void on_alarm(int sig) { (void)sig; }

static void set_rcvbuf(int fd, int size) { setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size); }

static void test_overrun(void) {
    int fd = auto_socket(UNIT, 0);
    /* A request for 1 byte is raised to the kernel's small minimum, so a flood of 20 messages
       cannot fit. */
    set_rcvbuf(fd, 1);
    uint32_t count = 20;
    request(fd, T_FLOOD, 0, 1, &count, 4);
    /* The pending error comes out before the messages that did fit, and reading it clears it. */
    CHECK_INT("overrun reported first", nl_recv(fd, MSG_DONTWAIT, 0), -ENOBUFS);
    /* Still congested: a second flood is refused without a second report. */
    request(fd, T_FLOOD, 0, 2, &count, 4);
    int got = 0, in_order = 1, n;
    /* n keeps the result that ended the loop, so the check after it can tell an empty queue from
       another ENOBUFS. */
    while ((n = nl_recv(fd, MSG_DONTWAIT, 0)) > 0) {
        /* Accepting sequence number 1 alone also shows that nothing of the second flood was
           queued. */
        if (*(uint32_t*)NETLINK_PAYLOAD(reply()) != (uint32_t)got || reply()->msg_seq != 1) in_order = 0;
        ++got;
    }
    CHECK_INT("the queue drains to EAGAIN, no second report", n, -EAGAIN);
    CHECK("some of the flood arrived", got >= 1 && got < 20);
    CHECK("the first messages of the flood, in order", in_order);
    request(fd, T_ECHO, 0, 3, "again", 5);
    CHECK_INT("delivery resumes once drained", nl_recv(fd, MSG_DONTWAIT, 0), 21);
    close(fd);

    /* A user sender to a full receiver gets EAGAIN and does not mark it overrun. */
    int r = auto_socket(UNIT, 0), s = auto_socket(UNIT, 0);
    set_rcvbuf(r, 1);
    uint32_t to = nl_port(r);
    int sent = 0, last = 0;
    /* A blocking send would hang here, since nobody reads from r. */
    send_flags = MSG_DONTWAIT;
    /* last keeps the result that stopped the loop; the limit of 50 ends it if the receiver never
       fills up. */
    for (int i = 0; i < 50 && (last = nl_send(s, to, 0, T_ECHO, 0, i, "u", 1)) > 0; ++i) ++sent;
    /* Needed for the next two checks, which rely on sends that block. */
    send_flags = 0;
    CHECK_INT("user send to a full receiver", last, -EAGAIN);
    CHECK("a few went in first", sent >= 1);
    /* A blocking sender waits out its send time-out, then gets EAGAIN too. */
    struct timeval tv = {0, 50000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    CHECK_INT("blocking send times out", nl_send(s, to, 0, T_ECHO, 0, 99, "u", 1), -EAGAIN);
    /* Waiting without a time-out, a signal (no restart asked) ends the send with EINTR. */
    struct sigaction sa;
    /* Zeroed flags mean no SA_RESTART, so the interrupted send returns instead of being started
       again. */
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, 0);
    struct timeval forever = {0, 0};
    /* A zero time-out means no limit, which takes back the 50 ms set above; otherwise EAGAIN would
       come before the alarm. */
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &forever, sizeof forever);
    alarm(1);
    CHECK_INT("a signal ends a blocked send", nl_send(s, to, 0, T_ECHO, 0, 100, "u", 1), -EINTR);
    /* Cancels the alarm in case the send returned early, so it cannot interrupt a later test. */
    alarm(0);
    /* An overrun would have come first as -ENOBUFS; instead the first queued message arrives, 16
       bytes of header and 1 of data. */
    CHECK_INT("no overrun report for a user sender", nl_recv(r, MSG_DONTWAIT, 0), 17);
    close(r);
    close(s);
}

static void test_groups(void) {
    int l1 = auto_socket(UNIT, 1), l2 = auto_socket(UNIT, 3), l3 = auto_socket(UNIT, 4);
    int s = auto_socket(UNIT, 0);
    uint32_t sp = nl_port(s);
    struct netlink_addr from;
    /* Port 0 means the kernel also gets the message, but flags 0 make it no request, so s receives
       no answer. */
    CHECK_INT("send to group 1", nl_send(s, 0, 1, T_UNKNOWN, 0, 1, "g1", 2), 18);
    CHECK_INT("group 1 listener", nl_recv(l1, MSG_DONTWAIT, &from), 18);
    CHECK_INT("sender port shown", from.port_id, sp);
    CHECK_INT("destination groups shown", from.groups, 1);
    CHECK_INT("groups 1 and 2 listener", nl_recv(l2, MSG_DONTWAIT, 0), 18);
    CHECK("group 3 listener left out", nothing_queued(l3));
    CHECK("sender left out", nothing_queued(s));

    /* To a port and a group: the port's sock gets one copy, not two. */
    nl_send(s, nl_port(l1), 3, T_UNKNOWN, 0, 2, "both", 4);
    /* l1 is named by its port and also belongs to group 1 of mask 3, so it qualifies twice. The
       length is 16 plus 4. */
    CHECK_INT("port and group: one copy", nl_recv(l1, MSG_DONTWAIT, 0), 20);
    CHECK("port and group: only one", nothing_queued(l1));
    CHECK_INT("port and group: group copy", nl_recv(l2, MSG_DONTWAIT, 0), 20);

    /* Kernel broadcasts and errors to groups. */
    uint32_t note[2] = {4, 0x12345678};
    /* The first word is the group mask to broadcast to, here 4 for group 3; the message delivered
       carries a single data word, hence 20 bytes. */
    request(s, T_NOTIFY, 0, 3, note, 8);
    CHECK_INT("kernel broadcast reaches group 3", nl_recv(l3, MSG_DONTWAIT, &from), 20);
    CHECK_INT("kernel broadcast comes from port 0", from.port_id, 0);
    CHECK_INT("kernel broadcast groups", from.groups, 4);
    CHECK("kernel broadcast: group 1 left out", nothing_queued(l1));
    int32_t err[2] = {2, EPROTO};
    request(s, T_SET_ERR, 0, 4, err, 8);
    /* The error waits on the socket and is returned by its next receive. Mask 2 is group 2, to
       which l2 alone belongs. */
    CHECK_INT("error to group 2", nl_recv(l2, MSG_DONTWAIT, 0), -EPROTO);
    CHECK("error to group 2 only", nothing_queued(l1));
    /* Naming its own port is required; the new mask replaces the old one, moving l3 from group 3
       to group 1. */
    CHECK_INT("rebinding changes the groups", nl_bind(l3, nl_port(l3), 1), 0);
    nl_send(s, 0, 1, T_UNKNOWN, 0, 5, "g", 1);
    CHECK_INT("new group reached", nl_recv(l3, MSG_DONTWAIT, 0), 17);
    /* The message to group 1 reached these two as well, so their copies are taken off the queues. */
    nl_recv(l1, MSG_DONTWAIT, 0);
    nl_recv(l2, MSG_DONTWAIT, 0);

    /* Without a kernel socket the group copies go out and the send is refused. */
    int m1 = auto_socket(UNIT_NO_KERNEL, 1), s2 = auto_socket(UNIT_NO_KERNEL, 0);
    /* Port 0 has nobody behind it on this protocol. The error therefore does not mean that nothing
       was delivered. */
    CHECK_INT("groups only, no kernel socket", nl_send(s2, 0, 1, T_UNKNOWN, 0, 6, "n", 1), -ECONNREFUSED);
    CHECK_INT("the group copy arrived anyway", nl_recv(m1, MSG_DONTWAIT, 0), 17);
    close(m1);
    close(s2);
    close(l1);
    close(l2);
    close(l3);
    close(s);
}

/* Must be called as root. The ack flag gets an answer on success too: 36 bytes with error 0, while
   a refusal returns the whole 20-byte request and is 40 long. The setting stays in the service
   after the socket is closed. */
static int set_rights(int rights) {
    int fd = auto_socket(UNIT, 0);
    request(fd, T_RIGHTS, NETLINK_F_ACK, 1, &rights, 4);
    int ok = nl_recv(fd, 0, 0) == 36 && reply_error() == 0;
    close(fd);
    return ok;
}

/* In a child that gave up root: what it may do under the protocol's open rights. */
static void unprivileged_phase(int rights, int failures_at_fork) {
    /* Leaving with 100 makes the parent's status check fail, so the phase cannot pass while still
       running as root. */
    if (setuid(1000) < 0) _exit(100);
    int l = nl_socket(UNIT);
    int want_listen = rights & OPEN_LISTEN ? 0 : -EPERM;
    CHECK_INT("unprivileged bind to a group", nl_bind(l, 0, 1), want_listen);
    /* The refused bind left l without a port, so it is bound again without groups. */
    if (want_listen) nl_bind(l, 0, 0);
    int s = auto_socket(UNIT, 0);
    CHECK("unprivileged unicast", request(s, T_ECHO, 0, 1, "u", 1) > 0 && nl_recv(s, 0, 0) == 17);
    int want_send = rights & OPEN_SEND ? 18 : -EPERM;
    CHECK_INT("unprivileged send to a group", nl_send(s, 0, 1, T_UNKNOWN, 0, 2, "gg", 2), want_send);
    struct netlink_addr g = nl_addr(0, 1);
    CHECK_INT("unprivileged connect to a group", result(connect(s, (struct sockaddr*)&g, 12)),
              rights & OPEN_SEND ? 0 : -EPERM);
    /* This message has to be read before the kernel's broadcast below, or that receive would find
       18 bytes instead of 20. */
    if (!want_listen && want_send > 0)
        CHECK_INT("unprivileged listener hears an unprivileged sender", nl_recv(l, MSG_DONTWAIT, 0), 18);
    if (!want_listen) {
        uint32_t note[2] = {1, 7};
        /* The broadcast is made by the service, so it needs no right to send to groups, only the
           listener's membership of group 1. */
        request(s, T_NOTIFY, 0, 3, note, 8);
        CHECK_INT("unprivileged listener hears the kernel", nl_recv(l, MSG_DONTWAIT, 0), 20);
    }
    int open_all = 3;
    request(s, T_RIGHTS, 0, 4, &open_all, 4);
    /* No ack flag is set, but errors are answered anyway. */
    nl_recv(s, 0, 0);
    CHECK_INT("the service refuses rights to the unprivileged", reply_error(), -EPERM);
    /* The child inherits the parent's failure count, so only a change since the fork makes the
       phase fail. */
    _exit(tt_failures() != failures_at_fork);
}

static void test_rights(void) {
    static const int phases[] = {0, OPEN_LISTEN, OPEN_LISTEN | OPEN_SEND};
    for (unsigned i = 0; i < sizeof phases / sizeof *phases; ++i) {
        /* Done by the parent, which is still root; the child could not do it after giving up its
           privileges. */
        CHECK("rights set", set_rights(phases[i]));
        int failures = tt_failures();
        pid_t pid = fork();
        if (pid == 0) unprivileged_phase(phases[i], failures);
        int status = -1;
        /* Waiting before the next round keeps the rights from changing under a running child. If
           no status is written, the initial -1 fails the check. */
        waitpid(pid, &status, 0);
        CHECK_INT("unprivileged phase", status, 0);
    }
    /* Returns the service to closed groups, since the setting would outlast this program's
       sockets. */
    CHECK("rights closed again", set_rights(0));
}

/* The kernel-side calls no program reaches, checked by the service in this process's context. */
static void test_kernel_interface(void) {
    /* The position is the bit number in the service's answer, so entries must keep the order the
       service uses. */
    static const char* const checks[] = {
        "kernel socket of a unit out of range refused", "attach", "a listener of the attached unit",
        "post", "a post reaches the listener with a cleared control area",
        "post to an unattached unit", "unicast to a direct handler returns its result",
        "notifier registered", "release announced once, for the socket without groups",
        "notifier unregistered once", "post after detach", "a second kernel socket is made",
        "port 0 stays the first kernel socket's",
    };
    int fd = auto_socket(UNIT, 0);
    request(fd, T_SELFCHECK, 0, 1, 0, 0);
    CHECK_INT("self-check answered", nl_recv(fd, 0, 0), 20);
    uint32_t failed = *(uint32_t*)NETLINK_PAYLOAD(reply());
    /* Bit i set means check i failed: an answer of 2 would fail "attach" alone and pass the rest. */
    for (unsigned i = 0; i < sizeof checks / sizeof *checks; ++i) CHECK(checks[i], !(failed >> i & 1));
    close(fd);
}

static void test_proc(void) {
    /* Uses the lowest and the highest group bit, so the file must show all 32 bits as 80000001. */
    int fd = auto_socket(UNIT, 0x80000001);
    char want[64];
    /* Starts at the space after the sk column, whose value cannot be known beforehand; the widths
       must match those of the file. */
    snprintf(want, sizeof want, " %-3d %-6d %08x ", UNIT, (int)nl_port(fd), 0x80000001);
    int pf = open("/proc/net/netlink", O_RDONLY);
    static char text[4096];
    int n = pf < 0 ? -1 : read(pf, text, sizeof text - 1);
    close(pf);
    /* If the file cannot be opened or read, the text becomes empty and both checks below fail. */
    text[n > 0 ? n : 0] = 0;
    CHECK("/proc/net/netlink header",
          !strncmp(text, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n", 62));
    CHECK("/proc/net/netlink lists the socket", strstr(text, want) != 0);
    close(fd);
}

/* test_automatic_ports expects exact port numbers, so it must not run while sockets of another
   test are open. */
int main(void) {
    test_automatic_ports();
    test_chosen_ports();
    test_refusals();
    test_echo_and_acks();
    test_errors();
    test_truncation();
    test_dumps();
    test_overrun();
    test_groups();
    test_rights();
    test_kernel_interface();
    test_proc();
    return tt_done();
}
