// NFS version 2 on the wire: the procedure table and the encoder and decoder of every
// argument and reply. Decoders read nothing past the bytes that arrived: a handle, name, path,
// directory entry or data length that runs past them fails the call with -EIO.
#include <tavek/nfs_xdr.h>
#include <tavek/nfs_fs.h>
#include <tavek/rpc_clnt.h>
#include <tavek/attr.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Turns version 2 calls into big-endian words and replies back into kernel structures. An encoder
// writes from p and closes the request with rpc_end_arguments; those for bulk data then attach the
// caller's pages to the send or receive buffer. A decoder takes the status word first and moves p
// through the results, checked against the end of the reply. For paged replies the encoder
// estimates how long the header will be, and the decoder shifts the data when the real one is
// shorter. nfs2_procedures pairs the two sides.
constexpr u32 NFS2_FATTR_WORDS = 17;
constexpr u32 NFS2_FHANDLE_WORDS = NFS2_FHSIZE / 4;
constexpr u32 no_change = 0xFFFFFFFF;

// Words of the reply header before the results, without the authenticator's verifier.
constexpr u32 reply_header_words = 4;
// Reply header, status, attributes and count word: 4 + 1 + 17 + 1 = 23 words. The read encoder
// adds the authenticator's slack to find where the pages begin.
constexpr u32 read_reply_words = reply_header_words + 1 + NFS2_FATTR_WORDS + 1;
constexpr u32 status_reply_words = reply_header_words + 1;

u32* put(u32* p, u32 v) {
    *p++ = cpu_to_be32(v);
    return p;
}

// A version 2 handle is a fixed 32 bytes without a length word, so fh->size is not consulted and p
// moves by 8 words.
u32* encode_fhandle(u32* p, const nfs_handle* fh) {
    memcpy(p, fh->data, NFS2_FHSIZE);
    return p + NFS2_FHANDLE_WORDS;
}

u32* decode_fhandle(u32* p, const u32* end, nfs_handle* fh) {
    if (!xdr_room(p, end, NFS2_FHANDLE_WORDS)) return nullptr;
    memset(fh, 0, sizeof *fh);
    fh->size = NFS2_FHSIZE;
    memcpy(fh->data, p, NFS2_FHSIZE);
    return p + NFS2_FHANDLE_WORDS;
}

// The first word goes in the high half, so times compare as plain integers: 5 and 7 give
// 0x500000007. The ctime test in nfs_refresh_inode depends on that order.
u64 wire_time(const u32* p) { return u64(be32_to_cpu(p[0])) << 32 | be32_to_cpu(p[1]); }

// Returns the word after the attributes, or null when fewer than 17 words are left or the type is
// unknown; callers turn null into -EIO. In both cases fattr is untouched, as the words go through
// w first.
u32* decode_fattr(u32* p, const u32* end, nfs_attributes* fattr) {
    if (!xdr_room(p, end, NFS2_FATTR_WORDS)) return nullptr;
    u32 w[NFS2_FATTR_WORDS];
    for (u32 i = 0; i < NFS2_FATTR_WORDS; i++) w[i] = be32_to_cpu(p[i]);
    // A type the protocol does not have cannot be made into an inode.
    if (w[0] > NFFIFO) {
        nfs_dprintk(NFSDBG_XDR, "NFS: unknown file type %u in attributes\n", w[0]);
        return nullptr;
    }
    fattr->type = w[0];
    fattr->mode = w[1];
    fattr->nlink = w[2];
    fattr->uid = w[3];
    fattr->gid = w[4];
    fattr->size = w[5];
    fattr->space.nfs2.blocksize = w[6];
    fattr->rdev = w[7];
    fattr->space.nfs2.blocks = w[8];
    fattr->fsid = w[9];
    fattr->fileid = w[10];
    fattr->atime = wire_time(p + 11);
    fattr->mtime = wire_time(p + 13);
    fattr->ctime = wire_time(p + 15);
    fattr->valid |= NFS_ATTR_FATTR;
    // How a FIFO comes back from a server that could only store a character device.
    if (fattr->type == NFCHR && fattr->rdev == 0xFFFFFFFF) {
        fattr->type = NFFIFO;
        fattr->mode = (fattr->mode & ~S_IFMT) | S_IFIFO;
        fattr->rdev = 0;
    }
    return p + NFS2_FATTR_WORDS;
}

