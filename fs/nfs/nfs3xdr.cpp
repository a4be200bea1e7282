// NFS version 3 on the wire: the procedure table, the encoder and decoder of every argument and
// reply, and the directory-entry decoder. Decoders read nothing past the bytes that arrived: a
// handle, attribute block, name, path, directory entry or data length that runs past them fails
// the call with -EIO, and a handle longer than 64 bytes is refused.
#include <tavek/nfs_xdr.h>
#include <tavek/nfs_fs.h>
#include <tavek/rpc_clnt.h>
#include <tavek/attr.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// Turns argument blocks into XDR words and replies back into result blocks, with nfs3_procedures
// pairing an encoder and a decoder for each procedure. An encoder writes its words and closes the
// request with rpc_end_arguments; for bulk data it then attaches pages. A decoder reads the status
// and walks p forward through helpers that return null when the words run out. Where reply data
// belongs in pages, the head is first fitted to the header's real length. nfs3_decode_dirent later
// walks a READDIR page without bounds checks, relying on nfs3_xdr_dec_readdirres having run on it.
constexpr u32 NFS3_FATTR_WORDS = 21;
constexpr u32 NFS3_WCC_ATTR_WORDS = 6;
constexpr u32 reply_header_words = 4;
// Reply words before the page data: status, post_op_attr (follows word and attributes), and
// for READ count, eof and the data length; for READDIR the cookie verifier.
constexpr u32 read_reply_words = reply_header_words + 1 + 1 + NFS3_FATTR_WORDS + 3;
// These are the longest headers, with attributes present: 4 + 1 + 1 + 21 = 27 words here, 30 for
// READ and 29 for READDIR. A reply without attributes is 21 words shorter, and its decoder moves
// the surplus of the head into the pages.
constexpr u32 readlink_reply_words = reply_header_words + 1 + 1 + NFS3_FATTR_WORDS;
constexpr u32 readdir_reply_words = reply_header_words + 1 + 1 + NFS3_FATTR_WORDS + 2;

// Pairs the S_IF bits for the mode with the NF type. Rows 0 and 8 add no mode bits, so an unknown
// type passes for no kind of file.
struct type_row {
    u32 mode_bits;
    u32 type;
};
// Indexed by the wire type, every value above 7 taken as 8.
constexpr type_row nfs3_type_table[9] = {
    {0, NFNON},          {S_IFREG, NFREG}, {S_IFDIR, NFDIR},   {S_IFBLK, NFBLK}, {S_IFCHR, NFCHR},
    {S_IFLNK, NFLNK},    {S_IFSOCK, NFSOCK}, {S_IFIFO, NFFIFO}, {0, NFBAD},
};

// Returns the next free word so that calls can nest: in put(put(p, 1), v) the inner one runs first
// and writes the earlier word. No bound is checked.
u32* put(u32* p, u32 v) {
    *p++ = cpu_to_be32(v);
    return p;
}

// High half first: 0x100000002 goes out as the words 1 and 2.
u32* put_hyper(u32* p, u64 v) {
    p = put(p, u32(v >> 32));
    return put(p, u32(v));
}

// Read as two words, so p needs no more than word alignment.
u64 hyper(const u32* p) { return u64(be32_to_cpu(p[0])) << 32 | be32_to_cpu(p[1]); }

// A size above the limit is cut, so that the copy cannot run past fh->data.
u32* encode_fhandle(u32* p, const nfs_handle* fh) {
    u32 len = fh->size > NFS_MAXFHSIZE ? NFS_MAXFHSIZE : fh->size;
    return xdr_encode_array(p, fh->data, len);
}

// The handle, or none when it runs past the reply or is longer than a handle can be.
u32* decode_fhandle(u32* p, const u32* end, nfs_handle* fh) {
    u32 len;
    if (!(p = xdr_decode_word(p, end, &len))) return nullptr;
    // Cleared ahead of the checks, so a refused handle leaves an empty one of size 0. It also
    // zeroes the bytes behind a short handle.
    memset(fh, 0, sizeof *fh);
    if (len > NFS_MAXFHSIZE) {
        nfs_dprintk(NFSDBG_XDR, "NFS: giant filehandle in reply (len %u)\n", len);
        return nullptr;
    }
    // The padded length must fit: a 5-byte handle takes 2 words, and the return value skips both.
    if (!xdr_room(p, end, XDR_QUADLEN(len))) return nullptr;
    fh->size = u16(len);
    memcpy(fh->data, p, len);
    return p + XDR_QUADLEN(len);
}

u32* encode_name(u32* p, const u8* name, u32 len) { return xdr_encode_array(p, name, len); }

