// PPP BSD-Compress: LZW with codes of 9 up to 15 bits and one dictionary that lasts across
// packets. Both ends clear it by the same rule when the ratio falls; the sender then says
// so with a CLEAR code. The dictionary is one open-addressed table of prime size, which also
// serves, indexed by code, as the table from codes to the slots of their strings.
#include <tavek/ppp_bsdcomp.h>
#include <tavek/ppp.h>
#include <tavek/slab.h>
#include <tavek/vmalloc.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/export.h>

namespace {

// Compresses and decompresses PPP packets through the entry points gathered in ppp_bsd_compress. A
// state is allocated from the option bytes, filled by the init call and then fed packets in the
// order they were sent. For each payload byte the compressor probes the table for the current
// string plus that byte; when the search fails it emits a code and adds the longer string, which
// the decompressor adds one code later. Packets sent uncompressed go through the compressor's loop
// on the receiving side, without output. Sequence number, dictionary, code width and ratio
// counters must therefore change alike at both ends.
constexpr u32 CHECK_GAP = 10000;
constexpr u32 RATIO_SCALE_LOG = 8;
constexpr u32 RATIO_SCALE = 1u << RATIO_SCALE_LOG;
// From here on the byte counters are cut by a quarter, so the shift by RATIO_SCALE_LOG stays
// within 32 bits: 0x7fffff << 8 is 0x7fffff00.
constexpr u32 RATIO_MAX = 0x7fffff;
constexpr u32 LAST = 255;
// Never below max_ent, which reaches 0x7fff at most, so holds_string rejects it at every code
// size.
constexpr u16 EMPTY_SLOT = 0x7fff;
constexpr int PPP_HDRLEN = 4;
constexpr int BSD_OVHD = 2;

u32 maxcode(u32 bits) { return (1u << bits) - 1; }

// The prefix of a string and its last byte, as a slot keeps them.
u32 pair_key(u32 suffix, u32 prefix) { return suffix << 16 | prefix; }

bool options_ok(const u8* options, int opt_len) {
    return opt_len == CILEN_BSD_COMPRESS && options[0] == CI_BSD_COMPRESS &&
           options[1] == CILEN_BSD_COMPRESS && bsd_version(options[2]) == BSD_CURRENT_VERSION;
}

// A slot holds a string only while its code is below max_ent, so a clear empties the table
// without touching it.
bool holds_string(const bsd_dict_entry* e, u32 max_ent) { return e->slot_code < max_ent; }

// The next slot of a probe that started at `first`.
u32 probe_next(const bsd_comp_state* db, u32 hash_index, u32 first) {
    // The step is the start slot itself, or 1 for slot 0, which would otherwise never move on. As
    // hsize is prime, the probe can reach every slot. Both terms are below hsize, so one
    // subtraction wraps: with hsize 5003 and first 3000 the slots are 3000, 997, 3997.
    u32 disp = first ? first : 1;
    hash_index += disp;
    if (hash_index >= db->hsize) hash_index -= db->hsize;
    return hash_index;
}

// Gives code max_ent + 1 to the string (prefix, suffix) at slot hash_index.
void add_string(bsd_comp_state* db, u32 hash_index, u32 key, u32 prefix) {
    // Needs max_ent below maxmaxcode. The slot keeps code - 1, so the string counts as held once
    // max_ent reaches code.
    u32 code = db->max_ent + 1;
    bsd_dict_entry* ce = &db->dict[code];
    // The code's former slot is released before the new one is written, because both may be the
    // same. Left alone, a different former slot would come alive again with its old string when
    // max_ent rises.
    bsd_dict_entry* old = &db->dict[ce->code_slot];
    // The slot the code had before the last clear no longer holds it.
    if (old->slot_code == db->max_ent) old->slot_code = EMPTY_SLOT;
    ce->code_slot = u16(hash_index);
    db->dict[hash_index].pair_key = key;
    db->dict[hash_index].slot_code = u16(db->max_ent);
    db->max_ent = code;
    if (db->string_lengths) db->string_lengths[code] = u16(db->string_lengths[prefix] + 1);
}

// The packed code stream of the compressor, and its count of bytes.
struct code_writer {
    // Pending bits sit at the top of accm, and bitno is 32 minus their count.
    u32 accm = 0;
    u32 bitno = 32;
    int olen;
    int osize;
    u8* wptr;

