// The netlink test service of the test image: a kernel socket on a protocol of its own that
// guest programs drive (echo, errors and acknowledgements, dumps, overruns, groups, rights).
#pragma once

// Unit, message types and payloads: the guest programs speak the same numbers.
constexpr int NETLINK_TEST_UNIT = 31;
enum : unsigned short {
    NETLINK_TEST_ECHO = 16,     // the payload comes back as type 16
    NETLINK_TEST_FAIL = 17,     // s32 positive error: answered with that error
    NETLINK_TEST_DUMP = 18,     // u32 count, u32 payload bytes: a dump of count messages
    NETLINK_TEST_FLOOD = 19,    // u32 count: that many messages sent without waiting
    NETLINK_TEST_NOTIFY = 20,   // u32 groups, then bytes: broadcast by the kernel socket
    NETLINK_TEST_RIGHTS = 21,   // u32 open-rights bits, for network administrators only
    NETLINK_TEST_SET_ERR = 22,  // u32 groups, s32 error: reported to the group listeners
    NETLINK_TEST_STATS = 23,    // answered with u32 dumps started, u32 dumps done
    NETLINK_TEST_SELFCHECK = 24,  // answered with u32: bit n set when kernel check n failed
};

extern "C" void netlink_test_service_start();
extern "C" unsigned netlink_test_selfcheck();