// Fills fattr from 21 words that the caller has found inside the reply.
u32* take_fattr(u32* p, nfs_attributes* fattr) {
    u32 type = be32_to_cpu(p[0]);
    const type_row& row = nfs3_type_table[type > 7 ? 8 : type];
    fattr->type = row.type;
    // Type bits in the server's mode word are dropped and set from the type word, so mode and type
    // cannot disagree.
    fattr->mode = (be32_to_cpu(p[1]) & ~u32(S_IFMT)) | row.mode_bits;
    fattr->nlink = be32_to_cpu(p[2]);
    fattr->uid = be32_to_cpu(p[3]);
    fattr->gid = be32_to_cpu(p[4]);
    fattr->size = hyper(p + 5);
    fattr->space.nfs3.used = hyper(p + 7);
    // Packs the device number with the minor in the low 8 bits: major 8 and minor 1 give 2049.
    // nfs3_xdr_enc_mknodargs splits it the same way.
    fattr->rdev = be32_to_cpu(p[9]) * 256 + (be32_to_cpu(p[10]) & 0xFF);
    fattr->fsid = hyper(p + 11);
    fattr->fileid = hyper(p + 13);
    // The times stay in wire form, with seconds in the high half of the u64 and nanoseconds in the
    // low half.
    fattr->atime = hyper(p + 15);
    fattr->mtime = hyper(p + 17);
    fattr->ctime = hyper(p + 19);
    // Added with an or, since decode_pre_op_attr may have set NFS_ATTR_WCC in the same block just
    // before.
    fattr->valid |= NFS_ATTR_FATTR | NFS_ATTR_FATTR_V3;
    return p + NFS3_FATTR_WORDS;
}

u32* decode_fattr(u32* p, const u32* end, nfs_attributes* fattr) {
    // One check covers all 21 words, so take_fattr can index without further tests.
    if (!xdr_room(p, end, NFS3_FATTR_WORDS)) return nullptr;
    return take_fattr(p, fattr);
}

// A zero marker is a legal answer and leaves fattr untouched, valid included, which is why the
// operations clear valid before the call. Null means the reply was cut short, not that the
// attributes are absent.
u32* decode_post_op_attr(u32* p, const u32* end, nfs_attributes* fattr) {
    u32 follows;
    if (!(p = xdr_decode_word(p, end, &follows))) return nullptr;
    return follows ? decode_fattr(p, end, fattr) : p;
}

// Size, mtime and ctime from before the operation go into fields of their own. NFS_ATTR_WCC marks
// them apart from the later attributes, because either half can be missing.
u32* decode_pre_op_attr(u32* p, const u32* end, nfs_attributes* fattr) {
    u32 follows;
    if (!(p = xdr_decode_word(p, end, &follows))) return nullptr;
    if (!follows) return p;
    if (!xdr_room(p, end, NFS3_WCC_ATTR_WORDS)) return nullptr;
    fattr->pre_size = hyper(p);
    fattr->pre_mtime = hyper(p + 2);
    fattr->pre_ctime = hyper(p + 4);
    fattr->valid |= NFS_ATTR_WCC;
    return p + NFS3_WCC_ATTR_WORDS;
}

u32* decode_wcc_data(u32* p, const u32* end, nfs_attributes* fattr) {
    if (!(p = decode_pre_op_attr(p, end, fattr))) return nullptr;
    return decode_post_op_attr(p, end, fattr);
}

// {1, value} for a field to set, {0} for one to leave.
u32* encode_sattr(u32* p, const inode_attr_change* c) {
    // With CHG_SIZE alone and ac_size 4096 the words are 0, 0, 0, 1, 0, 4096, 0, 0.
    u32 v = c->ac_valid;
    p = (v & CHG_MODE) ? put(put(p, 1), u32(c->ac_mode)) : put(p, 0);
    p = (v & CHG_UID) ? put(put(p, 1), u32(c->ac_uid)) : put(p, 0);
    p = (v & CHG_GID) ? put(put(p, 1), u32(c->ac_gid)) : put(p, 0);
    p = (v & CHG_SIZE) ? put_hyper(put(p, 1), u64(c->ac_size)) : put(p, 0);
    // A time has three forms: 0 leaves it, 1 takes the server's clock, and 2 is followed by
    // seconds and nanoseconds, the latter sent as 0. The _SET bit is tested first and so wins when
    // both bits are on.
    if (v & CHG_ATIME_SET) p = put(put(put(p, 2), u32(c->ac_atime)), 0);
    else p = put(p, (v & CHG_ATIME) ? 1 : 0);
    if (v & CHG_MTIME_SET) p = put(put(put(p, 2), u32(c->ac_mtime)), 0);
    else p = put(p, (v & CHG_MTIME) ? 1 : 0);
    return p;
}

// The status word: 0, or the negated error of a non-zero one; -EIO when it did not arrive.
int decode_status(u32*& p, const u32* end) {
    u32 status;
    // p is the caller's own pointer and becomes null here. Callers test it to tell a truncated
    // reply from an error the server sent, which they may have to read past.
    if (!(p = xdr_decode_word(p, end, &status))) return -EIO;
    if (status) return -nfs_stat_to_errno(int(status));
    return 0;
}

// Counted in words: the encoders add it to their header lengths before multiplying by 4.
u32 reply_slack(rpc_request_slot* req) { return req->task->client->auth->reply_slack; }

