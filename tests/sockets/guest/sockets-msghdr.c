/* The message calls and the headers they read: vectors of many entries and bad ones, address
   lengths out of range, control lengths too large, and names copied back short. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <tavektest.h>
#include <unistd.h>

/* Turns a result into an error number, 0 for success. The call runs as the argument is evaluated,
   before errno is read. */
static int err_of(long r) { return r < 0 ? errno : 0; }

/* Builds a header that holds nothing but the vector, so an error can come only from the vector or
   the descriptor. errno is cleared for the caller's err_of. */
static ssize_t vector_call(int fd, struct iovec* v, size_t count, int receiving) {
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = v;
    m.msg_iovlen = count;
    errno = 0;
    /* Receiving does not wait: a vector that should be refused but is accepted then gives EAGAIN
       on an empty queue instead of hanging the test. */
    return receiving ? recvmsg(fd, &m, MSG_DONTWAIT) : sendmsg(fd, &m, 0);
}
static ssize_t send_vector(int fd, struct iovec* v, size_t count) {
    return vector_call(fd, v, count, 0);
}
static ssize_t recv_vector(int fd, struct iovec* v, size_t count) {
    return vector_call(fd, v, count, 1);
}

static void vectors(void) {
    int sv[2];
    CHECK("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    /* nine entries do not fit on the kernel's stack: taken as option memory and given back */
    static char text[] = "abcdefghijklmnopqrstuvwxyz";
    struct iovec nine[9];
    /* Entry i covers the two letters at 2 * i, so nine[3] is "gh" and the whole vector is the
       first 18 letters. */
    for (int i = 0; i < 9; ++i) nine[i].iov_base = text + 2 * i, nine[i].iov_len = 2;
    /* Repeated so that the memory for the entries is taken and released more than once on the same
       sockets. */
    for (int round = 0; round < 3; ++round) {
        CHECK_INT("sendmsg of nine entries", send_vector(sv[0], nine, 9), 18);
        /* The rows of one byte lie next to each other, so the memcmp below can compare all 18 as
           one run. Receiving in other pieces than were sent shows that entry borders do not matter
           on a stream. */
        char in[18][1];
        struct iovec out[18];
        for (int i = 0; i < 18; ++i) out[i].iov_base = in[i], out[i].iov_len = 1;
        CHECK_INT("recvmsg into eighteen entries", recv_vector(sv[1], out, 18), 18);
        CHECK("the bytes in order", memcmp(in, text, 18) == 0);
    }
    /* Every length is 0, so only the number of entries can cause an error, and the accepted call
       with 1024 queues no data. The last entry is there for the calls that go one past the limit. */
    static struct iovec many[1025];
    for (int i = 0; i < 1025; ++i) many[i].iov_base = text, many[i].iov_len = 0;
    CHECK_INT("1024 entries", err_of(send_vector(sv[0], many, 1024)), 0);
    CHECK_INT("1025 entries", err_of(send_vector(sv[0], many, 1025)), EINVAL);
    CHECK_INT("a negative count", err_of(send_vector(sv[0], many, (size_t)-1)), EINVAL);
    CHECK_INT("a huge count", err_of(send_vector(sv[0], many, 0x40000000)), EINVAL);
    CHECK_INT("1025 entries to recvmsg", err_of(recv_vector(sv[1], many, 1025)), EINVAL);

    /* 0x7fffffff + 1 is 0x80000000, one past the largest int. text is far shorter than these
       lengths, but the sum is refused before any data is copied. */
    struct iovec over[2] = {{text, 0x7fffffff}, {text, 1}};
    CHECK_INT("lengths whose sum overflows", err_of(send_vector(sv[0], over, 2)), EMSGSIZE);
    CHECK_INT("... to recvmsg", err_of(recv_vector(sv[1], over, 2)), EMSGSIZE);
    /* As a 32-bit size this is 0xfffffffb, which the kernel must see as negative and not as a very
       long entry. */
    struct iovec negative[1] = {{text, (size_t)-5}};
    CHECK_INT("a negative length", err_of(send_vector(sv[0], negative, 1)), EMSGSIZE);
    /* Each length is a valid positive int, but two already add up to 0x80000000 and all three to
       0xc0000000. The running total has to be checked, not just the single entries. */
    struct iovec big[3] = {{text, 0x40000000}, {text, 0x40000000}, {text, 0x40000000}};
    CHECK_INT("three lengths past the largest int", err_of(send_vector(sv[0], big, 3)), EMSGSIZE);
    CHECK_INT("the vector at a bad address",
              err_of(send_vector(sv[0], (struct iovec*)0xc0000000, 2)), EFAULT);
    errno = 0;
    CHECK_INT("the header at a bad address",
              err_of(sendmsg(sv[0], (struct msghdr*)0xc0000000, 0)), EFAULT);
    errno = 0;
    CHECK_INT("... for recvmsg", err_of(recvmsg(sv[0], (struct msghdr*)0xc0000000, 0)), EFAULT);

    /* The vector is valid from here on, so the control block alone decides the error in the next
       three calls. */
    struct msghdr m;
    memset(&m, 0, sizeof m);
    struct iovec one = {text, 1};
    m.msg_iov = &one;
    m.msg_iovlen = 1;
    m.msg_control = text;
    m.msg_controllen = 0x80000000u;
    errno = 0;
    CHECK_INT("a control length past the largest int", err_of(sendmsg(sv[0], &m, 0)), ENOBUFS);
    /* text has only 27 bytes, yet the expected error is ENOBUFS: the size is refused before the
       block is read. */
    m.msg_controllen = 20000; /* more than option memory allows */
    errno = 0;
    CHECK_INT("a control block larger than option memory", err_of(sendmsg(sv[0], &m, 0)),
              ENOBUFS);
    /* 64 bytes is an acceptable size, so this time the kernel goes on to copy the block and meets
       the bad address. */
    m.msg_controllen = 64;
    m.msg_control = (void*)0xc0000000;
    errno = 0;
    CHECK_INT("a control block at a bad address", err_of(sendmsg(sv[0], &m, 0)), EFAULT);
    char byte;
    /* The three rounds were read in full and the 1024 empty entries carried no bytes, so a byte
       found here could only come from a call that reported an error. */
    CHECK_INT("nothing was sent by the refused calls", err_of(recv(sv[1], &byte, 1, MSG_DONTWAIT)),
              EAGAIN);
    close(sv[0]);
    close(sv[1]);
}

static void address_lengths(void) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    /* Writing from the second byte leaves a zero in front, which makes this an abstract name with
       no file behind it. */
    strcpy(a.sun_path + 1, "msghdr-test");
    static const struct {
        int length;
        /* 111 is one more than the 110 bytes of a sockaddr_un (2 for the family, 108 for the
           path), and 129 one more than the 128 allowed for an address of any family. */
        int error;
    } cases[] = {{-1, EINVAL}, {0, EINVAL}, {111, EINVAL}, {129, EINVAL}};
    /* Larger than the longest length tried, so that 129 bytes are readable and a bad length cannot
       show up as EFAULT. */
    static char big[200];
    memcpy(big, &a, sizeof a);
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char name[48];
        /* A new socket for each length keeps one case from changing the state that the next one
           starts from. */
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        snprintf(name, sizeof name, "bind with address length %d", cases[i].length);
        errno = 0;
        CHECK_INT(name, err_of(bind(fd, (struct sockaddr*)big, (socklen_t)cases[i].length)),
                  cases[i].error);
        snprintf(name, sizeof name, "connect with address length %d", cases[i].length);
        errno = 0;
        CHECK_INT(name, err_of(connect(fd, (struct sockaddr*)big, (socklen_t)cases[i].length)),
                  cases[i].error);
        /* For the sending calls a length of 0 means that no address was given, which is a
           different error from a bad length, so that case stays with bind and connect. */
        if (cases[i].length != 0) {
            snprintf(name, sizeof name, "sendto with address length %d", cases[i].length);
            errno = 0;
            CHECK_INT(name, err_of(sendto(fd, "x", 1, 0, (struct sockaddr*)big,
                                          (socklen_t)cases[i].length)),
                      cases[i].error);
            struct msghdr m;
            memset(&m, 0, sizeof m);
            struct iovec one = {"x", 1};
            m.msg_iov = &one;
            m.msg_iovlen = 1;
            m.msg_name = big;
            m.msg_namelen = (socklen_t)cases[i].length;
            snprintf(name, sizeof name, "sendmsg with address length %d", cases[i].length);
            errno = 0;
            CHECK_INT(name, err_of(sendmsg(fd, &m, 0)), cases[i].error);
        }
        close(fd);
    }
    errno = 0;
    /* 16 is an acceptable length, so the pointer is followed and its address gives the error. */
    CHECK_INT("bind with the address at a bad pointer",
              err_of(bind(socket(AF_UNIX, SOCK_DGRAM, 0), (struct sockaddr*)0xc0000000, 16)),
              EFAULT);
}