// Writes eight words whatever changes, since the protocol has no flags for absent fields: with
// only CHG_MODE set, one word holds the mode and seven hold no_change.
u32* encode_sattr(u32* p, const inode_attr_change* c) {
    u32 v = c->ac_valid;
    p = put(p, (v & CHG_MODE) ? u32(c->ac_mode) : no_change);
    p = put(p, (v & CHG_UID) ? u32(c->ac_uid) : no_change);
    p = put(p, (v & CHG_GID) ? u32(c->ac_gid) : no_change);
    p = put(p, (v & CHG_SIZE) ? u32(u64(c->ac_size)) : no_change);
    if (v & (CHG_ATIME | CHG_ATIME_SET)) {
        p = put(p, u32(c->ac_atime));
        p = put(p, 0);
    } else {
        p = put(p, no_change);
        p = put(p, no_change);
    }
    if (v & (CHG_MTIME | CHG_MTIME_SET)) {
        p = put(p, u32(c->ac_mtime));
        p = put(p, 0);
    } else {
        p = put(p, no_change);
        p = put(p, no_change);
    }
    return p;
}

u32* encode_name(u32* p, const u8* name, u32 len) { return xdr_encode_array(p, name, len); }

// The status word; a non-zero one ends the decode with its error.
int decode_status(u32*& p, const u32* end) {
    u32 status;
    // p is the caller's own pointer: it moves past the status, or becomes null when the reply is
    // too short.
    if (!(p = xdr_decode_word(p, end, &status))) return -EIO;
    if (status) return -nfs_stat_to_errno(int(status));
    return 0;
}

u32 reply_slack(rpc_request_slot* req) { return req->task->client->auth->reply_slack; }

// Bytes from the start of the head to p.
u32 head_offset(rpc_request_slot* req, const u32* p) {
    return u32(reinterpret_cast<const u8*>(p) - static_cast<const u8*>(req->recv_buf.head.base));
}

// The reply's header ends at hdrlen: a shorter head means data sits in it and is moved into
// the pages. -EIO when the header ran past the head.
int fit_header(rpc_request_slot* req, u32 hdrlen, const char* what) {
    xdr_buf* rcv = &req->recv_buf;
    if (hdrlen > rcv->head.length) {
        printk("<4>NFS: %s reply header overflowed:length %d > %u\n", what, int(hdrlen),
               unsigned(rcv->head.length));
        return -EIO;
    }
    // With a head of 120 bytes and a header that ended at 92, the 28 bytes between are data and
    // move to the pages.
    if (hdrlen < rcv->head.length) {
        nfs_dprintk(NFSDBG_XDR, "NFS: %s header is short. iovec will be shifted.\n", what);
        xdr_shift_buf(rcv, rcv->head.length - hdrlen);
    }
    return 0;
}

// Bytes of the reply that arrived after hdrlen.
u32 received_after(rpc_request_slot* req, u32 hdrlen) {
    // received counts the header too: 1092 bytes with a header of 92 leave 1000. Zero or a
    // negative value counts as nothing received.
    u32 got = req->received > 0 ? u32(req->received) : 0;
    return got > hdrlen ? got - hdrlen : 0;
}

int nfs_xdr_enc_void(rpc_request_slot* req, u32* p, void*) { return rpc_end_arguments(req, p); }
int nfs_xdr_dec_void(rpc_request_slot*, u32*, void*) { return 0; }

int nfs_xdr_enc_fhandle(rpc_request_slot* req, u32* p, void* obj) {
    return rpc_end_arguments(req, encode_fhandle(p, static_cast<nfs_handle*>(obj)));
}

int nfs_xdr_enc_sattrargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_sattrargs*>(obj);
    p = encode_fhandle(p, args->handle);
    return rpc_end_arguments(req, encode_sattr(p, args->change));
}

int nfs_xdr_enc_diropargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_diropargs*>(obj);
    p = encode_fhandle(p, args->handle);
    return rpc_end_arguments(req, encode_name(p, args->name, args->len));
}

int nfs_xdr_enc_readlinkargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_readlinkargs*>(obj);
    rpc_end_arguments(req, encode_fhandle(p, args->handle));
    // The 4 bytes held back from count leave room for the decoder's closing NUL: with a count of
    // 4096 the pages take 4092 bytes, the path at most 4088 after its length word, and the NUL
    // lands at offset 4092.
    xdr_inline_pages(&req->recv_buf, (status_reply_words + reply_slack(req)) * 4, args->pages, 0,
                     args->count - 4);
    return 0;
}