// Measured from the start of the head, so it includes the RPC header in front of the words a
// decoder was given.
u32 head_offset(rpc_request_slot* req, const u32* p) {
    return u32(reinterpret_cast<const u8*>(p) - static_cast<const u8*>(req->recv_buf.head.base));
}

// The header ends at hdrlen: a longer head holds page data and is shifted into the pages.
int fit_header(rpc_request_slot* req, u32 hdrlen, const char* what) {
    xdr_buf* rcv = &req->recv_buf;
    if (hdrlen > rcv->head.length) {
        printk("<4>NFS: %s reply header overflowed:length %d > %u\n", what, int(hdrlen),
               unsigned(rcv->head.length));
        return -EIO;
    }
    if (hdrlen < rcv->head.length) {
        nfs_dprintk(NFSDBG_XDR, "NFS: %s header is short. iovec will be shifted.\n", what);
        // With no slack the head of a READ is 120 bytes. A reply without attributes has a header
        // of 9 words, 36 bytes, so 84 bytes of file data landed in the head and are moved to the
        // front of the pages.
        xdr_shift_buf(rcv, rcv->head.length - hdrlen);
    }
    return 0;
}

// A negative received, or one smaller than the header, gives 0 and not a wrapped u32.
u32 received_after(rpc_request_slot* req, u32 hdrlen) {
    u32 got = req->received > 0 ? u32(req->received) : 0;
    return got > hdrlen ? got - hdrlen : 0;
}

// ---- encoders ----

int nfs3_xdr_enc_void(rpc_request_slot* req, u32* p, void*) { return rpc_end_arguments(req, p); }
int nfs3_xdr_dec_void(rpc_request_slot*, u32*, void*) { return 0; }

// Serves the procedures whose argument is a bare handle: GETATTR, FSSTAT, FSINFO and PATHCONF.
int nfs3_xdr_enc_fhandle(rpc_request_slot* req, u32* p, void* obj) {
    return rpc_end_arguments(req, encode_fhandle(p, static_cast<nfs_handle*>(obj)));
}

int nfs3_xdr_enc_sattrargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs3_sattrargs*>(obj);
    p = encode_fhandle(p, args->handle);
    p = encode_sattr(p, args->change);
    p = put(p, args->guard);
    // A guard of 0 ends the arguments; otherwise eight bytes of guardtime follow, high half first.
    if (args->guard) {
        p = put(p, u32(args->guardtime >> 32));
        p = put(p, u32(args->guardtime));
    }
    return rpc_end_arguments(req, p);
}

// Shared by LOOKUP, REMOVE and RMDIR.
int nfs3_xdr_enc_diropargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_diropargs*>(obj);
    p = encode_fhandle(p, args->handle);
    return rpc_end_arguments(req, encode_name(p, args->name, args->len));
}

int nfs3_xdr_enc_accessargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs3_accessargs*>(obj);
    p = encode_fhandle(p, args->handle);
    return rpc_end_arguments(req, put(p, args->access));
}

int nfs3_xdr_enc_readlinkargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_readlinkargs*>(obj);
    rpc_end_arguments(req, encode_fhandle(p, args->handle));
    // The header goes to the head and the rest to the page, which is offered 4 bytes less than
    // count. With count 4096 at most 4092 bytes land there, which leaves index 4092 free for the
    // nul the decoder may have to write.
    xdr_inline_pages(&req->recv_buf, (readlink_reply_words + reply_slack(req)) * 4, args->pages, 0,
                     args->count - 4);
    return 0;
}

int nfs3_xdr_enc_readargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_read_args*>(obj);
    p = encode_fhandle(p, args->handle);
    p = put_hyper(p, args->offset);
    p = put(p, args->count);
    rpc_end_arguments(req, p);
    // page_base places the data at the offset in the page that nfs3_proc_read also used for the
    // file offset.
    xdr_inline_pages(&req->recv_buf, (read_reply_words + reply_slack(req)) * 4, args->pages,
                     args->page_base, args->count);
    return 0;
}

int nfs3_xdr_enc_writeargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_write_args*>(obj);
    p = encode_fhandle(p, args->handle);
    p = put_hyper(p, args->offset);
    p = put(p, args->count);
    p = put(p, args->stable);
    // count goes out a second time, now as the length word of the opaque data that the pages
    // supply. The two must agree.
    p = put(p, args->count);
    rpc_end_arguments(req, p);
    xdr_encode_pages(&req->send_buf, args->pages, args->page_base, args->count);
    return 0;
}

int nfs3_xdr_enc_createargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs3_createargs*>(obj);
    p = encode_fhandle(p, args->handle);
    p = encode_name(p, args->name, args->len);
    p = put(p, args->createmode);
    // An exclusive create carries the verifier in place of the attributes, which is why
    // nfs3_proc_create sends a SETATTR afterwards. The bytes are copied as they are, since the
    // server treats them as opaque; GUARDED and UNCHECKED both send attributes.
    if (args->createmode == NFS3_CREATE_EXCLUSIVE) {
        memcpy(p, args->verifier, 8);
        p += 2;
    } else {
        p = encode_sattr(p, args->change);
    }
    return rpc_end_arguments(req, p);
}

