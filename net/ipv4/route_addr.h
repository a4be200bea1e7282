// Address classes the route resolver and the feedback paths test; addresses in network
// order, which on this machine is the order the words are held in.
#pragma once
#include <tavek/types.h>

constexpr u32 INADDR_LIMITED_BROADCAST = 0xffffffff;
constexpr u32 INADDR_LOOPBACK_HOST = 0x7f000001;

inline bool addr_multicast(u32 a) { return (a & 0xf0000000) == 0xe0000000; }
inline bool addr_badclass(u32 a) { return (a & 0xf0000000) == 0xf0000000; }
inline bool addr_zeronet(u32 a) { return (a & 0xff000000) == 0; }
inline bool addr_loopback(u32 a) { return (a & 0xff000000) == 0x7f000000; }
inline bool addr_local_multicast(u32 a) { return (a & 0xffffff00) == 0xe0000000; }