    // olen goes on counting after wptr turns null, so the ratio counters get the full length of a
    // packet that is not kept. The byte that brings olen up to osize already gives the output up:
    // a result has to be shorter than osize.
    void put_byte(u32 v) {
        ++olen;
        if (wptr) {
            *wptr++ = u8(v);
            if (olen >= osize) wptr = nullptr;
        }
    }
    void output(u32 code, u32 n_bits) {
        // At least 9 bits join at most 7 pending ones, so a byte is ready on every call. Code 0x61
        // in 9 bits on an empty accm gives bitno 23 and accm 0x30800000; byte 0x30 goes out and
        // one bit stays, with bitno 31.
        bitno -= n_bits;
        accm |= code << bitno;
        do {
            put_byte(accm >> 24);
            accm <<= 8;
            bitno += 8;
        } while (bitno <= 24);
    }
};

}  // namespace

extern "C" {

void bsd_dict_clear(bsd_comp_state* db) {
    // Strings are stored with a slot_code of BSD_CLEAR or more, so holds_string now denies them
    // all. The sequence number and the running totals stay.
    db->max_ent = BSD_CLEAR;
    db->code_width = BSD_MIN_BITS;
    db->last_ratio = 0;
    db->output_bytes = 0;
    db->input_bytes = 0;
    db->next_check = CHECK_GAP;
}

// Returns 1 if it cleared the dictionary. Both ends must get here with equal counters after the
// same packet, or their dictionaries part.
int bsd_ratio_check(bsd_comp_state* db) {
    if (db->input_bytes < db->next_check) return 0;
    if (db->input_bytes >= RATIO_MAX || db->output_bytes >= RATIO_MAX) {
        db->input_bytes -= db->input_bytes / 4;
        db->output_bytes -= db->output_bytes / 4;
    }
    db->next_check = db->input_bytes + CHECK_GAP;
    if (db->max_ent < db->maxmaxcode) return 0;
    // Input over output in units of 1/256: 20000 bytes in and 10000 out give 512. If a later check
    // finds 40000 in and 21000 out, 487 is below 512 and the dictionary goes. A value below 256
    // means the output outgrew the input.
    u32 new_ratio = db->input_bytes << RATIO_SCALE_LOG;
    if (db->output_bytes) new_ratio /= db->output_bytes;
    if (new_ratio < db->last_ratio || new_ratio < RATIO_SCALE) {
        bsd_dict_clear(db);
        return 1;
    }
    db->last_ratio = new_ratio;
    return 0;
}

void bsd_get_stats(void* state, compression_stats* st) {
    auto* db = static_cast<bsd_comp_state*>(state);
    st->unc_bytes = db->uncomp_bytes;
    st->unc_packets = db->uncomp_count;
    st->comp_bytes = db->comp_bytes;
    st->comp_packets = db->comp_count;
    st->inc_bytes = db->incomp_bytes;
    st->inc_packets = db->incomp_count;
    // The ratio counters, which shrink in bsd_ratio_check and fall to zero on a clear, unlike the
    // totals above.
    st->in_count = db->input_bytes;
    st->bytes_out = db->output_bytes;
}

void bsd_state_reset(void* state) {
    auto* db = static_cast<bsd_comp_state*>(state);
    db->seqno = 0;
    bsd_dict_clear(db);
}

void bsd_state_free(void* state) {
    auto* db = static_cast<bsd_comp_state*>(state);
    // bsd_state_alloc also comes here with a half-built state, whose missing tables are null from
    // its memset.
    if (!db) return;
    vfree(db->dict);
    vfree(db->string_lengths);
    kfree(db);
}

void* bsd_state_alloc(const u8* options, int opt_len, int decomp) {
    if (!options_ok(options, opt_len)) return nullptr;
    u32 bits = bsd_nbits(options[2]);
    u32 hsize, hshift;
    // Each size exceeds 1 << bits, so a code can index the table and a probe finds a free slot.
    // hshift keeps the start slot in range: at 12 bits c << 4 is at most 4080 and a prefix at most
    // 4095, so their XOR stays below 4096.
    switch (bits) {
    case 9: case 10: case 11: case 12: hsize = 5003, hshift = 4; break;
    case 13: hsize = 9001, hshift = 5; break;
    case 14: hsize = 18013, hshift = 6; break;
    case 15: hsize = 35023, hshift = 7; break;
    default: return nullptr;
    }
    auto* db = static_cast<bsd_comp_state*>(kmalloc(sizeof(bsd_comp_state), gfp_kernel));
    if (!db) return nullptr;
    memset(db, 0, sizeof *db);
    db->dict = static_cast<bsd_dict_entry*>(vmalloc(hsize * sizeof(bsd_dict_entry)));
    if (!db->dict) {
        bsd_state_free(db);
        return nullptr;
    }
    if (decomp) {
        db->string_lengths = static_cast<u16*>(vmalloc((maxcode(bits) + 1) * sizeof(u16)));
        if (!db->string_lengths) {
            bsd_state_free(db);
            return nullptr;
        }
    }
    db->hsize = hsize;
    db->hshift = u8(hshift);
    db->maxmaxcode = maxcode(bits);
    db->maxbits = u8(bits);
    return db;
}

void* bsd_compressor_alloc(const u8* options, int opt_len) {
    return bsd_state_alloc(options, opt_len, 0);
}

void* bsd_decompressor_alloc(const u8* options, int opt_len) {
    return bsd_state_alloc(options, opt_len, 1);
}

int bsd_state_init(bsd_comp_state* db, const u8* options, int opt_len, int unit, int debug,
                   int decomp) {
    // The code size must be the one the state was allocated for, since table size, shift and
    // largest code were fixed then. 0 means refused.
    if (!options_ok(options, opt_len) || bsd_nbits(options[2]) != db->maxbits) return 0;
    if (decomp) {
        if (!db->string_lengths) return 0;
        for (u32 i = 0; i <= LAST; i++) db->string_lengths[i] = 1;
    }
    // bsd_state_alloc leaves the table unfilled; stray numbers could pass for strings or index
    // outside it.
    for (u32 i = 0; i < db->hsize; i++) {
        db->dict[i].slot_code = EMPTY_SLOT;
        db->dict[i].code_slot = 0;
    }
    db->unit = u8(unit);
    if (debug) db->debug = 1;
    bsd_state_reset(db);
    return 1;
}

int bsd_compressor_init(void* state, const u8* options, int opt_len, int unit, int, int debug) {
    return bsd_state_init(static_cast<bsd_comp_state*>(state), options, opt_len, unit, debug, 0);
}

int bsd_decompressor_init(void* state, const u8* options, int opt_len, int unit, int, int,
                          int debug) {
    return bsd_state_init(static_cast<bsd_comp_state*>(state), options, opt_len, unit, debug, 1);
}

int bsd_compress_packet(void* state, const u8* rptr, u8* obuf, int isize, int osize) {
    auto* db = static_cast<bsd_comp_state*>(state);
    if (isize < PPP_HDRLEN) return 0;
    // The protocol's low byte starts the first string. Other protocols leave the state untouched,
    // at the receiver too, as bsd_incomp_packet runs this same test.
    u32 ent = u32(rptr[2] << 8 | rptr[3]);
    if (ent < 0x21 || ent > 0xf9) return 0;

    if (osize > isize) osize = isize;
    u32 max_ent = db->max_ent;
    u32 n_bits = db->code_width;
    u32 mxcode = maxcode(n_bits);
    code_writer out;
    out.olen = PPP_HDRLEN + BSD_OVHD;
    out.osize = osize;
    out.wptr = nullptr;
    // A packet no longer than its header can only go as it is.
    if (obuf && osize > out.olen) {
        obuf[0] = rptr[0];
        obuf[1] = rptr[1];
        obuf[2] = 0;
        obuf[3] = PPP_COMP;
        obuf[4] = u8(db->seqno >> 8);
        obuf[5] = u8(db->seqno);
        out.wptr = obuf + out.olen;
    }

    // The protocol counts as one byte: 100 bytes give 97, one for the protocol and 96 of payload,
    // matching the decompressor's explen - 3.
    const u32 ilen = u32(isize) - 3;
    for (int i = PPP_HDRLEN; i < isize; i++) {
        u32 c = rptr[i];
        u32 fcode = pair_key(c, ent);
        u32 first = (c << db->hshift) ^ ent;
        u32 hash_index = first;
        bsd_dict_entry* dictp = &db->dict[hash_index];
        bool found = false;
        // Ends at the string or at the first slot holding none, which is the slot add_string fills
        // below.
        while (holds_string(dictp, max_ent)) {
            if (dictp->pair_key == fcode) {
                found = true;
                break;
            }
            hash_index = probe_next(db, hash_index, first);
            dictp = &db->dict[hash_index];
        }
        if (found) {
            ent = dictp->slot_code + 1u;
            continue;
        }
        out.output(ent, n_bits);
        if (max_ent < db->maxmaxcode) {
            // Widening follows the output and precedes the new string. With max_ent at 511 the
            // code just sent had 9 bits, 512 is assigned, and the next code has 10. The
            // decompressor, one string behind, widens on reaching 511.
            if (max_ent >= mxcode) {
                db->code_width = u8(++n_bits);
                mxcode = maxcode(n_bits);
            }
            add_string(db, hash_index, fcode, ent);
            max_ent = db->max_ent;
        }
        ent = c;
    }
    out.output(ent, n_bits);

    db->output_bytes += u32(out.olen - PPP_HDRLEN - BSD_OVHD);
    db->uncomp_bytes += ilen;
    db->input_bytes += ilen;
    db->uncomp_count++;
    db->seqno++;
    if (out.bitno < 32) db->output_bytes++;

    // n_bits and max_ent still have their values from before a clear: CLEAR goes out at the width
    // the decompressor reads, and the widening test below fails, so code_width stays at
    // BSD_MIN_BITS.
    if (bsd_ratio_check(db)) out.output(BSD_CLEAR, n_bits);
    // The last byte's unused bits are ones.
    if (out.bitno != 32) out.put_byte((out.accm | (0xffu << (out.bitno - 8))) >> 24);
    // The decompressor widens here too, once it has taken the packet's last code.
    if (max_ent >= mxcode && max_ent < db->maxmaxcode) db->code_width++;

    // Dictionary and seqno have moved on although 0 tells the caller that there is no compressed
    // packet; the receiver keeps up through bsd_incomp_packet.
    if (!out.wptr) {
        db->incomp_count++;
        db->incomp_bytes += ilen;
        return 0;
    }
    db->comp_count++;
    db->comp_bytes += u32(out.olen);
    return out.olen;
}

void bsd_incomp_packet(void* state, const u8* ibuf, int icnt) {
    bsd_compress_packet(state, ibuf, nullptr, icnt, 0);
}

int bsd_decomp(void* state, const u8* ibuf, int isize, u8* obuf, int osize) {
    auto* db = static_cast<bsd_comp_state*>(state);
    // A header cut short, or a compressor's state handed in: nothing to decode from.
    if (isize < PPP_HDRLEN + BSD_OVHD || !db->string_lengths) return DECOMP_ERROR;
    u32 seq = u32(ibuf[4] << 8 | ibuf[5]);
    if (seq != db->seqno) {
        if (db->debug)
            printk("bsd_decomp%d: bad sequence # %d, expected %d\n", db->unit, int(seq),
                   int(db->seqno));
        return DECOMP_ERROR;
    }
    ++db->seqno;
    db->output_bytes += u32(isize - PPP_HDRLEN - BSD_OVHD);
    if (osize < 3) return DECOMP_FATAL;

    obuf[0] = ibuf[0];
    obuf[1] = ibuf[1];
    obuf[2] = 0;
    // Decoding starts at the protocol's low byte, with which the compressor's first string begins.
    u8* wptr = obuf + 3;
    u32 oldcode = BSD_CLEAR;
    int explen = 3;
    u32 accm = 0;
    int bitno = 32;
    u32 n_bits = db->code_width;
    // A code is complete once bitno falls to tgtbitno. At 9 bits that is 23: the first byte leaves
    // bitno at 24, the second at 16, and taking the code raises it to 25. One byte completes at
    // most one code, and the padding is too short to make one.
    int tgtbitno = 32 - int(n_bits);
    bool cleared = false;

    for (int i = PPP_HDRLEN + BSD_OVHD; i < isize; i++) {
        bitno -= 8;
        accm |= u32(ibuf[i]) << bitno;
        if (tgtbitno < bitno) continue;
        u32 incode = accm >> tgtbitno;
        accm <<= n_bits;
        bitno += int(n_bits);

        if (incode == BSD_CLEAR) {
            // The compressor sends CLEAR after all other codes, so it must end in the last byte.
            if (i < isize - 1) {
                if (db->debug) printk("bsd_decomp%d: bad CLEAR\n", db->unit);
                return DECOMP_FATAL;
            }
            bsd_dict_clear(db);
            cleared = true;
            break;
        }
        // Past the dictionary only the code being assigned may come: the previous string
        // and its own first byte.
        u32 max_ent = db->max_ent;
        if (incode > max_ent + 1 || incode > db->maxmaxcode ||
            (incode > max_ent && oldcode == BSD_CLEAR)) {
            if (db->debug) {
                printk("bsd_decomp%d: bad code 0x%x oldcode=0x%x ", db->unit, incode, oldcode);
                printk("max_ent=0x%x explen=%d seqno=%d\n", max_ent, explen, int(db->seqno));
            }
            return DECOMP_FATAL;
        }
        // If the previous string was a lone "a", max_ent + 1 stands for "aa": the old string is
        // copied, its first byte appended, and add_string then assigns the code.
        bool extra = incode > max_ent;
        u32 code = extra ? oldcode : incode;
        int codelen = db->string_lengths[code];
        explen += codelen + (extra ? 1 : 0);
        if (explen > osize) {
            if (db->debug) printk("bsd_decomp%d: ran out of mru\n", db->unit);
            return DECOMP_FATAL;
        }
        // The string, written from its end back to its first byte.
        u8* p = wptr + codelen;
        // A prefix is assigned before the string built on it, so codes must fall at each step,
        // which ends the walk; the recorded length keeps it from running below wptr.
        while (code > LAST) {
            const bsd_dict_entry* e = &db->dict[db->dict[code].code_slot];
            u32 prefix = e->pair_key & 0xffff;
            if (p - 1 <= wptr || prefix >= code) return DECOMP_FATAL;
            *--p = u8(e->pair_key >> 16);
            code = prefix;
        }
        if (p - 1 != wptr) return DECOMP_FATAL;
        *--p = u8(code);
        u32 finchar = code;
        wptr += codelen;
        if (extra) *wptr++ = u8(finchar);

        // A packet's first code adds nothing, since no string runs across two packets.
        if (oldcode != BSD_CLEAR && max_ent < db->maxmaxcode) {
            // Keys need no comparing: the compressor adds a string only after failing to find it,
            // so the first free slot on the same probe path is the one it took.
            u32 fcode = pair_key(finchar, oldcode);
            u32 first = (finchar << db->hshift) ^ oldcode;
            u32 hash_index = first;
            while (holds_string(&db->dict[hash_index], max_ent)) hash_index = probe_next(db, hash_index, first);
            add_string(db, hash_index, fcode, oldcode);
            max_ent = db->max_ent;
            if (max_ent >= maxcode(n_bits) && max_ent < db->maxmaxcode) {
                db->code_width = u8(++n_bits);
                tgtbitno = 32 - int(n_bits);
            }
        }
        oldcode = incode;
    }
    if (!cleared) db->input_bytes += u32(explen - 3);

    db->comp_bytes += u32(isize - PPP_HDRLEN - BSD_OVHD);
    db->comp_count++;
    db->uncomp_count++;
    db->uncomp_bytes += u32(explen);
    // After a CLEAR code the counters are zero and this returns 0.
    if (bsd_ratio_check(db) && db->debug)
        printk("bsd_decomp%d: peer should have cleared dictionary on %d\n", db->unit,
               int(u16(db->seqno - 1)));
    return explen;
}

compressor ppp_bsd_compress = {
    CI_BSD_COMPRESS,   bsd_compressor_alloc,   bsd_state_free,  bsd_compressor_init,
    bsd_state_reset,   bsd_compress_packet,    bsd_get_stats,   bsd_decompressor_alloc,
    bsd_state_free,    bsd_decompressor_init,  bsd_state_reset, bsd_decomp,
    bsd_incomp_packet, bsd_get_stats,
};

int bsd_boot_init() {
    int answer = ppp_register_compressor(&ppp_bsd_compress);
    if (answer == 0) printk("<6>PPP BSD Compression module registered\n");
    return answer;
}

void bsd_exit() { ppp_unregister_compressor(&ppp_bsd_compress); }

}  // extern "C"
