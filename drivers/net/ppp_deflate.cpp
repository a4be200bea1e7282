// PPP Deflate: each packet is deflated into one raw stream that is never finished, so the
// dictionary carries over, and ends with a sync flush whose empty stored block is cut to its
// 3 header bits; the receiver puts the cut bytes back before inflating. A packet sent
// uncompressed still enters the receiver's history, through zlib_inflateIncomp.
#include <tavek/ppp_deflate.h>
#include <tavek/ppp.h>
#include <tavek/slab.h>
#include <tavek/vmalloc.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#define Z_SOLO 1
#include <zlib.h>

namespace {

// What the library asks for at most, window 15 and memory level 8 (the state, the window and
// the hash chains of deflate; the state and the window of inflate).
constexpr unsigned long deflate_work_size = 399036;
constexpr unsigned long inflate_work_size = 46912;
// The bytes a sync flush ends with, which the wire leaves out.
constexpr u8 sync_tail[4] = {0x00, 0x00, 0xff, 0xff};
constexpr unsigned scratch_size = 512;
constexpr int PPP_HDRLEN = 4;
constexpr int DEFLATE_OVHD = 2;  // the sequence number

// zlib's memory: handed out in order from one work area, never given back before the end.
struct work_area {
    u8* base;
    unsigned long size;
    unsigned long used;
};

void* work_alloc(void* opaque, unsigned items, unsigned size) {
    auto* w = static_cast<work_area*>(opaque);
    u64 bytes = (u64(items) * size + 7) & ~u64(7);
    if (bytes > w->size - w->used) return nullptr;
    void* at = w->base + w->used;
    w->used += bytes;
    return at;
}

void work_free(void*, void*) {}

struct deflate_ppp_state {
    u32 seqno;
    s32 w_size;
    s32 unit;
    s32 mru;
    s32 debug;
    z_stream strm;
    work_area work;
    compression_stats stats;
    u8 scratch[scratch_size];
};

int window_of(const u8* options) { return (options[2] >> 4) + DEFLATE_MIN_SIZE; }

// Option bytes of either number that select deflate with the sequence-number check.
bool options_ok(const u8* options, int opt_len) {
    return opt_len >= CILEN_DEFLATE &&
           (options[0] == CI_DEFLATE || options[0] == CI_DEFLATE_DRAFT) &&
           options[1] == CILEN_DEFLATE && (options[2] & 0x0f) == DEFLATE_METHOD_VAL &&
           options[3] == DEFLATE_CHK_SEQUENCE;
}

deflate_ppp_state* new_state(const u8* options, int opt_len, unsigned long work_size,
                             bool big_work) {
    if (opt_len != CILEN_DEFLATE || !options_ok(options, opt_len)) return nullptr;
    int w_size = window_of(options);
    if (w_size < DEFLATE_MIN_SIZE || w_size > DEFLATE_MAX_SIZE) return nullptr;
    auto* st = static_cast<deflate_ppp_state*>(kmalloc(sizeof(deflate_ppp_state), gfp_kernel));
    if (!st) return nullptr;
    memset(st, 0, sizeof *st);
    st->w_size = w_size;
    st->work.size = work_size;
    st->work.base = static_cast<u8*>(big_work ? vmalloc(work_size) : kmalloc(work_size, gfp_kernel));
    if (!st->work.base) {
        kfree(st);
        return nullptr;
    }
    st->strm.zalloc = work_alloc;
    st->strm.zfree = work_free;
    st->strm.opaque = &st->work;
    return st;
}

void drop_state(deflate_ppp_state* st, bool big_work) {
    if (big_work)
        vfree(st->work.base);
    else
        kfree(st->work.base);
    kfree(st);
}

// Where the deflate data of a packet starts: a protocol below 0x100 goes in as one byte.
int data_offset(const u8* pkt) { return pkt[2] == 0 ? 3 : 2; }

int packet_proto(const u8* pkt) { return pkt[2] << 8 | pkt[3]; }

bool takes_part(int proto) { return proto <= 0x3fff && proto != 0xfd && proto != 0xfb; }

}  // namespace