int nfs3_xdr_enc_mkdirargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs3_mkdirargs*>(obj);
    p = encode_fhandle(p, args->handle);
    p = encode_name(p, args->name, args->len);
    return rpc_end_arguments(req, encode_sattr(p, args->change));
}

int nfs3_xdr_enc_symlinkargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs3_symlinkargs*>(obj);
    p = encode_fhandle(p, args->from_handle);
    p = encode_name(p, args->from_name, args->from_len);
    // The attributes stand between the name and the target on the wire.
    p = encode_sattr(p, args->change);
    return rpc_end_arguments(req, encode_name(p, args->to_path, args->to_len));
}

int nfs3_xdr_enc_mknodargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs3_mknodargs*>(obj);
    p = encode_fhandle(p, args->handle);
    p = encode_name(p, args->name, args->len);
    p = put(p, args->type);
    p = encode_sattr(p, args->change);
    // FIFOs and sockets have no device number, and on the wire nothing follows their attributes.
    // An rdev of 0x0801 goes out as the words 8 and 1.
    if (args->type == NF3CHR || args->type == NF3BLK) {
        p = put(p, u32(args->rdev) >> 8);
        p = put(p, u32(args->rdev) & 0xFF);
    }
    return rpc_end_arguments(req, p);
}

int nfs3_xdr_enc_renameargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_renameargs*>(obj);
    p = encode_fhandle(p, args->from_handle);
    p = encode_name(p, args->from_name, args->from_len);
    p = encode_fhandle(p, args->to_handle);
    return rpc_end_arguments(req, encode_name(p, args->to_name, args->to_len));
}

int nfs3_xdr_enc_linkargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_linkargs*>(obj);
    // from_handle is the existing file, to_handle the directory that receives the new name.
    p = encode_fhandle(p, args->from_handle);
    p = encode_fhandle(p, args->to_handle);
    return rpc_end_arguments(req, encode_name(p, args->to_name, args->to_len));
}

int nfs3_xdr_enc_readdirargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs3_readdirargs*>(obj);
    p = encode_fhandle(p, args->handle);
    p = put_hyper(p, args->cookie);
    // The verifier came from the server as plain bytes and goes back unswapped.
    memcpy(p, args->verifier, 8);
    p += 2;
    // READDIRPLUS takes two limits, one for names and cookies and one for the whole reply: a count
    // of 4096 sends 512 and 4096. Plain READDIR takes the one count.
    if (args->plus) {
        // The names and cookies alone fit in an eighth of the reply.
        p = put(p, args->count >> 3);
        p = put(p, args->count);
    } else {
        p = put(p, args->count);
    }
    rpc_end_arguments(req, p);
    xdr_inline_pages(&req->recv_buf, (readdir_reply_words + reply_slack(req)) * 4, args->pages, 0,
                     args->count);
    return 0;
}

int nfs3_xdr_enc_commitargs(rpc_request_slot* req, u32* p, void* obj) {
    auto* args = static_cast<nfs_commit_args*>(obj);
    p = encode_fhandle(p, args->handle);
    p = put_hyper(p, args->offset);
    return rpc_end_arguments(req, put(p, args->count));
}

// ---- decoders ----

int nfs3_xdr_dec_attrstat(rpc_request_slot* req, u32* p, void* obj) {
    const u32* end = rpc_reply_end(req);
    // An error reply to GETATTR has no attributes, so nothing is read after the status.
    if (int status = decode_status(p, end)) return status;
    return decode_fattr(p, end, static_cast<nfs_attributes*>(obj)) ? 0 : -EIO;
}

// Attributes follow the status in an error reply too, so they are decoded before status is
// returned and the caller can refresh its inode. If they are cut short, -EIO takes the place of
// the server's error.
int nfs3_xdr_dec_wccstat(rpc_request_slot* req, u32* p, void* obj) {
    const u32* end = rpc_reply_end(req);
    int status = decode_status(p, end);
    if (!p) return -EIO;
    if (!decode_wcc_data(p, end, static_cast<nfs_attributes*>(obj))) return -EIO;
    return status;
}

int nfs3_xdr_dec_lookupres(rpc_request_slot* req, u32* p, void* obj) {
    auto* res = static_cast<nfs3_diropres*>(obj);
    const u32* end = rpc_reply_end(req);
    int status = decode_status(p, end);
    if (!p) return -EIO;
    // The handle and the file's attributes are present on success alone, while the directory's
    // attributes close both kinds of reply.
    if (!status) {
        if (!(p = decode_fhandle(p, end, res->handle))) return -EIO;
        if (!(p = decode_post_op_attr(p, end, res->attributes))) return -EIO;
    }
    if (!decode_post_op_attr(p, end, res->dir_attr)) return -EIO;
    return status;
}

