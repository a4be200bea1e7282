// The text handlers of /proc/sys files: a value read as decimal or string text and written
// back the same way. The whole text is delivered by the first read.
#include <tavek/sysctl.h>
#include <tavek/utsname.h>
#include <tavek/capability.h>
#include <tavek/kernel.h>
#include <tavek/ctype.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/timer.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

namespace {

// Turns kernel variables into text for a reader and a writer's text back into those variables. The
// numeric handlers pick a scale, an operation and whether bounds apply, and pass them to
// int_vector or ulong_vector, whose store and format lambdas vector_text calls for the elements in
// turn. There text_input takes numbers off the user's buffer and text_output fills it. On success
// *length becomes the bytes used and the file position moves on by the same amount, which is what
// makes the next read return nothing.
constexpr size_t number_scratch = 20;

enum vector_op : int { OP_SET = 0, OP_AND = 1, OP_OR = 2, OP_MAX = 3, OP_MIN = 4 };

// A read at a non-zero position gets length 0, which the reader takes as end of file; without
// that, cat would print the value for ever. Writes are let through at any position. Callers rely
// on data, max_length and *length all being non-zero once this returns false.
bool nothing_to_do(sysctl_entry* entry, int write, file* filp, size_t* length) {
    if (entry->data && entry->max_length && *length && (write || !sysctl_file_position(filp)))
        return false;
    *length = 0;
    return true;
}

// The user's text, consumed from the front while numbers are taken off it.
struct text_input {
    const char* at;
    size_t left;

    int skip_blanks() {
        while (left) {
            char c;
            if (user_read_value(c, at)) return -EFAULT;
            if (!isspace(c)) break;
            ++at;
            --left;
        }
        return 0;
    }

    // 1 with a number taken, 0 when the text holds no further number, or -EFAULT.
    int next(unsigned long* value, bool* negative) {
        if (int error = skip_blanks()) return error;
        if (!left) return 0;
        char scratch[number_scratch];
        // Only a window of at most 19 characters is copied, leaving the last byte for the
        // terminator that stops simple_strtoul.
        size_t n = left < number_scratch - 1 ? left : number_scratch - 1;
        if (user_read_block(scratch, at, n)) return -EFAULT;
        scratch[n] = 0;
        char* p = scratch;
        *negative = false;
        if (*p == '-' && left > 1) {
            *negative = true;
            ++p;
        }
        if (*p < '0' || *p > '9') return 0;
        *value = simple_strtoul(p, &p, 0);
        size_t used = size_t(p - scratch);
        // A number must end at a blank, a NUL or the end of the text, so "12ab" is refused whole.
        // Nothing has been consumed at this point, so the caller still counts those characters as
        // left.
        if (used < left && *p && !isspace(*p)) return 0;
        at += used;
        left -= used;
        return 1;
    }
};

// The text of the elements, tab-separated, cut to the room the caller has.
struct text_output {
    char* at;
    size_t left;
    bool any = false;

