// Byte-range walkers over a buffer's pieces: copying out, summing, and both at once.
#include "skbuff_internal.h"
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/checksum.h>

using namespace skbuff_internal;

namespace {

// Subtracting instead of adding offset and length keeps the test free of overflow. In a 100-byte
// buffer, offset 60 with length 40 passes (60 <= 60), and length 41 fails.
bool in_range(const sk_buff* skb, int offset, int length) {
    return offset >= 0 && length >= 0 && offset <= int(skb->length) - length;
}

}  // namespace

extern "C" {

// A negative offset reaches back into the head room, as far as skb_front_room allows. Offset -14
// with length 20 copies 14 bytes from before data, then 6 from offset 0 on.
int skb_copy_bits(const sk_buff* skb, int offset, void* to, int length) {
    if (length < 0 || offset > int(skb->length) - length) return -EFAULT;
    if (offset < -skb_front_room(skb)) return -EFAULT;
    u8* out = static_cast<u8*>(to);
    if (offset < 0) {
        // Head room bytes, for callers that copy a header that was pulled off.
        int before = -offset < length ? -offset : length;
        memcpy(out, skb->data + offset, size_t(before));
        out += before;
        length -= before;
        offset = 0;
        if (!length) return 0;
    }
    bool whole = walk_pieces(skb, offset, length, 0, [out](const u8* bytes, int count, int at) {
        memcpy(out + at, bytes, size_t(count));
    });
    // A walk that ends early leaves the bytes already copied in the target, so a caller must not
    // use it after -EFAULT.
    return whole ? 0 : -EFAULT;
}

// Unlike skb_copy_bits, a bad range is a caller's bug here and stops the kernel.
u32 skb_checksum(const sk_buff* skb, int offset, int length, u32 sum) {
    if (!in_range(skb, offset, length)) BUG();
    bool whole = walk_pieces(skb, offset, length, 0, [&sum](const u8* bytes, int count, int at) {
        // Each piece is summed from zero and then merged by its position: a piece that starts at
        // an odd position has its bytes in the opposite halves of the 16-bit words.
        sum = csum_block_add(sum, csum_partial(bytes, count, 0), at);
    });
    if (!whole) BUG();
    return sum;
}

u32 skb_copy_and_csum_bits(const sk_buff* skb, int offset, u8* to, int length, u32 sum) {
    if (!in_range(skb, offset, length)) BUG();
    bool whole = walk_pieces(skb, offset, length, 0, [&sum, to](const u8* bytes, int count, int at) {
        u32 piece = csum_partial_copy_generic(bytes, to + at, count, 0, nullptr, nullptr);
        sum = csum_block_add(sum, piece, at);
    });
    if (!whole) BUG();
    return sum;
}

// Bytes before start are copied plainly and the rest are copied and summed. Under CHECKSUM_HW,
// csum holds the checksum field's offset from the transport header: with the header at 34 and csum
// 16, the result goes to bytes 50 and 51.
void skb_copy_and_csum_dev(const sk_buff* skb, u8* to) {
    long start = skb->csum_state == CHECKSUM_HW ? skb->transport_hdr - skb->data
                                                : long(skb_linear_len(skb));
    // The plain copy reads straight from data, so it must not run past the linear part.
    if (start < 0 || start > long(skb_linear_len(skb))) BUG();
    // The deferred field must lie inside what is copied.
    if (skb->csum_state == CHECKSUM_HW && start + long(skb->csum) + 2 > long(skb->length)) BUG();
    memcpy(to, skb->data, size_t(start));
    u32 sum = 0;
    if (unsigned(start) != skb->length)
        sum = skb_copy_and_csum_bits(skb, int(start), to + start, int(skb->length - start), 0);
    if (skb->csum_state == CHECKSUM_HW) {
        u16 folded = checksum_fold(sum);
        u8* field = to + start + skb->csum;
        field[0] = u8(folded >> 8);
        field[1] = u8(folded);
    }
}

}  // extern "C"

EXPORT_SYMBOL(skb_copy_bits);
EXPORT_SYMBOL(skb_checksum);
EXPORT_SYMBOL(skb_copy_and_csum_bits);
EXPORT_SYMBOL(skb_copy_and_csum_dev);
