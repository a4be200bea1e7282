/* The interface requests from a program, on loopback through a local socket: each get and set
   with its errors, names cut at a colon and forced to end at 16 bytes, renaming, the MTU floor,
   the interface list with a short buffer, and every set refused without network
   administration. */
#include <errno.h>
#include <packet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>

/* The local socket main() opens. The device requests go through it, and the forked child inherits
   it. */
static int fd;

/* Returns 0 or a negative errno, so results compare directly with the expected error. A name of 16
   bytes or more fills the field with no end mark, which the truncation check needs. The union is
   sent as the caller filled it. */
static int req(unsigned code, const char* name, struct if_request* r) {
    memset(r->name, 0, sizeof r->name);
    memcpy(r->name, name, strlen(name) < 16 ? strlen(name) : 16);
    return ioctl(fd, code, r) < 0 ? -errno : 0;
}

static int req_value(unsigned code, const char* name, int value) {
    struct if_request r;
    memset(&r, 0, sizeof r);
    r.u.value = value;
    return req(code, name, &r);
}

static int set_flags(const char* name, int flags) {
    struct if_request r;
    memset(&r, 0, sizeof r);
    /* The field is 16 bits wide and signed: 0xffff is stored as -1, which has every flag set. */
    r.u.flags = (int16_t)flags;
    return req(SIOCSIFFLAGS, name, &r);
}

static int get_value(unsigned code, const char* name) {
    struct if_request r;
    memset(&r, 0, sizeof r);
    int e = req(code, name, &r);
    /* Errors come back negative. The mask keeps a set top flag from turning the signed field into
       a negative number that would look like one. */
    return e ? e : code == SIOCGIFFLAGS ? (r.u.flags & 0xffff) : r.u.value;
}

/* Writes the family with its high byte first: 772 is 3 * 256 + 4, so the bytes are 3 and 4. */
static int req_family(unsigned code, const char* name, unsigned family) {
    struct if_request r;
    memset(&r, 0, sizeof r);
    r.u.bytes[0] = (uint8_t)(family >> 8);
    r.u.bytes[1] = (uint8_t)family;
    return req(code, name, &r);
}

/* The current name selects the device and the new one travels in the union. */
static int rename_to(const char* from, const char* to) {
    struct if_request r;
    memset(&r, 0, sizeof r);
    strcpy((char*)r.u.bytes, to);
    return req(0x8923, from, &r);
}

