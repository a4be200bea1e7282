// The program attached to a sock: attach through the socket option, release, and the run on
// a received buffer that keeps it, cuts it or refuses it.
#include <tavek/filter.h>
#include <tavek/sock.h>
#include <tavek/slab.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

namespace {

int program_bytes(u32 count) {
    return int(sizeof(sock_filter_prog) + count * sizeof(sock_filter_insn));
}

}  // namespace

extern "C" {

void sock_release_filter(sock* sk, sock_filter_prog* filter) {
    __atomic_sub_fetch(&sk->opt_mem, program_bytes(filter->len), __ATOMIC_RELAXED);
    if (__atomic_sub_fetch(&filter->refs, 1, __ATOMIC_ACQ_REL) == 0) kfree(filter);
}

int sock_attach_filter(sock_filter_header* prog, sock* sk) {
    if (!prog->filter || prog->len > BPF_MAXINSNS) return -EINVAL;
    int bytes = program_bytes(prog->len);
    auto* filter = static_cast<sock_filter_prog*>(sock_kmalloc(sk, bytes, gfp_kernel));
    if (!filter) return -ENOMEM;
    if (user_read_block(filter->insns, prog->filter, bytes - sizeof(sock_filter_prog))) {
        sock_kfree_s(sk, filter, bytes);
        return -EFAULT;
    }
    filter->refs = 1;
    filter->len = prog->len;
    int err = sk_chk_filter(filter->insns, filter->len);
    if (err) {
        sock_release_filter(sk, filter);
        return err;
    }
    local_bh_disable();
    sock_filter_prog* old = sk->filter;
    sk->filter = filter;
    local_bh_enable();
    if (old) sock_release_filter(sk, old);
    return 0;
}

int sock_apply_filter(sk_buff* skb, sock_filter_prog* filter) {
    if (!filter) return 0;
    unsigned keep = sk_run_filter(skb, filter->insns, filter->len);
    if (!keep) return -EPERM;
    if (keep < skb->length) skb_cut(skb, keep);
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(sock_attach_filter);
EXPORT_SYMBOL(sock_release_filter);