int nfs3_xdr_dec_accessres(rpc_request_slot* req, u32* p, void* obj) {
    auto* res = static_cast<nfs3_accessres*>(obj);
    const u32* end = rpc_reply_end(req);
    int status = decode_status(p, end);
    if (!p) return -EIO;
    if (!(p = decode_post_op_attr(p, end, res->attributes))) return -EIO;
    // The access word exists in a successful reply only, but the attributes before it come with
    // either.
    if (status) return status;
    return xdr_decode_word(p, end, &res->access) ? 0 : -EIO;
}

int nfs3_xdr_dec_readlinkres(rpc_request_slot* req, u32* p, void* obj) {
    xdr_buf* rcv = &req->recv_buf;
    const u32* end = rpc_reply_end(req);
    int status = decode_status(p, end);
    if (!p) return -EIO;
    if (!(p = decode_post_op_attr(p, end, static_cast<nfs_attributes*>(obj)))) return -EIO;
    if (status) return status;
    u32 hdrlen = head_offset(req, p);
    // When attributes were left out, the start of the target lies in the head. The shift brings
    // its length word to the front of the page, where the code below reads it.
    if (hdrlen < rcv->head.length) {
        nfs_dprintk(NFSDBG_XDR, "NFS: READLINK header is short. iovec will be shifted.\n");
        xdr_shift_buf(rcv, rcv->head.length - hdrlen);
    } else if (hdrlen > rcv->head.length) {
        return -EIO;
    }
    u32 recvd = received_after(req, hdrlen);
    // The length word itself must have arrived; this also keeps recvd - 4 from wrapping.
    if (recvd < 4 || !rcv->page_len) return -EIO;
    u8* text = static_cast<u8*>(page_address(rcv->pages[0]));
    u32 len = be32_to_cpu(*reinterpret_cast<u32*>(text));
    // A target too long for the page is cut, not refused: with page_len 4092 the limit is 4088.
    // The shortened length is written back below, so that a reader of the page finds the same
    // number.
    if (len > rcv->page_len - 4) len = rcv->page_len - 4;
    // The target must have arrived: the page's old bytes are not a path.
    if (len > recvd - 4) return -EIO;
    *reinterpret_cast<u32*>(text) = cpu_to_be32(len);
    // len is at most page_len - 4, so the nul falls at index page_len at the furthest, inside the
    // bytes the encoder held back.
    text[4 + len] = 0;
    return 0;
}

int nfs3_xdr_dec_readres(rpc_request_slot* req, u32* p, void* obj) {
    auto* res = static_cast<nfs_read_result*>(obj);
    const u32* end = rpc_reply_end(req);
    int status = decode_status(p, end);
    if (!p) return -EIO;
    if (!(p = decode_post_op_attr(p, end, res->attributes))) return -EIO;
    if (status) return status;
    if (!xdr_room(p, end, 3)) return -EIO;
    u32 count = be32_to_cpu(p[0]);
    res->eof = be32_to_cpu(p[1]);
    u32 ocount = be32_to_cpu(p[2]);
    p += 3;
    // The protocol sends the length twice, as a result and as the size of the opaque data. When
    // they differ neither can be relied on.
    if (ocount != count) {
        printk("<4>NFS: READ count doesn't match RPC opaque count.\n");
        return -EIO;
    }
    // More than was asked for would run past the caller's pages.
    if (count > res->count) {
        printk("<4>NFS: server cheating in read reply: count %u > asked %u\n", count, res->count);
        count = res->count;
        res->eof = 0;
    }
    u32 hdrlen = head_offset(req, p);
    // Puts data that landed in the head back at the start of the pages; without it the caller's
    // page would miss its first bytes.
    if (int error = fit_header(req, hdrlen, "READ")) return error;
    u32 recvd = received_after(req, hdrlen);
    // If 4096 bytes are announced and 1000 arrived, count becomes 1000 and eof is cleared, so the
    // short read does not pass for the end of the file.
    if (int(count) > int(recvd)) {
        printk("<4>NFS: server cheating in read reply: count %d > recvd %d\n", int(count), int(recvd));
        count = recvd;
        res->eof = 0;
    }
    // Both res->count and the return value tell how much of the page is good; a count equal to the
    // request needs no change.
    if (count < res->count) res->count = count;
    return int(count);
}

int nfs3_xdr_dec_writeres(rpc_request_slot* req, u32* p, void* obj) {
    auto* res = static_cast<nfs_write_result*>(obj);
    const u32* end = rpc_reply_end(req);
    int status = decode_status(p, end);
    if (!p) return -EIO;
    if (!(p = decode_wcc_data(p, end, res->attributes))) return -EIO;
    if (status) return status;
    if (!xdr_room(p, end, 4)) return -EIO;
    // Stored as the server sent it; nfs3_proc_write holds it to the number of bytes sent.
    res->count = be32_to_cpu(p[0]);
    res->verifier->committed = be32_to_cpu(p[1]);
    memcpy(res->verifier->verifier, p + 2, 8);
    return int(res->count);
}