/* A name longer than the caller's buffer is cut, and the full length reported. */
static void names_copied_short(void) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    /* memcpy, because the name starts with a zero that would end a string copy. The 11 bytes are
       that zero and the ten letters of the name; with the 2 bytes of the family the full length is
       13. */
    memcpy(a.sun_path, "\0short-name", 11);
    socklen_t full = 2 + 11;
    CHECK_INT("bind an abstract name", bind(fd, (struct sockaddr*)&a, full), 0);
    unsigned char buf[16];
    /* A filler that the address does not have at byte 4, so that a byte copied too many is
       noticed. With len 4 the call must copy 4 bytes but set len to 13. */
    memset(buf, 0xee, sizeof buf);
    socklen_t len = 4;
    CHECK_INT("getsockname into 4 bytes", getsockname(fd, (struct sockaddr*)buf, &len), 0);
    CHECK_INT("reports the full length", len, full);
    CHECK("copies 4 bytes and no more", memcmp(buf, &a, 4) == 0 && buf[4] == 0xee);
    errno = 0;
    len = 4;
    CHECK_INT("getsockname with the length at a bad address",
              err_of(getsockname(fd, (struct sockaddr*)buf, (socklen_t*)0xc0000000)), EFAULT);
    len = (socklen_t)-1;
    errno = 0;
    CHECK_INT("getsockname with a negative length",
              err_of(getsockname(fd, (struct sockaddr*)buf, &len)), EINVAL);

    /* recvfrom and recvmsg name the sender the same way */
    int peer = socket(AF_UNIX, SOCK_DGRAM, 0);
    /* Binding with only the 2 bytes of the family asks the kernel to choose an abstract name. */
    struct sockaddr automatic = {AF_UNIX, {0}};
    bind(peer, &automatic, 2);
    sendto(peer, "hi", 2, 0, (struct sockaddr*)&a, full);
    /* Sent twice, so that recvfrom and recvmsg below each have a datagram from the same sender. */
    sendto(peer, "hi", 2, 0, (struct sockaddr*)&a, full);
    char data[4];
    len = sizeof buf;
    CHECK_INT("recvfrom", recvfrom(fd, data, sizeof data, 0, (struct sockaddr*)buf, &len), 2);
    /* 2 bytes of family, a zero and five digits chosen by the kernel make 8. The family number 1
       is in the second byte because the guest is big-endian. */
    CHECK("the sender's automatic name", len == 8 && buf[0] == 0 && buf[1] == AF_UNIX);
    struct msghdr m;
    memset(&m, 0, sizeof m);
    struct iovec one = {data, sizeof data};
    m.msg_iov = &one;
    m.msg_iovlen = 1;
    m.msg_name = buf;
    /* Room for the family only. The name is cut to 2 bytes, yet msg_namelen must come back as the
       8 that recvfrom reported. */
    m.msg_namelen = 2;
    CHECK_INT("recvmsg", recvmsg(fd, &m, 0), 2);
    CHECK("recvmsg reports the sender's full name length", m.msg_namelen == (int)len);
    /* Cutting the name short sets no flag; only lost data or lost control messages do. */
    CHECK_INT("no control data, no flags", m.msg_flags, 0);
    close(peer);
    close(fd);
}

