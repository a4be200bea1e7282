// /proc/net/tcp: one fixed-width row per listener, open request, connection and TIME-WAIT
// bucket, so that a reader can seek by row.
#include <tavek/tcp_ipv4.h>
#include <tavek/tcp.h>
#include <tavek/net.h>
#include <tavek/inode.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/interrupt.h>

namespace {

// Length of a row with its newline. The offset arithmetic in walk relies on each row, the heading
// included, being exactly this long.
constexpr int ROW = 150;

// Kernel addresses are not shown: the column stays, its value is zero.
void* const hidden = nullptr;

// Pads to 149 characters and adds the newline. The terminating zero lands one byte past the row,
// where the next row overwrites it.
void write_row(char* out, const char* text) { snprintf(out, ROW + 1, "%-*s\n", ROW - 1, text); }

// A sock without a socket or inode, such as one its process has closed, is shown with uid 0 and
// inode 0.
uid_t owner_uid(const sock* sk) { return sk->socket && sk->socket->inode ? sk->socket->inode->i_uid : 0; }
unsigned long owner_inode(const sock* sk) {
    return sk->socket && sk->socket->inode ? sk->socket->inode->i_ino : 0;
}

void sock_row(char* out, sock* sk, int num) {
    tcp_conn* tp = tcp_sk(sk);
    int timer = 0;
    // Starting from the present time makes the remaining time 0 when no timer runs. The retransmit
    // and probe timers take precedence over the sock's own timer.
    unsigned long when = jiffies;
    if (tp->pending == TCP_TIME_RETRANS) {
        timer = 1;
        when = tp->timer_expiry;
    } else if (tp->pending == TCP_TIME_PROBE0) {
        timer = 4;
        when = tp->timer_expiry;
    } else if (timer_pending(&sk->timer)) {
        timer = 2;
        when = sk->timer.expires;
    }
    char text[ROW];
    // The queue columns are sequence differences: bytes written but not acknowledged, and bytes
    // received but not yet read. One column packs two values: quick_left 3 with interactive 1
    // prints 7. A threshold of 0xffff or more prints as -1.
    snprintf(text, sizeof text, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %u %u %u %u %d",
             num, sk->bound_addr, sk->src_port, sk->peer_addr, sk->peer_port, sk->state,
             tp->queued_end_seq - tp->snd_una, tp->rcv_nxt - tp->copied_seq, timer, when - jiffies,
             tp->retransmits, int(owner_uid(sk)), tp->probes_unanswered, owner_inode(sk), sk->refs, hidden, tp->rto,
             tp->delack.ack_timeout, (tp->delack.quick_left << 1) | tp->delack.interactive, tp->cwnd,
             tp->ssthresh >= 0xffff ? -1 : int(tp->ssthresh));
    write_row(out, text);
}

void request_row(char* out, sock* listener, tcp_open_request* req, int num) {
    char text[ROW];
    // A request has no sock, so the local port, uid and reference count are the listener's, and
    // the state is given as TCP_SYN_RECV.
    snprintf(text, sizeof text, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08X %08X %5d %8d %u %d %p", num,
             req->loc_addr, listener->src_port, req->rmt_addr, req->rmt_port, TCP_SYN_RECV, 0, 0, 1,
             u32(req->expires - jiffies), req->retrans, int(owner_uid(listener)), 0, 0, listener->refs, hidden);
    write_row(out, text);
}

void tw_row(char* out, tcp_tw_bucket* tw, int num) {
    // The signed difference stays right when the clock wraps, and an overdue bucket shows 0:
    // death_time 1000 at time 1005 gives -5, printed as 0.
    s32 left = s32(tw->death_time - u32(jiffies));
    char text[ROW];
    snprintf(text, sizeof text, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08X %08X %5d %8d %d %d %p", num,
             tw->bound_addr, tw->src_port, tw->peer_addr, tw->peer_port, tw->substate, 0, 0, 3,
             u32(left < 0 ? 0 : left), 0, 0, 0, 0, tw->refs, hidden);
    write_row(out, text);
}

// The walk's position in the rows and in the buffer.
struct walk {
    char* buffer;
    long offset;
    int length;
    // End of the current row, counted from the start of the file; it begins after the heading.
    long pos = ROW;
    int len = 0;
    bool full = false;

