// The lock manager's codecs for versions 1 and 3 (32-bit ranges, 32-byte handles) and
// version 4 (64-bit ranges, handles up to 64 bytes). Every decoder is bounded by the end of
// the message that arrived: a field that runs past it fails the decode.
#include <tavek/lockd_xdr.h>
#include <tavek/svc.h>
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_debug.h>
#include <tavek/sched.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>

namespace {

// Converts lock manager messages between wire words and nlm_args, nlm_res and nlm_reboot, with
// svc_ functions for the server and clnt_ functions for the client. The structs v1 and v4 hold
// what differs between protocol versions, the handles and ranges, and the templates take one of
// them as V. A decoder passes p from field to field, and a null p means that the message was too
// short or held a bad length; server decoders then return 0 and client decoders -EIO. The tables
// at the end bind the codecs to procedure numbers for the RPC client and collect them in two sets
// for the server.
constexpr s64 OFFSET_MAX = LOCK_OFFSET_MAX;

u32* put(u32* p, u32 v) {
    *p++ = cpu_to_be32(v);
    return p;
}

u32* decode_cookie(u32* p, const u32* end, nlm_cookie* c) {
    u32 len;
    if (!(p = xdr_decode_word(p, end, &len))) return nullptr;
    // An empty cookie is stored as four zero bytes, so a reply built from it carries a cookie of
    // length 4, not 0.
    if (len == 0) {
        c->len = 4;
        memset(c->data, 0, 4);
        return p;
    }
    if (len > NLM_MAXCOOKIELEN) {
        printk("<5>lockd: bad cookie size %d (only cookies of up to 1024 bytes are supported.)\n", int(len));
        return nullptr;
    }
    // The length has been held against the cookie limit above and is now held against the message,
    // both before the copy. The return skips whole words: a 5-byte cookie takes 2 words, the last
    // 3 bytes being padding.
    if (!xdr_room(p, end, XDR_QUADLEN(len))) return nullptr;
    c->len = len;
    memcpy(c->data, p, len);
    return p + XDR_QUADLEN(len);
}

// Cuts the length to NLM_MAXCOOKIELEN, which makes COOKIE_WORDS a true upper bound for the room
// tests of the server's encoders.
u32* encode_cookie(u32* p, const nlm_cookie* c) {
    u32 len = c->len > NLM_MAXCOOKIELEN ? NLM_MAXCOOKIELEN : c->len;
    return xdr_encode_array(p, c->data, len);
}

// The words a cookie takes on the wire, at most.
constexpr u32 COOKIE_WORDS = 1 + XDR_QUADLEN(NLM_MAXCOOKIELEN);

// The codecs built with v1 serve versions 1 and 3 alike, as both point to the same procedure
// table.
struct v1 {
    static constexpr bool wide = false;

    static u32* decode_fh(u32* p, const u32* end, nfs_handle* fh) {
        u32 len;
        if (!(p = xdr_decode_word(p, end, &len))) return nullptr;
        if (len != NLM2_FHSIZE) {
            printk("<5>lockd: bad fhandle size %x (should be %d)\n", len, int(NLM2_FHSIZE));
            return nullptr;
        }
        if (!xdr_room(p, end, XDR_QUADLEN(NLM2_FHSIZE))) return nullptr;
        fh->size = NLM2_FHSIZE;
        // The buffer can hold longer handles than this version has, so it is cleared first: no
        // stale bytes may stay behind the copied ones.
        memset(fh->data, 0, sizeof fh->data);
        memcpy(fh->data, p, NLM2_FHSIZE);
        return p + XDR_QUADLEN(NLM2_FHSIZE);
    }
    static u32* encode_fh(u32* p, const nfs_handle* fh) {
        p = put(p, NLM2_FHSIZE);
        memcpy(p, fh->data, NLM2_FHSIZE);
        return p + XDR_QUADLEN(NLM2_FHSIZE);
    }