static void gets_and_sets(void) {
    int flags = get_value(SIOCGIFFLAGS, "lo");
    /* The sign is tested first because a negative error can contain all these bits; -1 & 0x49 is
       0x49. */
    CHECK("lo is up, loopback and running", flags >= 0 && (flags & 0x49) == 0x49);
    CHECK_INT("an alias suffix is cut at the colon", get_value(SIOCGIFFLAGS, "lo:7"), flags);
    /* Cut at 15 bytes, the name loses its x and becomes "lo:345678901234"; the colon then shortens
       it to "lo". */
    CHECK_INT("a name of 16 bytes without its end is cut at 15", get_value(SIOCGIFFLAGS, "lo:345678901234x"), flags);
    CHECK_INT("an unknown device", get_value(SIOCGIFFLAGS, "nosuch0"), -ENODEV);
    CHECK_INT("metric", get_value(0x891d, "lo"), 0);
    CHECK_INT("metric is not set", req_value(0x891e, "lo", 3), -EOPNOTSUPP);
    CHECK_INT("index", get_value(SIOCGIFINDEX, "lo"), 1);

    /* Kept so that the MTU can be put back below; the queue length is treated the same way. */
    int mtu = get_value(0x8921, "lo");
    CHECK("an MTU", mtu >= 68);
    CHECK_INT("the same MTU", req_value(0x8922, "lo", mtu), 0);
    CHECK_INT("MTU 1000", req_value(0x8922, "lo", 1000), 0);
    CHECK_INT("reads back", get_value(0x8921, "lo"), 1000);
    /* 67 is just under the floor. -5 would pass a check that compared it as unsigned. */
    static const int bad_mtu[] = {67, 0, -5};
    for (unsigned i = 0; i < sizeof bad_mtu / sizeof bad_mtu[0]; ++i)
        CHECK_INT("an MTU below 68 is refused", req_value(0x8922, "lo", bad_mtu[i]), -EINVAL);
    CHECK_INT("and left as it was", get_value(0x8921, "lo"), 1000);
    CHECK_INT("MTU back", req_value(0x8922, "lo", mtu), 0);

    int qlen = get_value(0x8942, "lo");
    CHECK_INT("queue length -1 refused", req_value(0x8943, "lo", -1), -EINVAL);
    CHECK_INT("queue length 10", req_value(0x8943, "lo", 10), 0);
    CHECK_INT("reads back", get_value(0x8942, "lo"), 10);
    CHECK_INT("queue length back", req_value(0x8943, "lo", qlen), 0);

    struct if_request r;
    memset(&r, 0, sizeof r);
    CHECK_INT("link address", req(0x8927, "lo", &r), 0);
    CHECK_INT("of loopback's type", r.u.bytes[0] << 8 | r.u.bytes[1], 772);
    CHECK_INT("lo's link address cannot be set", req_family(0x8924, "lo", 772), -EOPNOTSUPP);
    CHECK_INT("a broadcast address of another family", req_family(0x8937, "lo", 1), -EINVAL);
    CHECK_INT("a broadcast address of lo's family", req_family(0x8937, "lo", 772), 0);
    CHECK_INT("a multicast address on a device without a filter", req_family(0x8931, "lo", 0), -EINVAL);
    CHECK_INT("its delete", req_family(0x8932, "lo", 0), -EINVAL);
    memset(&r, 0, sizeof r);
    CHECK_INT("the device map", req(0x8970, "lo", &r), 0);
    /* Sends back the map that was just read, so the refusal does not come from an odd value. */
    CHECK_INT("is not set on lo", req(0x8971, "lo", &r), -EOPNOTSUPP);
    CHECK_INT("a private request without a method", req(0x89f0, "lo", &r), -EOPNOTSUPP);
    /* 0x8930 is also in the list in unprivileged(), where it gives -EPERM: the permission is
       checked before the request is found invalid. */
    static const unsigned invalid[] = {0x8911, 0x891f, 0x8920, 0x8929, 0x8930};
    for (unsigned i = 0; i < sizeof invalid / sizeof invalid[0]; ++i)
        CHECK_INT("a request that is none", req(invalid[i], "lo", &r), -EINVAL);

    memset(&r, 0, sizeof r);
    /* The index is the input here and the name the output, so ioctl() is called directly; req()
       would fill in a name. */
    r.u.value = 1;
    CHECK_INT("name by index", ioctl(fd, 0x8910, &r) < 0 ? -errno : 0, 0);
    CHECK_STR("is lo", r.name, "lo");
    /* r.name still holds "lo" from the call before, so the error shows that the index alone
       decides. */
    r.u.value = 999;
    CHECK_INT("an unknown index", ioctl(fd, 0x8910, &r) < 0 ? -errno : 0, -ENODEV);
}

/* Renaming needs the device down, so the order matters: the busy case comes first, then down, the
   renames, and up again. The name must be "lo" at the end because the later checks use it. */
static void flags_and_names(void) {
    int flags = get_value(SIOCGIFFLAGS, "lo");
    CHECK_INT("renaming while up", rename_to("lo", "lo0"), -EBUSY);
    CHECK_INT("every flag at once", set_flags("lo", 0xffff), 0);
    int all = get_value(SIOCGIFFLAGS, "lo");
    CHECK("loopback stays what it is", all >= 0 && (all & 0x8));
    CHECK_INT("flags back", set_flags("lo", flags), 0);
    /* An exact match shows that no bit from the 0xffff request stayed behind. */
    CHECK_INT("as they were", get_value(SIOCGIFFLAGS, "lo"), flags);
    CHECK_INT("down", set_flags("lo", flags & ~IFF_UP), 0);
    /* Only IFF_UP was cleared, yet 0x41 covers the running bit too: it goes away together with up. */
    CHECK_INT("down, not running", get_value(SIOCGIFFLAGS, "lo") & 0x41, 0);
    /* The device is down by now, so the error comes from the name and not from the busy check. Its
       own name counts as in use. */
    CHECK_INT("onto a name in use", rename_to("lo", "lo"), -EEXIST);
    CHECK_INT("renamed", rename_to("lo", "lo0"), 0);
    CHECK_INT("the new name has the index", get_value(SIOCGIFINDEX, "lo0"), 1);
    CHECK_INT("the old is gone", get_value(SIOCGIFINDEX, "lo"), -ENODEV);
    CHECK_INT("back", rename_to("lo0", "lo"), 0);
    CHECK_INT("up again", set_flags("lo", flags), 0);
}