    int put(const char* piece) {
        size_t n = strlen(piece);
        // A piece too long for the room is cut: "123" with two bytes left arrives as "12".
        if (n > left) n = left;
        if (user_write_block(at, piece, n)) return -EFAULT;
        at += n;
        left -= n;
        any = true;
        return 0;
    }
    int finish() {
        // The newline is dropped when it does not fit or when no element was written.
        if (!any || !left) return 0;
        if (user_write_value('\n', at)) return -EFAULT;
        ++at;
        --left;
        return 0;
    }
};

// What both vectors share: `store(i, parsed, negative)` takes the i-th number written (0, or
// an error that ends the write), `format(i, piece)` writes the i-th element's text.
template <typename T, typename Store, typename Format>
int vector_text(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length, Store store,
                Format format) {
    if (nothing_to_do(entry, write, filp, length)) return 0;
    // max_length is in bytes, so 12 bytes of int make three elements; numbers written past the
    // last one stay unconsumed.
    size_t count = size_t(entry->max_length) / sizeof(T);
    size_t left;
    if (write) {
        text_input in = {static_cast<const char*>(buffer), *length};
        size_t done = 0;
        for (size_t i = 0; i < count; ++i) {
            unsigned long parsed;
            bool negative;
            int got = in.next(&parsed, &negative);
            if (got < 0) return got;
            if (!got) break;
            ++done;
            // An error here leaves the elements already stored with their new values and *length
            // untouched.
            if (int error = store(i, parsed, negative)) return error;
        }
        if (!done) return -EINVAL;
        // Takes the newline that echo adds. Left over, it would make the write look partial, and a
        // retry with just that newline would end in -EINVAL above. With three elements and the
        // text "5 x", the 5 is stored, x stops the loop and *length becomes 2.
        if (int error = in.skip_blanks()) return error;
        left = in.left;
    } else {
        text_output out = {static_cast<char*>(buffer), *length};
        for (size_t i = 0; i < count && out.left; ++i) {
            char piece[number_scratch];
            format(i, piece);
            if (int error = out.put(piece)) return error;
        }
        if (int error = out.finish()) return error;
        left = out.left;
    }
    *length -= left;
    sysctl_file_position(filp) += *length;
    return 0;
}

int int_vector(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length,
               int multiplier, vector_op op, bool bounded) {
    int* values = static_cast<int*>(entry->data);
    // Bounds are arrays parallel to the values, and either may be null to leave that side open.
    auto* minimum = bounded ? static_cast<const int*>(entry->extra1) : nullptr;
    auto* maximum = bounded ? static_cast<const int*>(entry->extra2) : nullptr;
    auto store = [&](size_t i, unsigned long parsed, bool negative) {
        // A unit count whose product does not fit would wrap into another value.
        if (multiplier > 1 && parsed > 0x7fffffffu / unsigned(multiplier)) return -EINVAL;
        int value = int(parsed * unsigned(multiplier));
        if (negative) value = -value;
        // An out-of-range number is passed over: the element keeps its value, yet the number
        // counts as taken and the write goes on.
        if ((minimum && value < minimum[i]) || (maximum && value > maximum[i])) return 0;
        switch (op) {
        case OP_SET: values[i] = value; break;
        case OP_AND: values[i] &= value; break;
        case OP_OR: values[i] |= value; break;
        case OP_MAX: if (value > values[i]) values[i] = value; break;
        case OP_MIN: if (value < values[i]) values[i] = value; break;
        }
        return 0;
    };
    auto format = [&](size_t i, char* piece) {
        // Division undoes the scaling done by store and drops the remainder, so 250 ticks at HZ
        // 100 read as 2 seconds.
        snprintf(piece, number_scratch, i ? "\t%d" : "%d", values[i] / multiplier);
    };
    return vector_text<int>(entry, write, filp, buffer, length, store, format);
}

int ulong_vector(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length,
                 unsigned long multiplier, unsigned long divisor) {
    auto* values = static_cast<unsigned long*>(entry->data);
    auto* minimum = static_cast<const unsigned long*>(entry->extra1);
    auto* maximum = static_cast<const unsigned long*>(entry->extra2);
    // The bounds move on with each number that is not negative, not with each element.
    auto store = [&](size_t i, unsigned long value, bool negative) {
        // A negative number is skipped but still uses up its element.
        if (negative) return 0;
        // Converted before the bounds are compared, so those are in stored units. With multiplier
        // 100 and divisor 1000, 250 ms become 25 ticks and 15 ms become 1.
        value = value * multiplier / divisor;
        bool outside = (minimum && value < *minimum) || (maximum && value > *maximum);
        if (minimum) ++minimum;
        if (maximum) ++maximum;
        if (!outside) values[i] = value;
        return 0;
    };
    auto format = [&](size_t i, char* piece) {
        snprintf(piece, number_scratch, i ? "\t%lu" : "%lu", values[i] * divisor / multiplier);
    };
    return vector_text<unsigned long>(entry, write, filp, buffer, length, store, format);
}

}  // namespace