    // Brings a value into a signed word, with limits symmetric about 0: 0x100000000 becomes
    // 0x7fffffff. The request encoders call carries() first, so larger offsets don't get this far
    // there; the holder in a TEST answer is encoded without that check.
    static s32 clamp(s64 v) {
        if (v > 0x7fffffffLL) return 0x7fffffff;
        if (v < -0x7fffffffLL) return -0x7fffffff;
        return s32(v);
    }
    static u32* decode_range(u32* p, const u32* end, file_lock* fl) {
        u32 off, len;
        if (!(p = xdr_decode_word(p, end, &off)) || !(p = xdr_decode_word(p, end, &len))) return nullptr;
        s32 start = s32(off);
        // An offset the signed word makes negative lies past the last one it holds: the lock
        // runs from there to the end, never over the file from byte 0 and never before it.
        if (start < 0) {
            fl->start = 0x7fffffff;
            fl->end = OFFSET_MAX;
            return p;
        }
        // The sum is unsigned, so it wraps and does not overflow. Offset 100 with length 50 ends
        // at 149. Offset 0x7ffffff0 with length 0x20 gives 0x8000000f, negative as a signed word,
        // and so runs to OFFSET_MAX.
        s32 last = s32(u32(start) + len - 1);
        fl->start = start;
        // A length that carries the end round past 2^32 runs to the end, never behind the start.
        fl->end = (len == 0 || last < 0 || last < start) ? OFFSET_MAX : loff_t(last);
        return p;
    }
    // Tells whether 32-bit words can express the range. A lock from 0 to OFFSET_MAX passes,
    // because an open end has its own code; one from 0 to 0x80000000 does not.
    static bool carries(const file_lock* fl) {
        return fl->start <= 0x7fffffffLL && (fl->end <= 0x7fffffffLL || fl->end == OFFSET_MAX);
    }
    static u32* encode_range(u32* p, const file_lock* fl) {
        p = put(p, u32(clamp(fl->start)));
        // Length 0 means up to the end, and decode_range turns it back into OFFSET_MAX.
        if (fl->end == OFFSET_MAX) return put(p, 0);
        // The length word is unsigned: a range inside the signed offsets goes out whole, also
        // the 2^31 bytes from 0, which the signed clamp would cut short by the last byte.
        if (fl->start >= 0 && fl->start <= fl->end && fl->end <= 0x7fffffffLL)
            return put(p, u32(fl->end - fl->start + 1));
        // Left for ranges outside the signed offsets: bytes 0x100000000 to 0x1000000ff go out as
        // offset 0x7fffffff with length 256.
        return put(p, u32(clamp(fl->end - fl->start + 1)));
    }
    // The words encode_range writes. encode_holder reserves room by this number, so the two must
    // change together.
    static constexpr u32 range_words = 2;
};

// Offers the same names as v1, which the templates rely on, but with handles of variable length
// and 64-bit ranges.
struct v4 {
    static constexpr bool wide = true;

    static u32* decode_fh(u32* p, const u32* end, nfs_handle* fh) {
        u32 len;
        if (!(p = xdr_decode_word(p, end, &len))) return nullptr;
        // A short handle leaves a tail in the buffer: after 20 bytes the rest must be zero, or a
        // hash over a fixed number of bytes would differ between two arrivals of the same handle.
        memset(fh->data, 0, sizeof fh->data);
        if (len > NFS_MAXFHSIZE) {
            printk("<5>lockd: bad fhandle size %d (should be <=%d)\n", int(len), int(NFS_MAXFHSIZE));
            return nullptr;
        }
        if (!xdr_room(p, end, XDR_QUADLEN(len))) return nullptr;
        // The limit test above keeps the length small enough for the u16.
        fh->size = u16(len);
        memcpy(fh->data, p, len);
        return p + XDR_QUADLEN(len);
    }
    static u32* encode_fh(u32* p, const nfs_handle* fh) {
        u32 len = fh->size > NFS_MAXFHSIZE ? NFS_MAXFHSIZE : fh->size;
        return xdr_encode_array(p, fh->data, len);
    }