/* Credentials to be passed but no control buffer to take them: the data comes with the
   truncation flag. */
static void credentials_without_a_control_buffer(void) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
    int on = 1;
    /* Set on the receiving end, and before the first send, so that both datagrams are delivered
       with their sender's credentials. */
    setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    send(sv[0], "c", 1, 0);
    char data[4];
    struct iovec one = {data, sizeof data};
    struct msghdr m;
    /* The zeroed header has a null control pointer and length 0, so the credentials have nowhere
       to go. */
    memset(&m, 0, sizeof m);
    m.msg_iov = &one;
    m.msg_iovlen = 1;
    CHECK_INT("recvmsg", recvmsg(sv[1], &m, 0), 1);
    CHECK_INT("control truncated", m.msg_flags & MSG_CTRUNC, MSG_CTRUNC);
    send(sv[0], "d", 1, 0);
    /* The union gives the bytes the alignment of a cmsghdr. 64 is more than the 24 needed with
       4-byte words: 12 for the header and 12 for the three numbers of a ucred. */
    union {
        struct cmsghdr h;
        char room[64];
    } control;
    /* recvmsg wrote its results into the header, so it is filled in afresh before it is used
       again. */
    memset(&m, 0, sizeof m);
    m.msg_iov = &one;
    m.msg_iovlen = 1;
    m.msg_control = &control;
    m.msg_controllen = sizeof control;
    CHECK_INT("recvmsg with room", recvmsg(sv[1], &m, 0), 1);
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    CHECK("a credentials message", c && c->cmsg_level == SOL_SOCKET &&
                                       c->cmsg_type == SCM_CREDENTIALS &&
                                       c->cmsg_len == CMSG_LEN(sizeof(struct ucred)));
    /* recvmsg replaces the 64 bytes offered with the bytes it used. */
    CHECK_INT("control length used", m.msg_controllen, CMSG_SPACE(sizeof(struct ucred)));
    if (c) {
        struct ucred cred;
        memcpy(&cred, CMSG_DATA(c), sizeof cred);
        /* Both ends of the pair belong to this process, so the sender is the process itself. */
        CHECK_INT("the sender's pid", cred.pid, getpid());
        CHECK("nothing after it", CMSG_NXTHDR(&m, c) == 0);
    }
    close(sv[0]);
    close(sv[1]);
}

int main(void) {
    vectors();
    address_lengths();
    names_copied_short();
    credentials_without_a_control_buffer();
    return tt_done();
}
