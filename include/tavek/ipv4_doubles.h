// Test doubles for the IPv4 services that net/ipv4/not_yet.cpp stands in for. The test
// image's copy of that file hands a call to the double a suite installed here; with none
// installed, and always in the production image, the stand-in answers as it stands.
#pragma once
#include <tavek/types.h>

struct sk_buff;

struct ipv4_doubles {
    void (*icmp_send)(sk_buff* skb, int type, int code, u32 info);
};

extern "C" ipv4_doubles ipv4_test_doubles;