    // The high word comes first: hi 1 and lo 5 give 0x100000005.
    static u32* get64(u32* p, const u32* end, u64* v) {
        u32 hi, lo;
        if (!(p = xdr_decode_word(p, end, &hi)) || !(p = xdr_decode_word(p, end, &lo))) return nullptr;
        *v = u64(hi) << 32 | lo;
        return p;
    }
    static u32* put64(u32* p, s64 v) {
        // The one value without a positive counterpart goes out as its neighbour.
        if (v == -OFFSET_MAX - 1) v = -OFFSET_MAX;
        p = put(p, u32(u64(v) >> 32));
        return put(p, u32(v));
    }
    static u32* decode_range(u32* p, const u32* end, file_lock* fl) {
        u64 off, len;
        if (!(p = get64(p, end, &off)) || !(p = get64(p, end, &len))) return nullptr;
        s64 start = s64(off);
        // Likewise an offset past the largest file position: the lock sits at that position.
        if (start < 0) {
            fl->start = fl->end = OFFSET_MAX;
            return p;
        }
        // Offset 4096 with length 4096 ends at 8191. Offset 10 with length 2^64 - 1 wraps to 8,
        // which lies behind the start, so the lock runs to OFFSET_MAX.
        s64 last = s64(off + len - 1);
        fl->start = start;
        // Likewise past 2^64: the end never falls behind the start.
        fl->end = (len == 0 || last < 0 || last < start) ? OFFSET_MAX : last;
        return p;
    }
    // Two 64-bit values hold whatever a file_lock holds, so the request encoders built with v4
    // refuse no range.
    static bool carries(const file_lock*) { return true; }
    static u32* encode_range(u32* p, const file_lock* fl) {
        p = put64(p, fl->start);
        // Both ends are inclusive, hence the + 1: 4096 to 8191 goes out as length 4096, and an
        // open end as 0.
        return put64(p, fl->end == OFFSET_MAX ? 0 : fl->end - fl->start + 1);
    }
    static constexpr u32 range_words = 4;
};

// ---- The server side ----

template <typename V> u32* decode_lock(u32* p, const u32* end, nlm_lock* lock) {
    // The fields carry no tags on the wire, so the order of these reads is the format: caller,
    // handle, oh, svid, range. encode_lock writes the same order.
    if (!(p = xdr_decode_string_inplace(p, end, &lock->caller, &lock->len, NLM_MAXSTRLEN))) return nullptr;
    if (!(p = V::decode_fh(p, end, &lock->fh))) return nullptr;
    if (!(p = xdr_decode_netobj(p, end, &lock->oh))) return nullptr;
    u32 svid;
    if (!(p = xdr_decode_word(p, end, &svid))) return nullptr;
    file_lock* fl = &lock->fl;
    // Initialises the lock before its fields are filled in. The type set below is provisional:
    // decode_typed_lock and svc_unlockargs replace it once this function has returned.
    locks_init_lock(fl);
    fl->owner = current->files;
    fl->pid = pid_t(svid);
    fl->flags = FL_POSIX;
    fl->type = F_RDLCK;
    return V::decode_range(p, end, fl);
}

u32* decode_exclusive(u32* p, const u32* end, u32* exclusive) { return xdr_decode_word(p, end, exclusive); }

// Ends a decoder: every word used lay inside the call.
int decoded(svc_request* rq, const u32* p) { return p && p <= svc_arg_end(rq) ? 1 : 0; }

// Ends an encoder: the reply is the words up to p, if they fit the buffer.
int encoded(svc_request* rq, const u32* p) {
    // Counts words, not bytes. The test comes after the words were written, so an encoder that
    // writes any checks for room beforehand as well.
    unsigned words = unsigned(p - rq->resbuf.base);
    if (words > rq->resbuf.capacity) return 0;
    rq->resbuf.len = words;
    rq->resbuf.pos = const_cast<u32*>(p);
    return 1;
}

// The lock with its kind: exclusive (write) or shared.
template <typename V> u32* decode_typed_lock(u32* p, const u32* end, nlm_lock* lock) {
    u32 exclusive;
    if (!(p = decode_exclusive(p, end, &exclusive))) return nullptr;
    if (!(p = decode_lock<V>(p, end, lock))) return nullptr;
    // Must follow decode_lock, which stores F_RDLCK and would overwrite the type.
    if (exclusive) lock->fl.type = F_WRLCK;
    return p;
}

template <typename V> int svc_testargs(svc_request* rq, u32* p, void* obj) {
    auto* a = static_cast<nlm_args*>(obj);
    const u32* end = svc_arg_end(rq);
    if (!(p = decode_cookie(p, end, &a->cookie))) return 0;
    // decoded() accepts the null of a failed decode and turns it into 0, so the last step needs no
    // test of its own.
    return decoded(rq, decode_typed_lock<V>(p, end, &a->lock));
}

template <typename V> int svc_lockargs(svc_request* rq, u32* p, void* obj) {
    auto* a = static_cast<nlm_args*>(obj);
    const u32* end = svc_arg_end(rq);
    if (!(p = decode_cookie(p, end, &a->cookie))) return 0;
    // Block comes before the exclusive word and the lock, reclaim and state after them.
    // clnt_lockargs writes this same order.
    if (!(p = xdr_decode_word(p, end, &a->block))) return 0;
    if (!(p = decode_typed_lock<V>(p, end, &a->lock))) return 0;
    if (!(p = xdr_decode_word(p, end, &a->reclaim))) return 0;
    if (!(p = xdr_decode_word(p, end, &a->state))) return 0;
    // Not a wire field: it is set for each LOCK call that decodes.
    a->monitor = 1;
    return decoded(rq, p);
}

template <typename V> int svc_cancargs(svc_request* rq, u32* p, void* obj) {
    auto* a = static_cast<nlm_args*>(obj);
    const u32* end = svc_arg_end(rq);
    if (!(p = decode_cookie(p, end, &a->cookie))) return 0;
    if (!(p = xdr_decode_word(p, end, &a->block))) return 0;
    return decoded(rq, decode_typed_lock<V>(p, end, &a->lock));
}

template <typename V> int svc_unlockargs(svc_request* rq, u32* p, void* obj) {
    auto* a = static_cast<nlm_args*>(obj);
    const u32* end = svc_arg_end(rq);
    if (!(p = decode_cookie(p, end, &a->cookie))) return 0;
    // UNLOCK has no exclusive word, so this calls decode_lock directly and sets the type itself.
    if (!(p = decode_lock<V>(p, end, &a->lock))) return 0;
    a->lock.fl.type = F_UNLCK;
    return decoded(rq, p);
}

template <typename V> int svc_shareargs(svc_request* rq, u32* p, void* obj) {
    auto* a = static_cast<nlm_args*>(obj);
    const u32* end = svc_arg_end(rq);
    nlm_lock* lock = &a->lock;
    // SHARE brings neither svid nor range. Clearing the lock and setting its pid to -1 keeps
    // leftovers of the argument buffer out of those fields.
    memset(lock, 0, sizeof *lock);
    locks_init_lock(&lock->fl);
    lock->fl.pid = -1;
    if (!(p = decode_cookie(p, end, &a->cookie))) return 0;
    if (!(p = xdr_decode_string_inplace(p, end, &lock->caller, &lock->len, NLM_MAXSTRLEN))) return 0;
    if (!(p = V::decode_fh(p, end, &lock->fh))) return 0;
    if (!(p = xdr_decode_netobj(p, end, &lock->oh))) return 0;
    // The mode comes first on the wire. nlmsvc_share_file takes it as the deny bits and fsm_access
    // as the access bits.
    if (!(p = xdr_decode_word(p, end, &a->fsm_mode))) return 0;
    if (!(p = xdr_decode_word(p, end, &a->fsm_access))) return 0;
    return decoded(rq, p);
}

// Fills only the caller and the state; the other fields of nlm_args keep what they held.
int svc_notify(svc_request* rq, u32* p, void* obj) {
    auto* a = static_cast<nlm_args*>(obj);
    const u32* end = svc_arg_end(rq);
    if (!(p = xdr_decode_string_inplace(p, end, &a->lock.caller, &a->lock.len, NLM_MAXSTRLEN))) return 0;
    if (!(p = xdr_decode_word(p, end, &a->state))) return 0;
    return decoded(rq, p);
}

int svc_reboot(svc_request* rq, u32* p, void* obj) {
    auto* r = static_cast<nlm_reboot*>(obj);
    const u32* end = svc_arg_end(rq);
    if (!(p = xdr_decode_string_inplace(p, end, &r->mon, &r->len, NLM_MAXSTRLEN))) return 0;
    if (!(p = xdr_decode_word(p, end, &r->state))) return 0;
    // The first word of the private bytes is the peer's address, as the monitor was given it.
    if (!xdr_room(p, end, 1)) return 0;
    // Copied without conversion, so addr stays in the byte order of the message.
    r->addr = *p++;
    return decoded(rq, p);
}

int svc_void_args(svc_request* rq, u32* p, void*) { return decoded(rq, p); }

template <typename V> u32* encode_holder(svc_request* rq, u32* p, const nlm_lock* lock) {
    const file_lock* fl = &lock->fl;
    u32 oh_len = lock->oh.len > XDR_NETOBJ_MAX ? XDR_NETOBJ_MAX : lock->oh.len;
    // Two words for the exclusive flag and the pid, one for the oh length, then the padded oh
    // bytes and the range. With 8 oh bytes v1 needs 2 + 1 + 2 + 2 = 7 words and v4 needs 9.
    unsigned need = 2 + 1 + XDR_QUADLEN(oh_len) + V::range_words;
    if (unsigned(p - rq->resbuf.base) + need > rq->resbuf.capacity) return nullptr;
    p = put(p, fl->type != F_RDLCK);
    p = put(p, u32(fl->pid));
    xdr_netobj oh = {oh_len, lock->oh.data};
    p = xdr_encode_netobj(p, &oh);
    return V::encode_range(p, fl);
}

template <typename V> int svc_encode_testres(svc_request* rq, u32* p, void* obj) {
    auto* r = static_cast<nlm_res*>(obj);
    if (V::wide && (nlm_debug & 0x100)) printk("xdr: before encode_testres (p %p resp %p)\n", p, r);
    // Reserves room for the longest cookie and the status whatever the real cookie length; the
    // holder has its own test in encode_holder.
    if (unsigned(p - rq->resbuf.base) + COOKIE_WORDS + 1 > rq->resbuf.capacity) return 0;
    p = encode_cookie(p, &r->cookie);
    p = put(p, r->status);
    // The holder follows a denial only. clnt_decode_testres applies the same condition, and if the
    // two differed the reader would lose its place.
    if (r->status == NLM_LCK_DENIED) {
        if (!(p = encode_holder<V>(rq, p, &r->lock))) return 0;
        if (V::wide && (nlm_debug & 0x100))
            printk("xdr: encode_testres (status %d pid %d type %d start %Ld end %Ld)\n", int(r->status),
                   int(r->lock.fl.pid), int(r->lock.fl.type), r->lock.fl.start, r->lock.fl.end);
    }
    if (V::wide && (nlm_debug & 0x100)) printk("xdr: after encode_testres (p %p resp %p)\n", p, r);
    return encoded(rq, p);
}

// Needs no version parameter, since a cookie and a status look the same in all of them.
int svc_encode_res(svc_request* rq, u32* p, void* obj) {
    auto* r = static_cast<nlm_res*>(obj);
    if (unsigned(p - rq->resbuf.base) + COOKIE_WORDS + 1 > rq->resbuf.capacity) return 0;
    p = encode_cookie(p, &r->cookie);
    return encoded(rq, put(p, r->status));
}

int svc_encode_shareres(svc_request* rq, u32* p, void* obj) {
    auto* r = static_cast<nlm_res*>(obj);
    if (unsigned(p - rq->resbuf.base) + COOKIE_WORDS + 2 > rq->resbuf.capacity) return 0;
    p = encode_cookie(p, &r->cookie);
    p = put(p, r->status);
    // The reply ends in the protocol's sequence word, sent as 0; it is the second word in the + 2
    // above.
    return encoded(rq, put(p, 0));
}

// Adds no words, but still has to set the reply's length and position through encoded().
int svc_encode_void(svc_request* rq, u32* p, void*) { return encoded(rq, p); }

// ---- The client side ----

template <typename V> u32* encode_lock(u32* p, const nlm_lock* lock) {
    p = xdr_encode_string(p, lock->caller ? lock->caller : "");
    p = V::encode_fh(p, &lock->fh);
    // The length is cut in a local copy, so the caller's lock stays unchanged.
    xdr_netobj oh = {lock->oh.len > XDR_NETOBJ_MAX ? XDR_NETOBJ_MAX : lock->oh.len, lock->oh.data};
    p = xdr_encode_netobj(p, &oh);
    p = put(p, u32(lock->fl.pid));
    return V::encode_range(p, &lock->fl);
}

// Serves GRANTED and the one-way test and granted messages as well as TEST, as client_row shows:
// all have the same arguments.
template <typename V> int clnt_testargs(rpc_request_slot* slot, u32* p, void* obj) {
    auto* a = static_cast<nlm_args*>(obj);
    // Refuses before any word is written. Squeezing the range into 32 bits would name other bytes
    // than the caller asked about.
    if (!V::carries(&a->lock.fl)) return -EIO;
    p = encode_cookie(p, &a->cookie);
    p = put(p, a->lock.fl.type == F_WRLCK);
    return rpc_end_arguments(slot, encode_lock<V>(p, &a->lock));
}

template <typename V> int clnt_lockargs(rpc_request_slot* slot, u32* p, void* obj) {
    auto* a = static_cast<nlm_args*>(obj);
    if (!V::carries(&a->lock.fl)) return -EIO;
    p = encode_cookie(p, &a->cookie);
    p = put(p, a->block ? 1 : 0);
    p = put(p, a->lock.fl.type == F_WRLCK);
    p = encode_lock<V>(p, &a->lock);
    p = put(p, a->reclaim ? 1 : 0);
    return rpc_end_arguments(slot, put(p, a->state));
}

template <typename V> int clnt_cancargs(rpc_request_slot* slot, u32* p, void* obj) {
    auto* a = static_cast<nlm_args*>(obj);
    if (!V::carries(&a->lock.fl)) return -EIO;
    p = encode_cookie(p, &a->cookie);
    p = put(p, a->block);
    p = put(p, a->lock.fl.type == F_WRLCK);
    return rpc_end_arguments(slot, encode_lock<V>(p, &a->lock));
}

template <typename V> int clnt_unlockargs(rpc_request_slot* slot, u32* p, void* obj) {
    auto* a = static_cast<nlm_args*>(obj);
    // The same refusal matters here too: a clamped range would release the wrong bytes.
    if (!V::carries(&a->lock.fl)) return -EIO;
    p = encode_cookie(p, &a->cookie);
    return rpc_end_arguments(slot, encode_lock<V>(p, &a->lock));
}

// One encoder for the lock, cancel, unlock and granted results, which a server sends as calls of
// their own in the one-way style.
int clnt_encode_res(rpc_request_slot* slot, u32* p, void* obj) {
    auto* r = static_cast<nlm_res*>(obj);
    p = encode_cookie(p, &r->cookie);
    return rpc_end_arguments(slot, put(p, r->status));
}

// The counterpart of svc_encode_testres for an answer sent as a call. The layout must stay the
// same as there, including the holder after a denial.
template <typename V> int clnt_encode_testres(rpc_request_slot* slot, u32* p, void* obj) {
    auto* r = static_cast<nlm_res*>(obj);
    p = encode_cookie(p, &r->cookie);
    p = put(p, r->status);
    if (r->status == NLM_LCK_DENIED) {
        const file_lock* fl = &r->lock.fl;
        p = put(p, fl->type != F_RDLCK);
        p = put(p, u32(fl->pid));
        xdr_netobj oh = {r->lock.oh.len > XDR_NETOBJ_MAX ? XDR_NETOBJ_MAX : r->lock.oh.len, r->lock.oh.data};
        p = xdr_encode_netobj(p, &oh);
        p = V::encode_range(p, fl);
    }
    return rpc_end_arguments(slot, p);
}

// On -EIO the result may be partly filled: the cookie can be set while the status is not.
int clnt_decode_res(rpc_request_slot* slot, u32* p, void* obj) {
    auto* r = static_cast<nlm_res*>(obj);
    const u32* end = rpc_reply_end(slot);
    if (!(p = decode_cookie(p, end, &r->cookie))) return -EIO;
    return xdr_decode_word(p, end, &r->status) ? 0 : -EIO;
}

template <typename V> int clnt_decode_testres(rpc_request_slot* slot, u32* p, void* obj) {
    auto* r = static_cast<nlm_res*>(obj);
    const u32* end = rpc_reply_end(slot);
    if (!(p = decode_cookie(p, end, &r->cookie))) return -EIO;
    if (!(p = xdr_decode_word(p, end, &r->status))) return -EIO;
    // Without a denial no holder follows and r->lock is left untouched, so it has meaning only
    // after NLM_LCK_DENIED.
    if (r->status != NLM_LCK_DENIED) return 0;
    nlm_lock* lock = &r->lock;
    // The holder on the wire has no caller and no handle, so those fields are cleared here and
    // stay so.
    memset(lock, 0, sizeof *lock);
    locks_init_lock(&lock->fl);
    u32 exclusive, svid;
    if (!(p = xdr_decode_word(p, end, &exclusive)) || !(p = xdr_decode_word(p, end, &svid))) return -EIO;
    lock->fl.pid = pid_t(svid);
    if (!(p = xdr_decode_netobj(p, end, &lock->oh))) return -EIO;
    lock->fl.flags = FL_POSIX;
    lock->fl.type = exclusive ? F_WRLCK : F_RDLCK;
    return V::decode_range(p, end, &lock->fl) ? 0 : -EIO;
}

// Stands in both directions of the null and undef rows: it writes and reads nothing and reports
// success.
int clnt_none(rpc_request_slot*, u32*, void*) { return 0; }

// Builds one table row. The kind selects the codec pair and is not the procedure number:
// granted_msg passes 6, because it takes the arguments of a test, and the four plain results share
// 12.
template <typename V> constexpr rpc_procedure client_row(const char* name, int kind, unsigned bufsize) {
    kxdrproc enc = nullptr, dec = nullptr;
    switch (kind) {
    case 1: enc = clnt_testargs<V>, dec = clnt_decode_testres<V>; break;   // TEST
    case 2: enc = clnt_lockargs<V>, dec = clnt_decode_res; break;          // LOCK
    case 3: enc = clnt_cancargs<V>, dec = clnt_decode_res; break;          // CANCEL
    case 4: enc = clnt_unlockargs<V>, dec = clnt_decode_res; break;        // UNLOCK
    case 5: enc = clnt_testargs<V>, dec = clnt_decode_res; break;          // GRANTED
    case 6: enc = clnt_testargs<V>; break;
    case 7: enc = clnt_lockargs<V>; break;
    case 8: enc = clnt_cancargs<V>; break;
    case 9: enc = clnt_unlockargs<V>; break;
    case 11: enc = clnt_encode_testres<V>; break;
    case 12: enc = clnt_encode_res; break;
    default: enc = clnt_none, dec = clnt_none; break;
    }
    return {name, enc, dec, bufsize, 0, 0};
}

// The server's callbacks carry the cookie a peer chose, up to the protocol's size: their
// rows make room for it beyond the 8 bytes of this system's own cookies.
constexpr unsigned PEER_COOKIE = NLM_MAXCOOKIELEN - 8;

// The one-way rows have no reply decoder: the client does not wait for an answer.
#define NLM_ROWS(V, P, B1, B2, B3, B4, B11)                                                   \
    client_row<V>(P "null", 0, 0), client_row<V>(P "test", 1, B1), client_row<V>(P "lock", 2, B2),          \
        client_row<V>(P "canc", 3, B3), client_row<V>(P "unlock", 4, B4),                                   \
        client_row<V>(P "granted", 5, B1 + PEER_COOKIE), client_row<V>(P "test_msg", 6, B1),                \
        client_row<V>(P "lock_msg", 7, B2), client_row<V>(P "canc_msg", 8, B3),                             \
        client_row<V>(P "unlock_msg", 9, B4), client_row<V>(P "granted_msg", 6, B1 + PEER_COOKIE),          \
        client_row<V>(P "test_res", 11, B11 + PEER_COOKIE), client_row<V>(P "lock_res", 12, 16 + PEER_COOKIE), \
        client_row<V>(P "canc_res", 12, 16 + PEER_COOKIE), client_row<V>(P "unlock_res", 12, 16 + PEER_COOKIE), \
        client_row<V>(P "granted_res", 12, 16 + PEER_COOKIE),                                               \
        client_row<V>(P "undef", 0, 0), client_row<V>(P "undef", 0, 0), client_row<V>(P "undef", 0, 0),     \
        client_row<V>(P "undef", 0, 0), client_row<V>(P "undef", 0, 0), client_row<V>(P "undef", 0, 0),     \
        client_row<V>(P "undef", 0, 0), client_row<V>(P "undef", 0, 0)

// A row's position is its procedure number, so the order is fixed. The sizes follow the encoders:
// LOCK has 12 bytes more than TEST for block, reclaim and state, CANCEL 4 more for block, and
// UNLOCK 4 fewer as it lacks the exclusive word.
rpc_procedure nlm_procedures[24] = {NLM_ROWS(v1, "nlm_", 1164, 1176, 1168, 1160, 1060)};
// The same steps lie between these sizes. The one for test_res is 8 bytes above its v1
// counterpart, the two extra words of a 64-bit range.
rpc_procedure nlm4_procedures[24] = {NLM_ROWS(v4, "nlm4_", 2160, 2172, 2164, 2156, 1068)};

// With 16 procedures, version 1 ends at granted_res (15) and does not reach the undef rows that
// version 3 has in the same table.
rpc_version nlm_version1 = {1, 16, nlm_procedures};
rpc_version nlm_version3 = {3, 24, nlm_procedures};
rpc_version nlm_version4 = {4, 24, nlm4_procedures};
// Indexed by version number, so the gaps at 0 and 2 must stay. The 5 in nlm_program is the length
// of this array.
rpc_version* nlm_versions[5] = {nullptr, &nlm_version1, nullptr, &nlm_version3, &nlm_version4};
rpc_stats nlm_stats;

}  // namespace