/* `length` goes in as the size of the buffer and comes back as the number of bytes filled, or
   needed when there is no buffer. */
struct interface_list_request {
    int32_t length;
    char* buffer;
};

static void interface_list(void) {
    /* The address is set through an internet socket; the list itself is then read through the
       local one. */
    int inet = socket(AF_INET, SOCK_DGRAM, 0);
    struct if_request r;
    memset(&r, 0, sizeof r);
    strcpy(r.name, "lo");
    r.u.bytes[1] = AF_INET;
    r.u.bytes[4] = 127;
    r.u.bytes[7] = 1;
    CHECK_INT("lo is 127.0.0.1", ioctl(inet, 0x8916, &r) < 0 ? -errno : 0, 0);
    close(inet);
    static char entries[64];
    struct interface_list_request l = {0, 0};
    CHECK_INT("a size query", ioctl(fd, 0x8912, &l) < 0 ? -errno : 0, 0);
    CHECK_INT("one entry of 32 bytes", l.length, 32);
    /* 20 bytes cannot hold an entry of 32. The call still succeeds, and no partial entry is
       written. */
    l = (struct interface_list_request){20, entries};
    CHECK_INT("a buffer too short for an entry", ioctl(fd, 0x8912, &l) < 0 ? -errno : 0, 0);
    CHECK_INT("holds none", l.length, 0);
    l = (struct interface_list_request){64, entries};
    CHECK_INT("a buffer for two", ioctl(fd, 0x8912, &l) < 0 ? -errno : 0, 0);
    CHECK_INT("holds lo's", l.length, 32);
    CHECK_STR("named", entries, "lo");
    /* An entry is a name of 16 bytes followed by the address, so byte 17 is the low byte of the
       family and byte 20 the first of the address. */
    CHECK("with its address", entries[16 + 1] == AF_INET && (uint8_t)entries[16 + 4] == 127);
}

/* Without network administration every set is refused and the gets answer. */
static void unprivileged(void) {
    static const unsigned sets[] = {0x8914, 0x891e, 0x8922, 0x8923, 0x8924, 0x8930, 0x8931,
                                    0x8932, 0x8937, 0x8943, 0x8949, 0x8971, 0x8990};
    /* Giving up the user id cannot be undone, so it happens in a child and the parent keeps its
       rights. */
    pid_t child = fork();
    if (child == 0) {
        /* Exit code 2 tells a failed setuid() from a failed check, which exits with 1. */
        if (setuid(1000) < 0) _exit(2);
        int bad = 0;
        struct if_request r;
        for (unsigned i = 0; i < sizeof sets / sizeof sets[0]; ++i) {
            memset(&r, 0, sizeof r);
            if (req(sets[i], "lo", &r) != -EPERM) {
                printf("request %#x: %s\n", sets[i], strerror(errno));
                bad = 1;
            }
        }
        if (get_value(SIOCGIFFLAGS, "lo") < 0 || get_value(0x8921, "lo") < 68) bad = 1;
        _exit(bad);
    }
    /* Starts at -1 so that a failed fork or wait cannot pass for success. The whole status is
       compared with 0, which means a normal exit with code 0. */
    int status = -1;
    waitpid(child, &status, 0);
    CHECK_INT("a user without administration: every set EPERM, gets answered", status, 0);
}

int main(void) {
    fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK("a local socket", fd >= 0);
    /* The checks that follow expect lo up, both for its flags and for the refused rename, so it is
       raised first with its other flags kept. */
    int flags = get_value(SIOCGIFFLAGS, "lo");
    CHECK_INT("lo up", set_flags("lo", flags | IFF_UP), 0);
    gets_and_sets();
    flags_and_names();
    interface_list();
    unprivileged();
    return tt_done();
}