// Shared by CREATE, MKDIR, SYMLINK and MKNOD. The handle is optional even on success, so each of
// their callers can receive an empty one.
int nfs3_xdr_dec_createres(rpc_request_slot* req, u32* p, void* obj) {
    auto* res = static_cast<nfs3_diropres*>(obj);
    const u32* end = rpc_reply_end(req);
    int status = decode_status(p, end);
    if (!p) return -EIO;
    if (!status) {
        u32 follows;
        if (!(p = xdr_decode_word(p, end, &follows))) return -EIO;
        if (follows) {
            if (!(p = decode_fhandle(p, end, res->handle))) return -EIO;
            if (!(p = decode_post_op_attr(p, end, res->attributes))) return -EIO;
        } else {
            // Size 0 is the sign nfs3_proc_create looks for. The attributes are still decoded
            // although they are dropped, because the directory data begins where they end.
            memset(res->handle, 0, sizeof *res->handle);
            if (!(p = decode_post_op_attr(p, end, res->attributes))) return -EIO;
            // Attributes without a handle are of no use to the caller.
            res->attributes->valid = 0;
        }
    }
    if (!decode_wcc_data(p, end, res->dir_attr)) return -EIO;
    return status;
}

int nfs3_xdr_dec_renameres(rpc_request_slot* req, u32* p, void* obj) {
    auto* res = static_cast<nfs3_renameres*>(obj);
    const u32* end = rpc_reply_end(req);
    int status = decode_status(p, end);
    if (!p) return -EIO;
    // Source directory first, then target; both blocks are present whatever the status.
    if (!(p = decode_wcc_data(p, end, res->from_attr))) return -EIO;
    if (!decode_wcc_data(p, end, res->to_attr)) return -EIO;
    return status;
}

int nfs3_xdr_dec_linkres(rpc_request_slot* req, u32* p, void* obj) {
    auto* res = static_cast<nfs3_linkres*>(obj);
    const u32* end = rpc_reply_end(req);
    int status = decode_status(p, end);
    if (!p) return -EIO;
    // The file's attributes come as a plain post-operation block, the directory's with the values
    // from before the operation in front.
    if (!(p = decode_post_op_attr(p, end, res->attributes))) return -EIO;
    if (!decode_wcc_data(p, end, res->dir_attr)) return -EIO;
    return status;
}

// The entry list in the page: cut after the last entry that lies wholly inside what arrived.
int nfs3_xdr_dec_readdirres(rpc_request_slot* req, u32* p, void* obj) {
    // Returns the number of whole entries and leaves a list that nfs3_decode_dirent can walk
    // unchecked, closed by a zero marker and an eof word.
    auto* res = static_cast<nfs3_readdirres*>(obj);
    xdr_buf* rcv = &req->recv_buf;
    const u32* rend = rpc_reply_end(req);
    int status = decode_status(p, rend);
    if (!p) return -EIO;
    if (!(p = decode_post_op_attr(p, rend, res->dir_attr))) return -EIO;
    if (status) return status;
    if (!xdr_room(p, rend, 2)) return -EIO;
    // Stored before the entries are examined; for nfs3_proc_readdir this is the verifier in the
    // inode itself.
    if (res->verifier) memcpy(res->verifier, p, 8);
    p += 2;
    u32 hdrlen = head_offset(req, p);
    if (int error = fit_header(req, hdrlen, "READDIR")) return error;
    if (!rcv->page_len) return -EIO;
    u32 have = received_after(req, hdrlen);
    // The list is held to what arrived, to the space offered, and to the rest of the first page,
    // since pages[0] is the one page read below.
    if (have > rcv->page_len) have = rcv->page_len;
    if (have > PAGE_SIZE - rcv->page_base) have = PAGE_SIZE - rcv->page_base;
    u8* page_start = static_cast<u8*>(page_address(rcv->pages[0]));
    u32* start = reinterpret_cast<u32*>(page_start + rcv->page_base);
    // Bytes beyond the last whole word are dropped: 1003 bytes give 250 words.
    u32* end = start + have / 4;
    u32* entry = start;
    int nr = 0;
    // An entry is a marker, two words of file number, the name length, the padded name and two
    // words of cookie. A 5-byte name thus takes 4 + 2 + 2 = 8 words, before any attributes and
    // handle of READDIRPLUS.
    while (xdr_room(entry, end, 1) && *entry) {
        if (!xdr_room(entry, end, 4)) goto short_list;
        {
            u32 len = be32_to_cpu(entry[3]);
            // Tested before the length enters pointer arithmetic, where a huge value would carry q
            // far outside the page. An oversized name fails the whole reply, even after good
            // entries, whereas an entry that was cut short merely ends the list.
            if (len > NFS_MAXNAMLEN) {
                printk("<4>NFS: giant filename in readdir (len %x)!\n", len);
                return -EIO;
            }
            // The name and the cookie; what follows them is checked word by word.
            u32* q = entry + 4 + XDR_QUADLEN(len) + 2;
            if (res->plus) {
                if (!xdr_room(q, end, 1)) goto short_list;
                // A marker is compared with zero only, which needs no byte swap.
                if (*q++) {
                    if (!xdr_room(q, end, NFS3_FATTR_WORDS)) goto short_list;
                    q += NFS3_FATTR_WORDS;
                }
                if (!xdr_room(q, end, 1)) goto short_list;
                if (*q++) {
                    if (!xdr_room(q, end, 1)) goto short_list;
                    u32 fhlen = be32_to_cpu(*q++);
                    if (fhlen > NFS_MAXFHSIZE) {
                        printk("<4>NFS: giant filehandle in readdir (len %x)!\n", fhlen);
                        return -EIO;
                    }
                    q += XDR_QUADLEN(fhlen);
                }
            }
            // Behind an entry there must be room for the next marker and the word after it. Those
            // are the words overwritten at short_list, and nfs3_decode_dirent reads them to set
            // eof. entry moves on after this test, so it never points past an incomplete entry.
            if (!xdr_room(q, end, 2)) goto short_list;
            entry = q;
            nr++;
        }
    }
    // The list ended by itself. An empty list without eof falls through, as it would otherwise
    // tell the reader to go on without giving a new cookie.
    if (xdr_room(entry, end, 2) && (nr || entry[1])) return nr;
short_list:
    // The two closing words must fit in the page.
    if (u32(reinterpret_cast<u8*>(entry + 2) - page_start) > PAGE_SIZE) return -EIO;
    entry[0] = 0;
    entry[1] = 0;
    // After some entries the closing words 0, 0 mean the page is used up, and nfs3_decode_dirent
    // answers -EAGAIN. With no entry at all, eof is set to 1, so it answers with the BADCOOKIE
    // code and a reader does not ask for the same empty page for ever.
    if (!nr) {
        printk("<5>NFS: readdir reply truncated!\n");
        entry[1] = cpu_to_be32(1);
    }
    return nr;
}