extern "C" {

rpc_program nlm_program = {"lockd", NLM_PROGRAM, 5, nlm_versions, &nlm_stats};

// Filled by position, so the order must match the members of nlm_server_codecs. The entries
// without a template argument appear in both sets.
const nlm_server_codecs nlmsvc_codecs = {
    svc_testargs<v1>, svc_lockargs<v1>, svc_cancargs<v1>, svc_unlockargs<v1>, svc_shareargs<v1>,
    svc_notify,       svc_reboot,       svc_void_args,    svc_encode_testres<v1>, svc_encode_res,
    svc_encode_shareres, svc_encode_void,
};

const nlm_server_codecs nlm4svc_codecs = {
    svc_testargs<v4>, svc_lockargs<v4>, svc_cancargs<v4>, svc_unlockargs<v4>, svc_shareargs<v4>,
    svc_notify,       svc_reboot,       svc_void_args,    svc_encode_testres<v4>, svc_encode_res,
    svc_encode_shareres, svc_encode_void,
};

// Takes names from the table of versions 1 and 3 whatever the caller's version: 2 gives "nlm_lock"
// for a version 4 call too. The bound is the table's length, and numbers 16 to 23 give
// "nlm_undef".
const char* nlm_procedure_name(u32 proc) {
    return proc < 24 ? nlm_procedures[proc].name : "unknown";
}

}