int nfs_xdr_enc_readargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_read_args*>(obj);
    p = encode_fhandle(p, args->handle);
    p = put(p, u32(args->offset));
    p = put(p, args->count);
    p = put(p, args->count);
    rpc_end_arguments(req, p);
    xdr_inline_pages(&req->recv_buf, (read_reply_words + reply_slack(req)) * 4, args->pages,
                     args->page_base, args->count);
    return 0;
}

int nfs_xdr_enc_writeargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_write_args*>(obj);
    p = encode_fhandle(p, args->handle);
    // The protocol ignores the first offset and the first count. The last word doubles as the
    // length of the data, so the pages must follow it directly.
    p = put(p, u32(args->offset));
    p = put(p, u32(args->offset));
    p = put(p, args->count);
    p = put(p, args->count);
    rpc_end_arguments(req, p);
    xdr_encode_pages(&req->send_buf, args->pages, args->page_base, args->count);
    return 0;
}

int nfs_xdr_enc_createargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_createargs*>(obj);
    p = encode_fhandle(p, args->handle);
    p = encode_name(p, args->name, args->len);
    return rpc_end_arguments(req, encode_sattr(p, args->change));
}

int nfs_xdr_enc_renameargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_renameargs*>(obj);
    p = encode_fhandle(p, args->from_handle);
    p = encode_name(p, args->from_name, args->from_len);
    p = encode_fhandle(p, args->to_handle);
    return rpc_end_arguments(req, encode_name(p, args->to_name, args->to_len));
}

int nfs_xdr_enc_linkargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_linkargs*>(obj);
    p = encode_fhandle(p, args->from_handle);
    p = encode_fhandle(p, args->to_handle);
    return rpc_end_arguments(req, encode_name(p, args->to_name, args->to_len));
}

int nfs_xdr_enc_symlinkargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_symlinkargs*>(obj);
    p = encode_fhandle(p, args->from_handle);
    p = encode_name(p, args->from_name, args->from_len);
    p = encode_name(p, args->to_path, args->to_len);
    return rpc_end_arguments(req, encode_sattr(p, args->change));
}

int nfs_xdr_enc_readdirargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_readdirargs*>(obj);
    p = encode_fhandle(p, args->handle);
    p = put(p, args->cookie);
    p = put(p, args->count);
    rpc_end_arguments(req, p);
    xdr_inline_pages(&req->recv_buf, (status_reply_words + reply_slack(req)) * 4, args->pages, 0,
                     args->count);
    return 0;
}

int nfs_xdr_dec_stat(rpc_request_slot* req, u32* p, void*) {
    return decode_status(p, rpc_reply_end(req));
}

int nfs_xdr_dec_attrstat(rpc_request_slot* req, u32* p, void* obj) {
    const u32* end = rpc_reply_end(req);
    if (int status = decode_status(p, end)) return status;
    return decode_fattr(p, end, static_cast<nfs_attributes*>(obj)) ? 0 : -EIO;
}

// Shared by lookup, create and mkdir. The handle may already be filled in when the attributes
// fail, so after an error the caller must not use it.
int nfs_xdr_dec_diropres(rpc_request_slot* req, u32* p, void* obj) {
    auto* res = static_cast<nfs_diropok*>(obj);
    const u32* end = rpc_reply_end(req);
    if (int status = decode_status(p, end)) return status;
    if (!(p = decode_fhandle(p, end, res->handle))) return -EIO;
    return decode_fattr(p, end, res->attributes) ? 0 : -EIO;
}

