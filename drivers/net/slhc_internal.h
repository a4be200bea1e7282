// Field access shared by the compressor and the receive side: headers are kept as wire
// bytes, so every multi-byte field goes through these readers and writers.
#pragma once
#include <tavek/slhc.h>
#include <tavek/byteorder.h>

namespace slhc {

constexpr u8 IPPROTO_TCP_NUMBER = 6;
constexpr u8 TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_ACK = 0x10,
             TCP_URG = 0x20;

inline u16 get16(const u8* p) { return u16((p[0] << 8) | p[1]); }
inline u32 get32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }
inline void put16(u8* p, u16 v) {
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}
inline void put32(u8* p, u32 v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// Header lengths in bytes, from the IP header-length and TCP data-offset nibbles.
inline int ip_hlen(const u8* ip) { return (ip[0] & 0x0f) * 4; }
inline int tcp_hlen(const u8* th) { return (th[12] >> 4) * 4; }

// IP fields by offset.
enum : int { IP_TOTLEN = 2, IP_ID = 4, IP_FRAG = 6, IP_TTL = 8, IP_PROTO = 9, IP_CSUM = 10,
             IP_SADDR = 12, IP_DADDR = 16 };
// TCP fields by offset.
enum : int { TCP_PORTS = 0, TCP_SEQ = 4, TCP_ACKSEQ = 8, TCP_FLAGS = 13, TCP_WINDOW = 14,
             TCP_CSUM = 16, TCP_URGPTR = 18 };

}  // namespace slhc
