/* The socketcall multiplexer: each call reads exactly its number of argument words (words
   placed against an unmapped page show one word too many as a fault), numbers outside 1 to 17
   are refused before any word is read, and unknown families and bad descriptors are refused. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <tavektest.h>
#include <unistd.h>

#define PAGE 4096

/* A family number nothing registers (below the table's 32 slots). */
#define NO_FAMILY 31

static unsigned char* edge; /* first byte of an unmapped page, a mapped one before it */

/* Copies the words so that the last one ends right at edge. With 4-byte words, a count of 3 starts
   them at edge - 12, so a kernel that fetches a fourth word touches the unmapped page. The raw
   result is returned and errno is left for the caller to look at. */
static int call_with_words_before_edge(int call, const unsigned long* words, int count) {
    unsigned long* args = (unsigned long*)edge - count;
    memcpy(args, words, (size_t)count * sizeof *args);
    errno = 0;
    return socketcall(call, args);
}

static void argument_word_counts(void) {
    /* Indexed by call number, so entry 0 only fills the place of a number the loop never uses. For
       example counts[4] is 2 for listen and counts[11] is 6 for sendto. */
    static const int counts[18] = {0, 3, 3, 3, 2, 3, 3, 3, 4, 4, 4, 6, 6, 2, 5, 5, 3, 3};
    int not_socket = open("/", O_RDONLY);
    CHECK("a descriptor that is no socket", not_socket >= 0);
    static struct msghdr header; /* valid, so sendmsg and recvmsg get to the descriptor */
    static int length = 4;
    static char buffer[16];
    for (int call = 1; call <= 17; ++call) {
        /* One set of words suits most calls: descriptor, buffer, length, flags, address, pointer
           to the address length. All but the descriptor are usable, so ENOTSOCK means the call got
           past fetching its words. */
        unsigned long w[6] = {(unsigned long)not_socket, (unsigned long)buffer, 4, 0,
                              (unsigned long)buffer, (unsigned long)&length};
        int want = ENOTSOCK;
        /* These two take no descriptor, so a bad family stands in as the error reached after the
           words are read. Word 3 becomes the array socketpair would fill. */
        if (call == SYS_SOCKET || call == SYS_SOCKETPAIR) {
            w[0] = 99; /* a family past the table */
            w[3] = (unsigned long)buffer;
            want = EAFNOSUPPORT;
        }
        /* setsockopt takes the option length by value in the word where getsockopt takes its
           buffer pointer. */
        if (call == SYS_SETSOCKOPT) w[4] = 4;
        if (call == SYS_SENDMSG || call == SYS_RECVMSG) w[1] = (unsigned long)&header, w[2] = 0;
        char name[64];
        int n = counts[call];
        snprintf(name, sizeof name, "call %d with its %d words", call, n);
        int r = call_with_words_before_edge(call, w, n);
        CHECK_INT(name, r == -1 ? errno : 0, want);
        snprintf(name, sizeof name, "call %d with %d words readable faults", call, n - 1);
        /* One word fewer moves the start up, so word n falls on the unmapped page. For listen,
           word 1 is at edge - 4 and word 2 at edge. EFAULT instead of the earlier error shows that
           the last word really is fetched. */
        r = call_with_words_before_edge(call, w, n - 1);
        CHECK_INT(name, r == -1 ? errno : 0, EFAULT);
    }
    close(not_socket);
}

static void bad_call_numbers_read_nothing(void) {
    static const int bad[] = {0, 18, -1, 1000};
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        char name[48];
        snprintf(name, sizeof name, "call number %d", bad[i]);
        errno = 0;
        /* the pointer leads nowhere: a read would give EFAULT */
        CHECK_INT(name, socketcall(bad[i], (unsigned long*)edge) == -1 ? errno : 0, EINVAL);
    }
    errno = 0;
    /* The call number is valid here, so the pointer is followed and its address decides the error. */
    CHECK_INT("null argument words", socketcall(SYS_SOCKET, 0) == -1 ? errno : 0, EFAULT);
    errno = 0;
    CHECK_INT("argument words in kernel memory",
              socketcall(SYS_SOCKET, (unsigned long*)0xc0000000) == -1 ? errno : 0, EFAULT);
    /* The three words of socket take 12 bytes but start 8 below 0x80000000: two lie under the
       boundary and the third on it. Checking only the start address would let this through. */
    errno = 0;
    CHECK_INT("argument words across the top of user memory",
              socketcall(SYS_SOCKET, (unsigned long*)(0x80000000 - 8)) == -1 ? errno : 0,
              EFAULT);
}

static int socket_errno(int family, int type) {
    errno = 0;
    int fd = socket(family, type, 0);
    if (fd >= 0) close(fd);
    return fd >= 0 ? 0 : errno;
}

static void families_and_types(void) {
    CHECK_INT("unregistered family", socket_errno(NO_FAMILY, SOCK_DGRAM), EAFNOSUPPORT);
    CHECK_INT("family 32", socket_errno(32, SOCK_DGRAM), EAFNOSUPPORT);
    CHECK_INT("negative family", socket_errno(-1, SOCK_DGRAM), EAFNOSUPPORT);
    /* The same family gave EAFNOSUPPORT with a good type, so EINVAL here shows that the type is
       checked before the family is looked up. */
    CHECK_INT("type 11", socket_errno(NO_FAMILY, 11), EINVAL);
    CHECK_INT("negative type", socket_errno(NO_FAMILY, -1), EINVAL);
    /* Preset to -1 so that any descriptor number written by the failing call would show. */
    int fds[2] = {-1, -1};
    errno = 0;
    CHECK_INT("socketpair of an unregistered family",
              socketpair(NO_FAMILY, SOCK_STREAM, 0, fds) == -1 ? errno : 0, EAFNOSUPPORT);
    CHECK("socketpair left the array alone", fds[0] == -1 && fds[1] == -1);
}

static void bad_descriptors(void) {
    struct sockaddr address = {0};
    errno = 0;
    CHECK_INT("bind on descriptor -1", bind(-1, &address, sizeof address) == -1 ? errno : 0,
              EBADF);
    errno = 0;
    CHECK_INT("listen on a closed descriptor", listen(900, 1) == -1 ? errno : 0, EBADF);
    /* An open descriptor that is no socket must give ENOTSOCK, unlike the EBADF of a number with
       nothing open behind it. */
    int p[2];
    CHECK("pipe", pipe(p) == 0);
    errno = 0;
    CHECK_INT("shutdown on a pipe", shutdown(p[0], SHUT_RDWR) == -1 ? errno : 0, ENOTSOCK);
    char byte;
    errno = 0;
    CHECK_INT("recv on a pipe", recv(p[0], &byte, 1, 0) == -1 ? errno : 0, ENOTSOCK);
    close(p[0]);
    close(p[1]);
}

int main(void) {
    unsigned char* pages = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                -1, 0);
    if (pages == MAP_FAILED) {
        CHECK("two anonymous pages", 0);
        return tt_done();
    }
    /* Both pages are mapped together and the second is given up, which leaves a hole directly
       after the first. This has to come before the tests that use edge. */
    munmap(pages + PAGE, PAGE);
    edge = pages + PAGE;
    argument_word_counts();
    bad_call_numbers_read_nothing();
    families_and_types();
    bad_descriptors();
    return tt_done();
}