extern "C" {

void* z_compressor_alloc(const u8* options, int opt_len) {
    deflate_ppp_state* st = new_state(options, opt_len, deflate_work_size, true);
    if (!st) return nullptr;
    // zlib refuses a raw window of 8 bits and widens it to 9 itself elsewhere; a 9-bit
    // window reaches back at most 250 bytes, which a peer's 256-byte window holds.
    int bits = st->w_size < 9 ? 9 : st->w_size;
    if (deflateInit2_(&st->strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -bits, 8, Z_DEFAULT_STRATEGY,
                      ZLIB_VERSION, int(sizeof(z_stream))) != Z_OK) {
        drop_state(st, true);
        return nullptr;
    }
    return st;
}

void z_compressor_free(void* arg) {
    auto* st = static_cast<deflate_ppp_state*>(arg);
    if (!st) return;
    deflateEnd(&st->strm);
    drop_state(st, true);
}

int z_compressor_init(void* arg, const u8* options, int opt_len, int unit, int, int debug) {
    auto* st = static_cast<deflate_ppp_state*>(arg);
    if (!options_ok(options, opt_len) || window_of(options) != st->w_size) return 0;
    st->seqno = 0;
    st->unit = unit;
    st->debug = debug;
    deflateReset(&st->strm);
    return 1;
}

void z_compressor_reset(void* arg) {
    auto* st = static_cast<deflate_ppp_state*>(arg);
    st->seqno = 0;
    deflateReset(&st->strm);
}

int z_compress(void* arg, const u8* rptr, u8* obuf, int isize, int osize) {
    auto* st = static_cast<deflate_ppp_state*>(arg);
    if (isize < PPP_HDRLEN) return 0;
    int proto = packet_proto(rptr);
    if (!takes_part(proto)) return 0;

    // The output may not grow.
    int usable = osize < isize ? osize : isize;
    u32 seq = st->seqno & 0xffff;
    st->seqno = (st->seqno + 1) & 0xffff;

    int off = data_offset(rptr);
    st->strm.next_in = const_cast<Bytef*>(rptr + off);
    st->strm.avail_in = unsigned(isize - off);
    constexpr int head = PPP_HDRLEN + DEFLATE_OVHD;
    int room = usable > head ? usable - head : 0;
    bool in_scratch = room == 0;
    st->strm.next_out = in_scratch ? st->scratch : obuf + head;
    st->strm.avail_out = in_scratch ? scratch_size : unsigned(room);
    // All that deflate wrote: into the packet's room, then counted in the scratch area.
    long produced = 0;
    bool failed = false;
    for (;;) {
        unsigned before = st->strm.avail_out;
        int r = deflate(&st->strm, Z_SYNC_FLUSH);
        produced += before - st->strm.avail_out;
        if (r != Z_OK) {
            if (st->debug) printk("<3>z_compress: deflate returned %d\n", r);
            failed = true;
            break;
        }
        if (st->strm.avail_out != 0) break;
        st->strm.next_out = st->scratch;
        st->strm.avail_out = scratch_size;
    }
    // What goes on the wire leaves the flush's last 4 bytes out.
    long olen = head + produced - long(sizeof sync_tail);
    st->stats.unc_bytes += u32(isize);
    st->stats.unc_packets++;
    if (!failed && produced >= long(sizeof sync_tail) && olen < isize && olen <= usable) {
        obuf[0] = rptr[0];
        obuf[1] = rptr[1];
        obuf[2] = 0;
        obuf[3] = PPP_COMP;
        obuf[4] = u8(seq >> 8);
        obuf[5] = u8(seq);
        st->stats.comp_bytes += u32(olen);
        st->stats.comp_packets++;
        return int(olen);
    }
    st->stats.inc_bytes += u32(isize);
    st->stats.inc_packets++;
    return 0;
}

void z_stats(void* arg, compression_stats* stats) {
    *stats = static_cast<deflate_ppp_state*>(arg)->stats;
}

void* z_decompressor_alloc(const u8* options, int opt_len) {
    deflate_ppp_state* st = new_state(options, opt_len, inflate_work_size, false);
    if (!st) return nullptr;
    if (inflateInit2_(&st->strm, -st->w_size, ZLIB_VERSION, int(sizeof(z_stream))) != Z_OK) {
        drop_state(st, false);
        return nullptr;
    }
    return st;
}

void z_decompressor_free(void* arg) {
    auto* st = static_cast<deflate_ppp_state*>(arg);
    if (!st) return;
    inflateEnd(&st->strm);
    drop_state(st, false);
}

int z_decompressor_init(void* arg, const u8* options, int opt_len, int unit, int, int mru,
                        int debug) {
    auto* st = static_cast<deflate_ppp_state*>(arg);
    if (!options_ok(options, opt_len) || window_of(options) != st->w_size) return 0;
    st->seqno = 0;
    st->unit = unit;
    st->debug = debug;
    st->mru = mru;
    inflateReset(&st->strm);
    return 1;
}

void z_decompressor_reset(void* arg) {
    auto* st = static_cast<deflate_ppp_state*>(arg);
    st->seqno = 0;
    inflateReset(&st->strm);
}

int z_decompress(void* arg, const u8* ibuf, int isize, u8* obuf, int osize) {
    auto* st = static_cast<deflate_ppp_state*>(arg);
    constexpr int head = PPP_HDRLEN + DEFLATE_OVHD;
    if (isize <= head) {
        if (st->debug) printk("<7>z_decompress%d: short pkt (%d)\n", st->unit, isize);
        return DECOMP_ERROR;
    }
    u32 seq = u32(ibuf[4] << 8 | ibuf[5]);
    if (seq != st->seqno) {
        if (st->debug)
            printk("<7>z_decompress%d: bad seq # %d, expected %d\n", st->unit, int(seq),
                   int(st->seqno));
        return DECOMP_ERROR;
    }
    st->seqno = (st->seqno + 1) & 0xffff;
    if (osize < PPP_HDRLEN) return DECOMP_FATAL;

    obuf[0] = ibuf[0];
    obuf[1] = ibuf[1];
    obuf[2] = 0;
    st->strm.next_in = const_cast<Bytef*>(ibuf + head);
    st->strm.avail_in = unsigned(isize - head);
    st->strm.next_out = obuf + 3;
    st->strm.avail_out = 1;
    bool decode_proto = true;
    int overflow = 0;
    for (;;) {
        int r = inflate(&st->strm, Z_SYNC_FLUSH);
        if (r != Z_OK && r != Z_BUF_ERROR) {
            if (st->debug)
                printk("<7>z_decompress%d: inflate returned %d (%s)\n", st->unit, r,
                       st->strm.msg ? st->strm.msg : "");
            return DECOMP_FATAL;
        }
        if (st->strm.avail_out != 0) break;
        if (decode_proto) {
            decode_proto = false;
            if (obuf[3] & 1) {
                st->strm.next_out = obuf + 4;
                st->strm.avail_out = unsigned(osize - 4);
            } else {
                // An even first byte is the high byte of a two-byte protocol.
                obuf[2] = obuf[3];
                st->strm.next_out = obuf + 3;
                st->strm.avail_out = unsigned(osize - 3);
            }
        } else if (!overflow) {
            // One byte past the room tells a full packet from one that would not fit.
            overflow = 1;
            st->strm.next_out = st->scratch;
            st->strm.avail_out = 1;
        } else {
            if (st->debug) printk("<7>z_decompress%d: ran out of mru\n", st->unit);
            return DECOMP_FATAL;
        }
    }
    int len = osize + overflow - int(st->strm.avail_out);
    if (decode_proto) len = 3;

    // The packet must have ended with the 3 header bits of an empty stored block: given its
    // 4 length bytes back, inflate ends that block and stands before the next, having
    // produced nothing more.
    st->strm.next_in = const_cast<Bytef*>(sync_tail);
    st->strm.avail_in = sizeof sync_tail;
    st->strm.next_out = st->scratch;
    st->strm.avail_out = 1;
    int r = inflate(&st->strm, Z_BLOCK);
    if (r != Z_OK || st->strm.avail_in != 0 || st->strm.avail_out != 1 ||
        st->strm.data_type != 128) {
        if (st->debug)
            printk("<7>z_decompress%d: inflate returned %d (%s)\n", st->unit, Z_DATA_ERROR,
                   st->strm.msg ? st->strm.msg : "");
        return DECOMP_FATAL;
    }
    if (decode_proto) {
        if (st->debug) printk("<7>z_decompress%d: didn't get proto\n", st->unit);
        return DECOMP_ERROR;
    }
    st->stats.unc_bytes += u32(len);
    st->stats.unc_packets++;
    st->stats.comp_bytes += u32(isize);
    st->stats.comp_packets++;
    return len;
}

void z_incomp(void* arg, const u8* ibuf, int icnt) {
    auto* st = static_cast<deflate_ppp_state*>(arg);
    if (icnt < PPP_HDRLEN) return;
    if (!takes_part(packet_proto(ibuf))) return;
    st->seqno = (st->seqno + 1) & 0xffff;
    int off = data_offset(ibuf);
    st->strm.next_in = const_cast<Bytef*>(ibuf + off);
    st->strm.avail_in = unsigned(icnt - off);
    int r = zlib_inflateIncomp(&st->strm);
    if (r != Z_OK) {
        if (st->debug)
            printk("<7>z_incomp%d: inflateIncomp returned %d (%s)\n", st->unit, r,
                   st->strm.msg ? st->strm.msg : "");
        return;
    }
    st->stats.inc_bytes += u32(icnt);
    st->stats.inc_packets++;
    st->stats.unc_bytes += u32(icnt);
    st->stats.unc_packets++;
}

// The pending input goes through inflate as the data of stored blocks made up here, into a
// scratch area: inflate's window then holds it exactly as if it had decoded it itself, and the
// stream stands between blocks again. The stream must stand between blocks on a byte boundary
// to begin with: freshly reset, or where a packet's flush left it.
int zlib_inflateIncomp(z_stream_s* strm) {
    if (!strm || !strm->state) return Z_STREAM_ERROR;
    if (strm->total_in != 0 && strm->data_type != 128) return Z_DATA_ERROR;
    u8 scratch[256];
    Bytef* next_out = strm->next_out;
    unsigned avail_out = strm->avail_out;
    const u8* data = strm->next_in;
    unsigned left = strm->avail_in;
    uLong total_in = strm->total_in + left;
    // Runs inflate over `n` bytes; the output only feeds the window.
    auto feed = [&](const u8* p, unsigned n, int flush) {
        strm->next_in = const_cast<Bytef*>(p);
        strm->avail_in = n;
        while (strm->avail_in) {
            strm->next_out = scratch;
            strm->avail_out = sizeof scratch;
            if (inflate(strm, flush) != Z_OK) return false;
        }
        return true;
    };
    bool ok = true;
    while (ok && left) {
        unsigned n = left > 0xffff ? 0xffff : left;
        // A stored block, not the last: 3 header bits and padding, then LEN and its
        // complement, little-endian.
        const u8 header[5] = {0, u8(n), u8(n >> 8), u8(~n), u8(~n >> 8)};
        // The header takes inflate past the block boundary; the data, with Z_BLOCK, stops it at
        // the next one.
        ok = feed(header, sizeof header, Z_SYNC_FLUSH) && feed(data, n, Z_BLOCK) &&
             strm->data_type == 128;
        data += n;
        left -= n;
    }
    strm->next_in = const_cast<Bytef*>(data);
    strm->avail_in = 0;
    strm->next_out = next_out;
    strm->avail_out = avail_out;
    if (!ok) return Z_DATA_ERROR;
    // The made-up headers were never input.
    strm->total_in = total_in;
    return Z_OK;
}

compressor ppp_deflate = {
    CI_DEFLATE,          z_compressor_alloc,   z_compressor_free,   z_compressor_init,
    z_compressor_reset,  z_compress,           z_stats,             z_decompressor_alloc,
    z_decompressor_free, z_decompressor_init,  z_decompressor_reset, z_decompress,
    z_incomp,            z_stats,
};

compressor ppp_deflate_draft = {
    CI_DEFLATE_DRAFT,    z_compressor_alloc,   z_compressor_free,   z_compressor_init,
    z_compressor_reset,  z_compress,           z_stats,             z_decompressor_alloc,
    z_decompressor_free, z_decompressor_init,  z_decompressor_reset, z_decompress,
    z_incomp,            z_stats,
};

int deflate_boot_init() {
    int answer = ppp_register_compressor(&ppp_deflate);
    if (answer == 0) printk("<6>PPP Deflate Compression module registered\n");
    ppp_register_compressor(&ppp_deflate_draft);
    return answer;
}

void deflate_exit() {
    ppp_unregister_compressor(&ppp_deflate);
    ppp_unregister_compressor(&ppp_deflate_draft);
}

}  // extern "C"