int nfs3_xdr_dec_fsstatres(rpc_request_slot* req, u32* p, void* obj) {
    auto* info = static_cast<nfs_fs_limits*>(obj);
    const u32* end = rpc_reply_end(req);
    // Decoded just to move p past the attributes; the values are thrown away.
    nfs_attributes scratch{};
    int status = decode_status(p, end);
    if (!p) return -EIO;
    if (!(p = decode_post_op_attr(p, end, &scratch))) return -EIO;
    if (status) return status;
    // Six 64-bit figures, twelve words. Anything the server sends after them is left unread.
    if (!xdr_room(p, end, 12)) return -EIO;
    info->tbytes = hyper(p);
    info->fbytes = hyper(p + 2);
    info->abytes = hyper(p + 4);
    info->tfiles = hyper(p + 6);
    info->ffiles = hyper(p + 8);
    info->afiles = hyper(p + 10);
    return 0;
}

// Writes other fields than nfs3_xdr_dec_fsstatres does, so both replies can fill one record, as in
// nfs3_proc_statfs.
int nfs3_xdr_dec_fsinfores(rpc_request_slot* req, u32* p, void* obj) {
    auto* info = static_cast<nfs_fs_limits*>(obj);
    const u32* end = rpc_reply_end(req);
    nfs_attributes scratch{};
    int status = decode_status(p, end);
    if (!p) return -EIO;
    if (!(p = decode_post_op_attr(p, end, &scratch))) return -EIO;
    if (status) return status;
    // Seven single words and the 64-bit maxfilesize at words 7 and 8 make nine; what follows is
    // not used.
    if (!xdr_room(p, end, 9)) return -EIO;
    info->rtmax = be32_to_cpu(p[0]);
    info->rtpref = be32_to_cpu(p[1]);
    info->rtmult = be32_to_cpu(p[2]);
    info->wtmax = be32_to_cpu(p[3]);
    info->wtpref = be32_to_cpu(p[4]);
    info->wtmult = be32_to_cpu(p[5]);
    info->dtpref = be32_to_cpu(p[6]);
    info->maxfilesize = hyper(p + 7);
    return 0;
}

int nfs3_xdr_dec_pathconfres(rpc_request_slot* req, u32* p, void* obj) {
    auto* info = static_cast<nfs_fs_limits*>(obj);
    const u32* end = rpc_reply_end(req);
    nfs_attributes scratch{};
    int status = decode_status(p, end);
    if (!p) return -EIO;
    if (!(p = decode_post_op_attr(p, end, &scratch))) return -EIO;
    if (status) return status;
    // Takes the first two words of the result and ignores the rest.
    if (!xdr_room(p, end, 2)) return -EIO;
    info->linkmax = be32_to_cpu(p[0]);
    info->namelen = be32_to_cpu(p[1]);
    return 0;
}

int nfs3_xdr_dec_commitres(rpc_request_slot* req, u32* p, void* obj) {
    auto* res = static_cast<nfs_commit_result*>(obj);
    const u32* end = rpc_reply_end(req);
    int status = decode_status(p, end);
    if (!p) return -EIO;
    if (!(p = decode_wcc_data(p, end, res->attributes))) return -EIO;
    if (status) return status;
    if (!xdr_room(p, end, 2)) return -EIO;
    // Fills in the verifier bytes alone and leaves committed as it was.
    memcpy(res->verifier->verifier, p, 8);
    return 0;
}

}  // namespace

