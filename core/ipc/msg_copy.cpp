// Message text between user memory and the kernel's chain of page-sized blocks.
#include <tavek/msg.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

extern "C" void msg_free(queued_message* message) {
    // Read before kfree, because the pointer lies in the block being freed.
    msg_segment* seg = message->next_segment;
    kfree(message);
    while (seg) {
        msg_segment* next = seg->next;
        kfree(seg);
        seg = next;
    }
}

// Text lies directly behind each header, hence message + 1 and seg + 1. A size of MSG_FIRST_PART +
// 1 gives one extra segment holding a single byte.
extern "C" queued_message* msg_copy_in(const void* user, u32 size) {
    const char* from = static_cast<const char*>(user);
    u32 part = size < MSG_FIRST_PART ? size : MSG_FIRST_PART;
    auto message = static_cast<queued_message*>(kmalloc(sizeof(queued_message) + part, gfp_kernel));
    if (!message) return reinterpret_cast<queued_message*>(-ENOMEM);
    // Set before the first copy, so that msg_free can take the message at any later failure.
    message->next_segment = nullptr;
    // Stays 0 here; sys_msgsnd enters the real size.
    message->text_size = 0;
    if (user_read_block(message + 1, from, part)) {
        msg_free(message);
        return reinterpret_cast<queued_message*>(-EFAULT);
    }
    u32 left = size - part;
    from += part;
    msg_segment** tail = &message->next_segment;
    while (left > 0) {
        part = left < MSG_SEGMENT_PART ? left : MSG_SEGMENT_PART;
        auto seg = static_cast<msg_segment*>(kmalloc(sizeof(msg_segment) + part, gfp_kernel));
        if (!seg) {
            msg_free(message);
            return reinterpret_cast<queued_message*>(-ENOMEM);
        }
        // The segment is ended and linked before its text is read, so a fault frees it along with
        // the chain.
        seg->next = nullptr;
        *tail = seg;
        tail = &seg->next;
        if (user_read_block(seg + 1, from, part)) {
            msg_free(message);
            return reinterpret_cast<queued_message*>(-EFAULT);
        }
        left -= part;
        from += part;
    }
    return message;
}

// Returns -1 on a fault, when earlier parts may already have reached the user. msg_deliver never
// asks for more than text_size.
extern "C" int msg_copy_out(void* user, queued_message* message, u32 size) {
    char* to = static_cast<char*>(user);
    u32 part = size < MSG_FIRST_PART ? size : MSG_FIRST_PART;
    if (user_write_block(to, message + 1, part)) return -1;
    u32 left = size - part;
    to += part;
    for (msg_segment* seg = message->next_segment; left > 0 && seg; seg = seg->next) {
        part = left < MSG_SEGMENT_PART ? left : MSG_SEGMENT_PART;
        if (user_write_block(to, seg + 1, part)) return -1;
        left -= part;
        to += part;
    }
    return 0;
}