int nfs_xdr_dec_readres(rpc_request_slot* req, u32* p, void* obj) {
    auto* res = static_cast<nfs_read_result*>(obj);
    xdr_buf* rcv = &req->recv_buf;
    const u32* end = rpc_reply_end(req);
    if (int status = decode_status(p, end)) return status;
    if (!(p = decode_fattr(p, end, res->attributes))) return -EIO;
    u32 count;
    if (!(p = xdr_decode_word(p, end, &count))) return -EIO;
    res->eof = 0;
    // More than was asked for would run past the caller's pages.
    if (count > res->count) {
        printk("<4>NFS: server cheating in read reply: count %u > asked %u\n", count, res->count);
        count = res->count;
    }
    // The version 2 reply has no end-of-file word, so eof comes from the file size. With 4096-byte
    // pages, page index 2, base 0 and count 1000 end at 9192, and a size of 9192 or less sets eof.
    if (rcv->page_len) {
        u32 from = rcv->pages[0]->index * PAGE_SIZE + rcv->page_base + count;
        if (res->attributes->size <= from) res->eof = 1;
    }
    u32 hdrlen = head_offset(req, p);
    if (int error = fit_header(req, hdrlen, "READ")) return error;
    u32 recvd = received_after(req, hdrlen);
    // Fewer bytes arrived than the count claims. Only those are reported, and eof is dropped
    // because the gap is missing data and not the end of the file.
    if (int(count) > int(recvd)) {
        printk("<4>NFS: server cheating in read reply: count %d > recvd %d\n", int(count), int(recvd));
        count = recvd;
        res->eof = 0;
    }
    nfs_dprintk(NFSDBG_XDR, "RPC:      readres OK count %d\n", int(count));
    if (count < res->count) res->count = count;
    return int(count);
}

int nfs_xdr_dec_readlinkres(rpc_request_slot* req, u32* p, void*) {
    xdr_buf* rcv = &req->recv_buf;
    if (int status = decode_status(p, rpc_reply_end(req))) return status;
    u32 hdrlen = head_offset(req, p);
    if (hdrlen < rcv->head.length) {
        nfs_dprintk(NFSDBG_XDR, "NFS: READLINK header is short. iovec will be shifted.\n");
        xdr_shift_buf(rcv, rcv->head.length - hdrlen);
    } else if (hdrlen > rcv->head.length) {
        return -EIO;
    }
    u32 recvd = received_after(req, hdrlen);
    if (recvd < 4 || !rcv->page_len) return -EIO;
    u8* text = static_cast<u8*>(page_address(rcv->pages[0]));
    u32 len = be32_to_cpu(*reinterpret_cast<u32*>(text));
    // A longer target is cut, and the new length is stored back in wire order, so the page's
    // length word matches the text a reader finds there.
    if (len > rcv->page_len - 4) len = rcv->page_len - 4;
    // The target must have arrived: the page's old bytes are not a path.
    if (len > recvd - 4) return -EIO;
    *reinterpret_cast<u32*>(text) = cpu_to_be32(len);
    text[4 + len] = 0;
    return 0;
}

int nfs_xdr_dec_writeres(rpc_request_slot* req, u32* p, void* obj) {
    auto* res = static_cast<nfs_write_result*>(obj);
    // Version 2 servers put data on stable storage before they reply, so a write needs no commit.
    // This is set before the status is known; on failure the return value counts.
    res->verifier->committed = NFS_FILE_SYNC;
    return nfs_xdr_dec_attrstat(req, p, res->attributes);
}

// Checks the entries where they lie in the first page and returns how many are complete. The page
// itself is the result, so a list that is cut must be given its closing words in place.
int nfs_xdr_dec_readdirres(rpc_request_slot* req, u32* p, void*) {
    xdr_buf* rcv = &req->recv_buf;
    if (int status = decode_status(p, rpc_reply_end(req))) return status;
    u32 hdrlen = head_offset(req, p);
    if (int error = fit_header(req, hdrlen, "READDIR")) return error;
    if (!rcv->page_len) return -EIO;
    u32 have = received_after(req, hdrlen);
    // The walk is held to the smallest of what arrived, the receive length and the rest of the
    // first page; the division then drops a partial word.
    if (have > rcv->page_len) have = rcv->page_len;
    if (have > PAGE_SIZE - rcv->page_base) have = PAGE_SIZE - rcv->page_base;
    u32* start = reinterpret_cast<u32*>(static_cast<u8*>(page_address(rcv->pages[0])) + rcv->page_base);
    u32* end = start + have / 4;
    u32* entry = start;
    int nr = 0;
    // The first value-follows word and the eof after it were reserved in the page; a list
    // that does not end inside what arrived is cut after its last complete entry.
    while (xdr_room(entry, end, 1) && *entry) {
        if (!xdr_room(entry, end, 3)) goto short_list;
        u32 len = be32_to_cpu(entry[2]);
        // With such a length the next entry cannot be found, so the reply fails as a whole instead
        // of being cut.
        if (len > NFS_MAXNAMLEN) {
            printk("<4>NFS: giant filename in readdir (len 0x%x)!\n", len);
            return -EIO;
        }
        // An entry is value-follows, fileid, name length, name and cookie. A 5-byte name takes 2
        // words, so next is entry + 6, and 8 words must be there: the entry and the two words
        // behind it.
        u32* next = entry + 3 + XDR_QUADLEN(len) + 1;
        if (!xdr_room(entry, end, 3 + XDR_QUADLEN(len) + 1 + 2)) goto short_list;
        entry = next;
        nr++;
    }
    // A proper end has both closing words. An empty list without eof does not pass and is closed
    // below.
    if (xdr_room(entry, end, 2) && (nr || entry[1])) return nr;
short_list:
    // Room for the two closing words is always there: the page ends past the walk.
    if (u32(reinterpret_cast<u8*>(entry + 2) - static_cast<u8*>(page_address(rcv->pages[0]))) > PAGE_SIZE)
        return -EIO;
    entry[0] = 0;
    entry[1] = 0;
    // With no entry there is no cookie to go on from, so eof is set and a reader stops. A list cut
    // after some entries keeps eof 0, and reading can resume at the last cookie.
    if (!nr) {
        printk("<5>NFS: readdir reply truncated!\n");
        entry[1] = cpu_to_be32(1);
    }
    return nr;
}

