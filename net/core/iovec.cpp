// Moving data between user I/O vectors and kernel memory, and taking in a message header's
// vector and address for the socket calls.
#include <tavek/net.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <asm/uaccess.h>
#include <asm/checksum.h>

namespace {

// The entry an offset falls into, with the offset made relative to it.
const iovec* skip_to_offset(const iovec* vector, int* offset) {
    while (*offset >= int(vector->iov_len)) {
        *offset -= int(vector->iov_len);
        ++vector;
    }
    return vector;
}

// Sums a user range while copying it in; -EFAULT in *error on a fault.
u32 copy_in_and_sum(const void* user, u8* to, int length, u32 sum, int* error) {
    if (!user_range_ok(user, unsigned(length))) {
        *error = -EFAULT;
        return sum;
    }
    int fault = 0;
    sum = csum_partial_copy_generic(user, to, length, sum, &fault, nullptr);
    if (fault) *error = fault;
    return sum;
}

// Moves `length` bytes through the vector's entries in order, skipping empty ones; each entry
// is advanced past what went through it. copy(base, n) is true on a fault.
template <typename Copy> int advance_vector(iovec* vector, int length, Copy&& copy) {
    for (; length > 0; ++vector) {
        if (!vector->iov_len) continue;
        unsigned n = vector->iov_len < unsigned(length) ? unsigned(vector->iov_len) : unsigned(length);
        if (copy(vector->iov_base, n)) return -EFAULT;
        length -= int(n);
        vector->iov_len -= n;
        vector->iov_base = static_cast<u8*>(vector->iov_base) + n;
    }
    return 0;
}

}  // namespace

extern "C" {

int copy_msg_vector(msghdr* m, iovec* kernel_vector, void* address, int mode) {
    if (m->msg_namelen) {
        if (mode == VERIFY_WRITE_SEND) {
            int error = move_addr_to_kernel(m->msg_name, m->msg_namelen, address);
            if (error < 0) return error;
        }
        m->msg_name = address;
    } else {
        m->msg_name = nullptr;
    }
    unsigned long size = m->msg_iovlen * sizeof(iovec);
    if (size && user_read_block(kernel_vector, m->msg_iov, size)) return -EFAULT;
    m->msg_iov = kernel_vector;
    int total = 0;
    for (u32 k = 0; k < m->msg_iovlen; ++k) {
        // Lengths count as signed, and so does their running total.
        int len = int(kernel_vector[k].iov_len);
        if (len < 0 || __builtin_add_overflow(total, len, &total)) return -EMSGSIZE;
    }
    return total;
}

int memcpy_toiovec(iovec* vector, const unsigned char* data, int length) {
    return advance_vector(vector, length, [&](void* base, unsigned n) {
        bool fault = user_write_block(base, data, n);
        data += n;
        return fault;
    });
}

int memcpy_tokerneliovec(iovec* vector, const unsigned char* data, int length) {
    return advance_vector(vector, length, [&](void* base, unsigned n) {
        memcpy(base, data, n);
        data += n;
        return false;
    });
}

int memcpy_fromiovec(unsigned char* data, iovec* vector, int length) {
    return advance_vector(vector, length, [&](void* base, unsigned n) {
        bool fault = user_read_block(data, base, n);
        data += n;
        return fault;
    });
}

int memcpy_fromiovecend(unsigned char* data, const iovec* vector, int offset, int length) {
    vector = skip_to_offset(vector, &offset);
    while (length > 0) {
        const u8* base = static_cast<const u8*>(vector->iov_base) + offset;
        int copy = int(vector->iov_len) - offset;
        if (copy > length) copy = length;
        offset = 0;
        if (copy > 0 && user_read_block(data, base, unsigned(copy))) return -EFAULT;
        if (copy > 0) {
            data += copy;
            length -= copy;
        }
        ++vector;
    }
    return 0;
}

// The sum goes in 4-byte groups: a group split between entries is gathered plainly and summed
// whole, so the result is that of one flat range.
int csum_partial_copy_fromiovecend(unsigned char* data, const iovec* vector, int offset,
                                   unsigned length, u32* csump) {
    u32 sum = *csump;
    int error = 0;
    int partial = 0;  // bytes of an unfinished group already copied to data - partial
    vector = skip_to_offset(vector, &offset);
    while (length > 0) {
        const u8* base = static_cast<const u8*>(vector->iov_base) + offset;
        unsigned copy = unsigned(int(vector->iov_len) - offset);
        if (int(copy) < 0) copy = 0;
        offset = 0;
        if (copy > length) copy = length;
        if (partial && copy) {
            unsigned fill = unsigned(4 - partial);
            if (fill > copy) fill = copy;
            if (user_read_block(data, base, fill)) {
                error = -EFAULT;
                break;
            }
            data += fill;
            base += fill;
            copy -= fill;
            length -= fill;
            partial += int(fill);
            if (partial == 4) {
                sum = csum_partial(data - 4, 4, sum);
                partial = 0;
            }
        }
        if (copy) {
            unsigned whole = copy & ~3u;
            if (whole) {
                sum = copy_in_and_sum(base, data, int(whole), sum, &error);
                if (error) break;
            }
            unsigned rest = copy - whole;
            if (rest && user_read_block(data + whole, base + whole, rest)) {
                error = -EFAULT;
                break;
            }
            data += copy;
            length -= copy;
            partial = int(rest);
        }
        ++vector;
    }
    if (!error && partial) sum = csum_partial(data - partial, partial, sum);
    *csump = sum;
    return error;
}

}  // extern "C"