extern "C" {

// Entries of a READDIR page that the reply decoder has checked and terminated. The entry is
// left as it was when its handle is too long: the words are found first and stored after, so
// no copy of the whole entry (its attributes and handle) is kept for each one decoded.
u32* nfs3_decode_dirent(u32* p, nfs_dir_entry* entry, int plus) {
    // A zero marker closes the list. The next word tells why: 0 means the page is used up and
    // gives -EAGAIN, anything else means the directory has ended and sets eof.
    if (!*p) {
        if (!p[1]) return ERR_PTR<u32>(-EAGAIN);
        entry->eof = 1;
        return ERR_PTR<u32>(-int(NFS_ERR_BADCOOKIE));
    }
    // Not checked here: nfs3_xdr_dec_readdirres has refused longer names and found the words
    // inside the page. That holds only if plus is the same as in the call that filled it.
    u32 len = be32_to_cpu(p[3]);
    u32* name = p + 4;
    u32* cookie = name + XDR_QUADLEN(len);
    u32* next = cookie + 2;
    u32* attrs = nullptr;
    u32* handle = nullptr;
    u32 handle_len = 0;
    if (plus) {
        // Finds the optional parts by stepping over them; attrs and handle stay null when their
        // markers are 0.
        if (*next++) {
            attrs = next;
            next += NFS3_FATTR_WORDS;
        }
        if (*next++) {
            handle_len = be32_to_cpu(*next++);
            if (handle_len > NFS_MAXFHSIZE) {
                nfs_dprintk(NFSDBG_XDR, "NFS: FH truncated\n");
                return ERR_PTR<u32>(-EAGAIN);
            }
            handle = next;
            next += XDR_QUADLEN(handle_len);
        }
    }
    entry->ino = hyper(p + 1);
    entry->len = len;
    // Points into the page and has no closing nul, so it must be used with len and while the page
    // stays mapped.
    entry->name = reinterpret_cast<const char*>(name);
    // Saved before the overwrite: prev_cookie is the cookie that led to this entry. For the first
    // entry of a page, entry->cookie must already hold the cookie the page was asked for.
    entry->prev_cookie = entry->cookie;
    entry->cookie = hyper(cookie);
    if (plus) {
        // The attributes of an earlier entry must not pass for this one's, nor attributes
        // that came without a handle.
        entry->attributes.valid = 0;
        if (handle) {
            // take_fattr adds its bits to valid, which was cleared just above, so old bits cannot
            // survive.
            if (attrs) take_fattr(attrs, &entry->attributes);
            memset(&entry->handle, 0, sizeof entry->handle);
            entry->handle.size = u16(handle_len);
            memcpy(entry->handle.data, handle, handle_len);
        }
    }
    // Looks ahead to the next marker and the word after it, so the last entry of the directory is
    // known as such without another call.
    entry->eof = !next[0] && next[1];
    return next;
}

// Pastes the encoder and decoder names from their short forms, which lets several rows share a
// coder.
#define PROC3(name, enc, dec, size, timer) {"nfs3_" #name, nfs3_xdr_enc_##enc, nfs3_xdr_dec_##dec, size, 0, timer}

// The position in the table is the procedure number, with null at 0, so the rows must keep the
// order of the NFS3PROC constants in nfs3proc.cpp; readdirplus, for one, is row 17. A row's size
// is in bytes: getattr's 88 is a reply of one status word and 21 attribute words, 22 times 4.
rpc_procedure nfs3_procedures[22] = {
    PROC3(null, void, void, 0, 0),
    PROC3(getattr, fhandle, attrstat, 88, 1),
    PROC3(setattr, sattrargs, wccstat, 140, 0),
    PROC3(lookup, diropargs, lookupres, 324, 2),
    PROC3(access, accessargs, accessres, 96, 1),
    PROC3(readlink, readlinkargs, readlinkres, 92, 3),
    PROC3(read, readargs, readres, 104, 3),
    PROC3(write, writeargs, writeres, 136, 4),
    PROC3(create, createargs, createres, 384, 0),
    PROC3(mkdir, mkdirargs, createres, 384, 0),
    PROC3(symlink, symlinkargs, createres, 4484, 0),
    PROC3(mknod, mknodargs, createres, 392, 0),
    PROC3(remove, diropargs, wccstat, 324, 0),
    PROC3(rmdir, diropargs, wccstat, 324, 0),
    PROC3(rename, renameargs, renameres, 648, 0),
    PROC3(link, linkargs, linkres, 392, 0),
    PROC3(readdir, readdirargs, readdirres, 100, 3),
    PROC3(readdirplus, readdirargs, readdirres, 100, 3),
    PROC3(fsstat, fhandle, fsstatres, 144, 0),
    PROC3(fsinfo, fhandle, fsinfores, 140, 0),
    PROC3(pathconf, fhandle, pathconfres, 116, 0),
    PROC3(commit, commitargs, commitres, 128, 5),
};

// The number of rows is computed from the array, so it follows a change of the array's bound.
rpc_version nfs_version3 = {3, sizeof nfs3_procedures / sizeof nfs3_procedures[0], nfs3_procedures};

}
