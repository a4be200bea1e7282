// The hash steps of the entropy pool and the keyed functions built on them: initial TCP
// sequence numbers, IP identifications and SYN cookies, with keys drawn from the pool.
#include "random_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/time.h>
#include <tavek/export.h>

namespace {

// Provides the SHA-1 step the pools hash with, and derives sequence numbers, IP identifications
// and SYN cookies from keyed hashes. Each of the three has its own secret, drawn on first use. The
// first two are redrawn once over 300 seconds old; the cookie secret stays, since a new one would
// invalidate cookies still in flight. syn_cookie_check undoes the sums of syn_cookie_make, so the
// two must change together.
inline u32 rol(u32 w, int n) { return (w << n) | (w >> (32 - n)); }

constexpr int REKEY_INTERVAL = 300;
constexpr int COOKIE_BITS = 24;
constexpr u32 COOKIE_MASK = (1u << COOKIE_BITS) - 1;
// The low field holds the data in its bottom bits and, above them, a tag keyed on the data
// too: with the data merely added to a hash word, a cookie nudged by a few units would still
// pass and decode another value.
constexpr int COOKIE_DATA_BITS = 3;
constexpr u32 COOKIE_DATA_MASK = (1u << COOKIE_DATA_BITS) - 1;

u32 tcp_secret[12];
long tcp_rekey_time;
bool tcp_keyed;
u32 ip_secret[12];
long ip_rekey_time;
bool ip_keyed;
// Two keys of 18 words: the first 13 fill the hash block and the last 5 replace the usual SHA-1
// starting digest.
u32 syncookie_secret[2][18];
bool syncookie_keyed;

u32 cookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c, u32 data = 0) {
    u32 block[16];
    block[0] = saddr;
    block[1] = daddr;
    block[2] = (u32(sport) << 16) + dport;
    memcpy(block + 3, syncookie_secret[c], 13 * 4);
    // Key 0 covers the addresses and ports alone and ignores count and data; key 1 binds those two
    // as well.
    if (c == 1) {
        block[3] = count;
        block[4] ^= data;
    }
    u32 digest[5];
    memcpy(digest, syncookie_secret[c] + 13, sizeof digest);
    sha1_compress(digest, block);
    return digest[1];
}

}

// Works one 16-word block into digest. It adds no padding or length, so callers supply the
// starting value and whole blocks.
extern "C" void sha1_compress(u32 digest[5], const u32 data[16]) {
    u32 w[80];
    for (int i = 0; i < 16; i++) w[i] = data[i];
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    for (int i = 0; i < 80; i++) {
        u32 f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        u32 t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}

// Three rounds of eight steps over eight input words. Only the second state word is returned, with
// its starting value added.
extern "C" u32 half_md4_transform(const u32 buf[4], const u32 in[8]) {
    auto F = [](u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); };
    auto G = [](u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); };
    auto H = [](u32 x, u32 y, u32 z) { return x ^ y ^ z; };
    u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
    constexpr u32 K2 = 0x5a827999, K3 = 0x6ed9eba1;
    // Round 1.
    const int r1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 8; i++) {
        u32 t = a + F(b, c, d) + in[i];
        a = d; d = c; c = b; b = rol(t, r1[i & 3]);
    }
    const int o2[8] = {1, 3, 5, 7, 0, 2, 4, 6}, r2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 8; i++) {
        u32 t = a + G(b, c, d) + in[o2[i]] + K2;
        a = d; d = c; c = b; b = rol(t, r2[i & 3]);
    }
    const int o3[8] = {3, 7, 2, 6, 1, 5, 0, 4}, r3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 8; i++) {
        u32 t = a + H(b, c, d) + in[o3[i]] + K3;
        a = d; d = c; c = b; b = rol(t, r3[i & 3]);
    }
    return buf[1] + b;
}

extern "C" u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport) {
    timeval tv;
    do_gettimeofday(&tv);
    static u32 epoch;
    if (!tcp_keyed || tv.tv_sec - tcp_rekey_time > REKEY_INTERVAL) {
        tcp_rekey_time = tv.tv_sec;
        // 36 bytes fill words 3 to 11. Words 0 to 2 take the connection below, and words 8 to 11
        // serve as the hash's starting state.
        get_random_bytes(tcp_secret + 3, 36);
        tcp_keyed = true;
        // While the clock runs forward, the quotient rises by at least one between rekeys, so
        // epoch gains at least 1 << 24, more than the 24-bit hash can drop when the key changes.
        // At tv_sec 1500 it is 5 << 24.
        epoch = u32(tv.tv_sec / REKEY_INTERVAL) << 24;
    }
    tcp_secret[0] = saddr;
    tcp_secret[1] = daddr;
    tcp_secret[2] = (u32(sport) << 16) + dport;
    u32 seq = half_md4_transform(tcp_secret + 8, tcp_secret) & 0xffffff;
    // The clock part grows by one per microsecond, so a connection reusing the same ports gets a
    // later number; the sum wraps at 32 bits.
    return seq + epoch + u32(tv.tv_usec) + u32(tv.tv_sec) * 1000000;
}

extern "C" u32 ip_id_hash(u32 daddr) {
    timeval tv;
    do_gettimeofday(&tv);
    if (!ip_keyed || tv.tv_sec - ip_rekey_time > REKEY_INTERVAL) {
        ip_rekey_time = tv.tv_sec;
        get_random_bytes(ip_secret + 1, 44);
        ip_keyed = true;
    }
    ip_secret[0] = daddr;
    // The same destination gives the same value until the next rekey.
    return half_md4_transform(ip_secret + 8, ip_secret);
}

extern "C" u32 syn_cookie_make(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 count,
                               u32 data) {
    if (!syncookie_keyed) {
        get_random_bytes(syncookie_secret, sizeof syncookie_secret);
        syncookie_keyed = true;
    }
    data &= COOKIE_DATA_MASK;
    u32 h1 = cookie_hash(saddr, daddr, sport, dport, 0, 0);
    u32 h2 = cookie_hash(saddr, daddr, sport, dport, count, 1, data);
    // The low 24 bits hold a 21-bit tag above 3 data bits, and the top 8 hold count modulo 256.
    // The masked field cannot carry into the count.
    return h1 + sseq + (count << COOKIE_BITS) + (((h2 << COOKIE_DATA_BITS) | data) & COOKIE_MASK);
}

extern "C" u32 syn_cookie_check(u32 cookie, u32 saddr, u32 daddr, u16 sport, u16 dport,
                                u32 sseq, u32 count, u32 maxdiff) {
    if (!syncookie_keyed) return 0xffffffff;
    cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
    // Age modulo 256: a cookie made at count 300 carries 44, and at count 302 this gives (302 -
    // 44) & 0xff = 2. A maxdiff of 0 refuses everything.
    u32 diff = (count - (cookie >> COOKIE_BITS)) & (0xffffffffu >> COOKIE_BITS);
    if (diff >= maxdiff) return 0xffffffff;
    u32 data = cookie & COOKIE_DATA_MASK;
    // count - diff restores the full count used at creation, and the data found in the cookie
    // enters the hash, so changed data calls for a different tag.
    u32 tag = cookie_hash(saddr, daddr, sport, dport, count - diff, 1, data) << COOKIE_DATA_BITS;
    if (((cookie ^ tag) & COOKIE_MASK & ~COOKIE_DATA_MASK) != 0) return 0xffffffff;
    // The data is 0 to 7 and so cannot be mistaken for the failure value.
    return data;
}

EXPORT_SYMBOL(secure_tcp_sequence_number);