    // Whether the next row is wanted; false with `full` once the request is served.
    bool take() {
        // A row ending at or before offset is passed over without being formatted. For offset 320
        // the first row ends at 300 and is skipped; the second ends at 450 and is the first one
        // written.
        pos += ROW;
        if (pos <= offset) return false;
        // The buffer is one page: a request that is not row-aligned needs one row more.
        if (len + ROW > int(PAGE_SIZE)) {
            // The step is taken back so that pos still names the end of the last row in the
            // buffer, on which the final arithmetic depends.
            pos -= ROW;
            full = true;
            return false;
        }
        return true;
    }
    void wrote() {
        len += ROW;
        if (pos >= offset + length) full = true;
    }
};

void walk_listeners(walk& w, int& num) {
    for (int slot = 0; slot < TCP_LHTABLE_SIZE && !w.full; slot++) {
        // The chain is walked with bottom halves on; it holds still because the caller has raised
        // tcp_listen_users, which makes writers wait. num advances for skipped rows too, so a row
        // keeps its number whatever the offset.
        for (sock* sk = tcp_hashinfo.tcp_listen_hash[slot]; sk && !w.full; sk = sk->hash_next, num++) {
            if (w.take()) {
                sock_row(w.buffer + w.len, sk, num);
                w.wrote();
            }
            if (w.full) break;
            // The reader count does not cover the request chains, so they are read with bottom
            // halves off.
            local_bh_disable();
            listen_state* lopt = tcp_sk(sk)->listen_table;
            if (lopt && lopt->qlen) {
                for (int i = 0; i < TCP_SYNQ_HSIZE && !w.full; i++)
                    for (tcp_open_request* req = lopt->request_hash[i]; req && !w.full; req = req->next, num++)
                        if (w.take()) {
                            request_row(w.buffer + w.len, sk, req, num);
                            w.wrote();
                        }
            }
            local_bh_enable();
        }
    }
}

void walk_established(walk& w, int& num) {
    for (int i = 0; i < tcp_hashinfo.ehash_size && !w.full; i++) {
        // Bottom halves are held off for one slot at a time, not for the whole table. TIME-WAIT
        // buckets of slot i are in the second half, at i + ehash_size.
        local_bh_disable();
        for (sock* sk = tcp_hashinfo.tcp_est_hash[i].chain; sk && !w.full; sk = sk->hash_next, num++)
            if (w.take()) {
                sock_row(w.buffer + w.len, sk, num);
                w.wrote();
            }
        for (sock* s = tcp_hashinfo.tcp_est_hash[i + tcp_hashinfo.ehash_size].chain; s && !w.full;
             s = s->hash_next, num++)
            if (w.take()) {
                tw_row(w.buffer + w.len, tcp_as_tw(s), num);
                w.wrote();
            }
        local_bh_enable();
    }
}

}  // namespace

extern "C" int tcp_proc_info(char* buffer, char** start, long offset, int length) {
    walk w{buffer, offset, length};
    if (offset < ROW) {
        write_row(buffer, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
        w.len = ROW;
    }
    int num = 0;
    local_bh_disable();
    // Counted as a reader before the walk. The decrement that reaches zero wakes a writer sleeping
    // in tcp_listen_wlock.
    tcp_hashinfo.tcp_listen_users++;
    local_bh_enable();
    walk_listeners(w, num);
    local_bh_disable();
    if (--tcp_hashinfo.tcp_listen_users == 0) __wake_up(&tcp_hashinfo.tcp_listen_wait, 3, 1);
    local_bh_enable();
    if (!w.full) walk_established(w, num);

    *start = buffer + w.len - (w.pos - offset);
    // The buffer ends at file position pos, so the wanted bytes start pos - offset before its end.
    // With offset 320, one row written and pos 450, that is 130 bytes, beginning 20 into the row.
    // An offset past the last row gives a negative number, returned as 0.
    long left = w.pos - offset;
    if (left > length) left = length;
    return left < 0 ? 0 : int(left);
}