int nfs_xdr_dec_statfsres(rpc_request_slot* req, u32* p, void* obj) {
    auto* info = static_cast<nfs_fs_limits*>(obj);
    const u32* end = rpc_reply_end(req);
    if (int status = decode_status(p, end)) return status;
    if (!xdr_room(p, end, 5)) return -EIO;
    u32 tsize = be32_to_cpu(p[0]), bsize = be32_to_cpu(p[1]), blocks = be32_to_cpu(p[2]),
        bfree = be32_to_cpu(p[3]), bavail = be32_to_cpu(p[4]);
    // Version 2 moves at most 8192 bytes of data a call. The five words of the reply hold no file
    // counts, so those stay 0.
    info->rtmax = info->wtmax = 8192;
    info->rtpref = info->rtmult = info->wtpref = info->wtmult = tsize;
    info->dtpref = 4096;
    info->maxfilesize = 0x7FFFFFFF;
    info->bsize = bsize;
    // Widened before the multiplication: 2000000 blocks of 4096 bytes are 8192000000, more than 32
    // bits hold.
    info->tbytes = u64(blocks) * bsize;
    info->fbytes = u64(bfree) * bsize;
    info->abytes = u64(bavail) * bsize;
    info->tfiles = info->ffiles = info->afiles = 0;
    info->namelen = 0;
    return 0;
}

}  // namespace

// In procedure-number order.
#define PROC(number, name, enc, dec, size, timer)                                             \
    {"nfs_" #name, nfs_xdr_enc_##enc, nfs_xdr_dec_##dec, size, 0, timer}

extern "C" {

// PROC drops its number argument, so an entry's place is what ties it to its procedure: a line
// moved would change the call sent. mkdir uses create's encoder and decoder and rmdir uses
// remove's, so a change to those reaches both calls.
rpc_procedure nfs2_procedures[18] = {
    PROC(0, null, void, void, 0, 0),
    PROC(1, getattr, fhandle, attrstat, 72, 1),
    PROC(2, setattr, sattrargs, attrstat, 72, 0),
    PROC(3, root, void, void, 0, 0),
    PROC(4, lookup, diropargs, diropres, 288, 2),
    PROC(5, readlink, readlinkargs, readlinkres, 32, 3),
    PROC(6, read, readargs, readres, 76, 3),
    PROC(7, writecache, void, void, 0, 0),
    PROC(8, write, writeargs, writeres, 72, 4),
    PROC(9, create, createargs, diropres, 320, 0),
    PROC(10, remove, diropargs, stat, 288, 0),
    PROC(11, rename, renameargs, stat, 576, 0),
    PROC(12, link, linkargs, stat, 320, 0),
    PROC(13, symlink, symlinkargs, stat, 1348, 0),
    PROC(14, mkdir, createargs, diropres, 320, 0),
    PROC(15, rmdir, diropargs, stat, 288, 0),
    PROC(16, readdir, readdirargs, readdirres, 40, 3),
    PROC(17, statfs, fhandle, statfsres, 32, 0),
};

}
