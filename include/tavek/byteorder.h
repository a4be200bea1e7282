// Explicit byte-order conversions for on-disk and wire values. The processor is big-endian,
// so the be forms cost nothing, but naming them keeps the formats readable.
#pragma once
#include <tavek/types.h>

constexpr u16 swab16(u16 x) { return u16((x << 8) | (x >> 8)); }
constexpr u32 swab32(u32 x) { return __builtin_bswap32(x); }
constexpr u64 swab64(u64 x) { return __builtin_bswap64(x); }

constexpr u16 cpu_to_be16(u16 x) { return x; }
constexpr u32 cpu_to_be32(u32 x) { return x; }
constexpr u64 cpu_to_be64(u64 x) { return x; }
constexpr u16 be16_to_cpu(u16 x) { return x; }
constexpr u32 be32_to_cpu(u32 x) { return x; }
constexpr u64 be64_to_cpu(u64 x) { return x; }
constexpr u16 cpu_to_le16(u16 x) { return swab16(x); }
constexpr u32 cpu_to_le32(u32 x) { return swab32(x); }
constexpr u64 cpu_to_le64(u64 x) { return swab64(x); }
constexpr u16 le16_to_cpu(u16 x) { return swab16(x); }
constexpr u32 le32_to_cpu(u32 x) { return swab32(x); }
constexpr u64 le64_to_cpu(u64 x) { return swab64(x); }
constexpr u16 htons(u16 x) { return x; }
constexpr u16 ntohs(u16 x) { return x; }
constexpr u32 htonl(u32 x) { return x; }
constexpr u32 ntohl(u32 x) { return x; }