extern "C" int proc_dostring(sysctl_entry* entry, int write, file* filp, void* buffer,
                             size_t* length) {
    if (nothing_to_do(entry, write, filp, length)) return 0;
    char* text = static_cast<char*>(entry->data);
    size_t limit = size_t(entry->max_length);
    if (write) {
        const char* in = static_cast<const char*>(buffer);
        size_t n = 0;
        while (n < *length) {
            char c;
            if (user_read_value(c, in + n)) return -EFAULT;
            if (c == 0 || c == '\n') break;
            ++n;
        }
        // Keeps a byte for the terminator: a 256-byte buffer holds 255 characters. limit is at
        // least 1 here, since nothing_to_do turns away a zero max_length.
        if (n >= limit) n = limit - 1;
        if (user_read_block(text, in, n)) return -EFAULT;
        text[n] = 0;
        // All of the input counts as consumed.
        sysctl_file_position(filp) += *length;
    } else {
        size_t n = strnlen(text, limit);
        if (n > *length) n = *length;
        char* out = static_cast<char*>(buffer);
        if (user_write_block(out, text, n)) return -EFAULT;
        if (n < *length) {
            if (user_write_value('\n', out + n)) return -EFAULT;
            ++n;
        }
        *length = n;
        sysctl_file_position(filp) += n;
    }
    return 0;
}

extern "C" int proc_do_uts_string(sysctl_entry* entry, int write, file* filp, void* buffer,
                                  size_t* length) {
    if (write) {
        // Held until proc_dostring has returned, so that no reader holding uts_sem sees a
        // half-written string.
        write_guard hold(&uts_sem);
        return proc_dostring(entry, write, filp, buffer, length);
    }
    read_guard hold(&uts_sem);
    return proc_dostring(entry, write, filp, buffer, length);
}

extern "C" int proc_dointvec(sysctl_entry* entry, int write, file* filp, void* buffer,
                             size_t* length) {
    return int_vector(entry, write, filp, buffer, length, 1, OP_SET, false);
}

extern "C" int proc_dointvec_minmax(sysctl_entry* entry, int write, file* filp, void* buffer,
                                    size_t* length) {
    return int_vector(entry, write, filp, buffer, length, 1, OP_SET, true);
}

extern "C" int proc_dointvec_jiffies(sysctl_entry* entry, int write, file* filp, void* buffer,
                                     size_t* length) {
    return int_vector(entry, write, filp, buffer, length, HZ, OP_SET, false);
}

extern "C" int proc_doulongvec_minmax(sysctl_entry* entry, int write, file* filp,
                                      void* buffer, size_t* length) {
    return ulong_vector(entry, write, filp, buffer, length, 1, 1);
}

extern "C" int proc_doulongvec_ms_jiffies_minmax(sysctl_entry* entry, int write, file* filp,
                                                 void* buffer, size_t* length) {
    return ulong_vector(entry, write, filp, buffer, length, HZ, 1000);
}

// Only the first process may give bits back to the bounding set; anyone else can only
// take bits away.
extern "C" int proc_do_cap_bound(sysctl_entry* entry, int write, file* filp, void* buffer,
                                 size_t* length) {
    // Checked for reads as well as writes.
    if (!capable(CAP_SYS_MODULE)) return -EPERM;
    return int_vector(entry, write, filp, buffer, length, 1,
                      current->pid == 1 ? OP_SET : OP_AND, false);
}

EXPORT_SYMBOL(proc_dostring);
EXPORT_SYMBOL(proc_dointvec);
EXPORT_SYMBOL(proc_dointvec_minmax);
EXPORT_SYMBOL(proc_dointvec_jiffies);
EXPORT_SYMBOL(proc_doulongvec_minmax);
EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);
