// TCP: the connection record kept with every TCP sock, the control block of every segment it
// holds, the header and option layouts, the engine's constants and tunables, and the small
// operations every part of the engine shares.
#pragma once
#include <tavek/types.h>
#include <tavek/timer.h>
#include <tavek/skbuff.h>
#include <tavek/sock.h>
#include <tavek/inet_sock.h>

struct task_struct;
struct iovec;
struct page;
struct rt_cache_entry;
struct file;
struct socket;
struct poll_wait_table;

// Sequence numbers compare modulo 2^32.
inline bool before(u32 a, u32 b) { return s32(a - b) < 0; }
inline bool after(u32 a, u32 b) { return before(b, a); }
inline bool between(u32 x, u32 lo, u32 hi) { return hi - lo >= x - lo; }

// Flag bits, as in byte 13 of the header and in tcp_cb.flags.
enum : u8 {
    TCPF_FIN = 0x01,
    TCPF_SYN = 0x02,
    TCPF_RST = 0x04,
    TCPF_PSH = 0x08,
    TCPF_ACK = 0x10,
    TCPF_URG = 0x20,
    TCPF_ECE = 0x40,
    TCPF_CWR = 0x80,
};

// The same bits read in the header's fourth 32-bit word.
enum : u32 {
    TCP_FLAG_FIN = 0x00010000,
    TCP_FLAG_SYN = 0x00020000,
    TCP_FLAG_RST = 0x00040000,
    TCP_FLAG_PSH = 0x00080000,
    TCP_FLAG_ACK = 0x00100000,
    TCP_FLAG_URG = 0x00200000,
    TCP_FLAG_ECE = 0x00400000,
    TCP_FLAG_CWR = 0x00800000,
    TCP_RESERVED_BITS = 0x0f000000,
    TCP_DATA_OFFSET = 0xf0000000,
};

struct tcp_header {
    u16 source;
    u16 dest;
    u32 seq;
    u32 ack_seq;
    u8 doff_res;  // data offset in the high nibble
    u8 flags;
    u16 window;
    u16 check;
    u16 urg_ptr;

    unsigned doff() const { return doff_res >> 4; }
    unsigned length() const { return unsigned(doff_res >> 4) * 4; }
    u32 word3() const { return reinterpret_cast<const u32*>(this)[3]; }
};
static_assert(sizeof(tcp_header) == 20);

enum : u8 {
    TCPOPT_EOL = 0,
    TCPOPT_NOP = 1,
    TCPOPT_MSS = 2,
    TCPOPT_WINDOW = 3,
    TCPOPT_SACK_PERM = 4,
    TCPOPT_SACK = 5,
    TCPOPT_TIMESTAMP = 8,
};
// NOP, NOP, kind 8, length 10: the aligned timestamp word.
constexpr u32 TCPOPT_TSTAMP_WORD = 0x0101080a;

// Scoreboard bits of tcp_cb.sacked on the write queue.
enum : u8 {
    TCPCB_SACKED_ACKED = 0x01,
    TCPCB_SACKED_RETRANS = 0x02,
    TCPCB_LOST = 0x04,
    TCPCB_TAGBITS = 0x07,
    TCPCB_URG = 0x20,
    TCPCB_EVER_RETRANS = 0x80,
    TCPCB_RETRANS = 0x82,
};

// Congestion states.
enum : u8 { TCP_CA_Open = 0, TCP_CA_Disorder, TCP_CA_CWR, TCP_CA_Recovery, TCP_CA_Loss };

// delack.state_bits
enum : u8 { TCP_ACK_SCHED = 1, TCP_ACK_TIMER = 2, TCP_ACK_PUSHED = 4 };

// What the retransmit timer serves, and the delayed-ACK and keepalive kinds.
enum : u8 { TCP_TIME_RETRANS = 1, TCP_TIME_DACK = 2, TCP_TIME_PROBE0 = 3, TCP_TIME_KEEPOPEN = 4 };

// ecn_state
enum : u8 { TCP_ECN_OK = 1, TCP_ECN_QUEUE_CWR = 2, TCP_ECN_DEMAND_CWR = 4 };

// sack_flags
enum : s8 { TCP_SACK_ON = 1, TCP_SACK_FACK = 2, TCP_SACK_DSACK_SEEN = 4 };

// Constants of the engine, in ticks where they are times.
constexpr u32 TCP_RTO_MIN = 20;
constexpr u32 TCP_RTO_MAX = 12000;
constexpr u32 TCP_TIMEOUT_INIT = 300;
constexpr u32 TCP_ATO_MIN = 4;
constexpr u32 TCP_DELACK_MIN = 4;
constexpr u32 TCP_DELACK_MAX = 20;
constexpr u32 TCP_DELACK_MAX_BULK = 50;
constexpr u32 TCP_MAX_QUICKACKS = 16;
constexpr u32 TCP_MAX_REORDERING = 127;
constexpr u32 MAX_TCP_HEADER = 160;
constexpr u32 TCP_MIN_MSS = 88;
constexpr u32 TCP_DEFAULT_MSS = 536;
constexpr u32 MAX_TCP_WINDOW = 32767;
constexpr u32 TCP_MAX_WSCALE = 14;
constexpr u32 TCP_PAWS_WINDOW = 1;
constexpr s32 TCP_PAWS_24DAYS = 60 * 60 * 24 * 24;
constexpr u32 TCP_TIMEWAIT_LEN = 6000;
constexpr u32 TCP_RESOURCE_PROBE_INTERVAL = 50;
constexpr int TCP_MEM_QUANTUM = 4096;
constexpr u32 TCP_BURST_ALLOWANCE = 3;
// Header room, the 16 bytes after it and a buffer head: the overhead of one segment buffer.
constexpr u32 TCP_SEG_OVERHEAD = 332;

// One block of the SACK option, host order.
struct tcp_sack_block {
    u32 start_seq;
    u32 end_seq;
};

struct tcp_open_request;
struct listen_state;

// The address-family operations TCP sends through.
struct tcp_af_ops {
    int (*queue_xmit)(sk_buff* skb);
    void (*send_check)(sock* sk, tcp_header* th, int length, sk_buff* skb);
    int (*rebuild_header)(sock* sk);
    int (*conn_request)(sock* sk, sk_buff* skb);
    sock* (*syn_recv_sock)(sock* sk, sk_buff* skb, tcp_open_request* req, dst_cache_entry* dst);
    int (*remember_stamp)(sock* sk);
    u16 net_header_len;
    int (*setsockopt)(sock* sk, int level, int name, char* value, int length);
    int (*getsockopt)(sock* sk, int level, int name, char* value, int* length);
    void (*addr2sockaddr)(sock* sk, void* address);
    int sockaddr_len;
};

struct tcp_conn {
    s32 hdr_bytes;
    u32 prediction_word;
    u32 rcv_nxt;
    u32 snd_nxt;
    u32 snd_una;
    u32 small_end;
    u32 ack_rcv_time;
    u32 last_send_time;
    struct {
        u8 state_bits;
        u8 quick_left;
        u8 interactive;
        u8 deferred;
        u32 ack_timeout;
        u32 due_time;
        u32 last_data_time;
        u16 small_seg_size;
        u16 peer_mss_guess;
    } delack;
    struct {
        sk_buff_queue queue;
        task_struct* task;
        iovec* vector;
        s32 queued_bytes;
        s32 wanted;
    } reader;
    u32 snd_wl1;
    u32 snd_wnd;
    u32 peer_max_window;
    u32 path_mtu_seen;
    u16 cur_mss;
    u16 mss_ceiling;
    u16 ip_opt_len;
    u8 cong_state;
    u8 retransmits;
    u8 reordering;
    u8 write_queue_shrank;
    u8 accept_defer_time;
    u8 backoff;
    u32 srtt;
    u32 rtt_dev;
    u32 rtt_dev_peak;
    u32 rttvar;
    u32 rtt_period_end;
    u32 rto;
    u32 packets_out;
    u32 out_sacked_or_lost;
    u32 retrans_out;
    u32 ssthresh;
    u32 cwnd;
    u16 cwnd_cnt;
    u16 cwnd_clamp;
    u32 cwnd_used;
    u32 cwnd_stamp;
    u32 timer_expiry;
    kernel_timer retransmit_timer;
    kernel_timer delayed_ack_timer;
    sk_buff_queue ofo_queue;
    const tcp_af_ops* af_ops;
    sk_buff* first_unsent;
    page* send_page;
    u32 send_page_off;
    u32 rcv_wnd;
    u32 window_update_seq;
    u32 queued_end_seq;
    u32 pushed_end_seq;
    u32 copied_seq;
    s8 timestamps_on;
    s8 wscale_on;
    s8 sack_flags;
    s8 seg_has_timestamp;
    u8 snd_wscale;
    u8 rcv_wscale;
    u8 nagle_mode;
    u8 keepalive_probes;
    u32 seg_tsval;
    u32 seg_tsecr;
    u32 ts_recent;
    s32 ts_recent_time;
    u16 user_mss_limit;
    u8 dsack_pending;
    u8 sacks_to_send;
    tcp_sack_block dsack_range;
    tcp_sack_block sack_ranges[4];
    u32 window_ceiling;
    u32 rcv_window_limit;
    u8 probes_unanswered;
    u8 sack_count;
    u16 advertised_mss;
    u8 syn_retries;
    u8 ecn_state;
    u16 saved_ssthresh;
    u32 lost_out;
    u32 sacked_out;
    u32 forward_acked;
    u32 recovery_point;
    u32 first_retrans_time;
    u32 undo_start;
    s32 undo_pending_retrans;
    u32 urgent_seq;
    u16 urgent_state;
    u8 pending;
    u8 urgent_mode;
    u32 snd_up;
    listen_state* listen_table;
    tcp_open_request* accept_head;
    tcp_open_request* accept_tail;
    s32 writer_waiting;
    u32 keepalive_time;
    u32 keepalive_interval;
    s32 fin_wait2_time;
    u32 synq_overflow_time;
};
// The D-SACK block goes out first because the blocks follow it directly.
static_assert(__builtin_offsetof(tcp_conn, sack_ranges) ==
              __builtin_offsetof(tcp_conn, dsack_range) + sizeof(tcp_sack_block));

// urgent_state
enum : u16 { TCP_URG_VALID = 0x100, TCP_URG_NOTYET = 0x200, TCP_URG_READ = 0x400 };

struct tcp_cb {
    ip_cb ip;
    u32 seq;
    u32 end_seq;
    u32 when;
    u8 flags;
    u8 sacked;
    u16 urg_ptr;
    u32 ack_seq;
};
static_assert(sizeof(tcp_cb) <= sizeof(sk_buff::control));

inline tcp_cb* TCP_SKB_CB(sk_buff* skb) { return reinterpret_cast<tcp_cb*>(skb->control); }
inline const tcp_cb* TCP_SKB_CB(const sk_buff* skb) {
    return reinterpret_cast<const tcp_cb*>(skb->control);
}
// The flags of a received segment: its control block keeps the TOS byte in their place.
inline u8 tcp_rcv_flags(const sk_buff* skb) {
    return reinterpret_cast<const u8*>(skb->transport_hdr)[13];
}
// The record is allocated with the sock and hung in its transport area.
inline tcp_conn* tcp_sk(const sock* sk) { return static_cast<tcp_conn*>(sk->transport_area.pointer); }

// The listening record and open requests.
struct tcp_open_request_ops {
    int family;
    int object_size;
    int (*rtx_syn_ack)(sock* sk, tcp_open_request* req, dst_cache_entry* dst);
    void (*send_ack)(sk_buff* skb, tcp_open_request* req);
    void (*destructor)(tcp_open_request* req);
    void (*send_reset)(sk_buff* skb);
};

struct tcp_open_request {
    tcp_open_request* next;
    u32 rcv_isn;
    u32 snt_isn;
    u16 rmt_port;
    u16 mss;
    u8 retrans;
    u8 index;
    u8 snd_wscale;
    u8 rcv_wscale;
    u8 tstamp_ok;
    u8 sack_ok;
    u8 wscale_ok;
    u8 ecn_ok;
    u8 acked;
    u32 window_clamp;
    u32 rcv_wnd;
    u32 ts_recent;
    unsigned long expires;
    const tcp_open_request_ops* ops;
    sock* child;
    u32 loc_addr;
    u32 rmt_addr;
    ip_options_record* saved_opts;  // the SYN's IP options turned round, or none
};

constexpr int TCP_SYNQ_HSIZE = 512;
struct listen_state {
    u8 queue_log;
    s32 qlen;
    s32 young_count;
    s32 timer_cursor;
    tcp_open_request* request_hash[TCP_SYNQ_HSIZE];
};

// Outcome bits of one ACK.
enum : int {
    ACKF_DATA = 0x001,
    ACKF_WIN_UPDATE = 0x002,
    ACKF_DATA_ACKED = 0x004,
    ACKF_RETRANS_ACKED = 0x008,
    ACKF_SYN_ACKED = 0x010,
    ACKF_DATA_SACKED = 0x020,
    ACKF_ECE = 0x040,
    ACKF_DATA_LOST = 0x080,
    ACKF_SLOWPATH = 0x100,
    ACKF_ACKED = ACKF_DATA_ACKED | ACKF_SYN_ACKED,
    ACKF_NOT_DUP = ACKF_DATA | ACKF_WIN_UPDATE | ACKF_ACKED,
    ACKF_CA_ALERT = ACKF_DATA_SACKED | ACKF_ECE,
    ACKF_FORWARD_PROGRESS = ACKF_ACKED | ACKF_DATA_SACKED,
};

// ioctls TCP answers.
constexpr unsigned TCP_IOC_INQ = 0x4004667F;
constexpr unsigned TCP_IOC_ATMARK = 0x8905;
constexpr unsigned TCP_IOC_OUTQ = 0x40047473;

extern "C" {
// Tunables of net.ipv4.
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_fack;
extern int sysctl_tcp_dsack;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_ecn;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_adv_win_scale;
extern int sysctl_tcp_app_win;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_rmem[3];
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_mem[3];
extern int sysctl_tcp_max_syn_backlog;

// The global memory account.
extern int tcp_pages_allocated;
extern int tcp_memory_pressure_on;
extern int tcp_sockets_allocated;
extern int tcp_orphan_total;

// Connection record and segment format.
void tcp_parse_options(sk_buff* skb, tcp_conn* tp, int established);
// The established paths' form; false when the header has no options.
bool tcp_parse_options_fast(sk_buff* skb, tcp_header* th, tcp_conn* tp);
void reset_xmit_timer(sock* sk, int kind, unsigned long interval);
void clear_xmit_timer(sock* sk, int kind);
void tcp_connection_over(sock* sk);
u32 tcp_ssthresh_now(const tcp_conn* tp);
void tcp_enter_cwr_state(tcp_conn* tp);
void tcp_reset_scoreboard_counts(tcp_conn* tp);
void tcp_recount_left(tcp_conn* tp);

// Memory accounting, readiness and listening.
int tcp_memory_grant(sock* sk, int size, int kind);
void __tcp_mem_reclaim(sock* sk);
void tcp_receive_uncharge(sk_buff* skb);
void tcp_note_memory_pressure();
void tcp_shrink_send_limit(sock* sk);
unsigned tcp_poll(file* f, socket* s, poll_wait_table* table);
void tcp_write_space(sock* sk);
int tcp_ioctl(sock* sk, unsigned command, unsigned long argument);
int tcp_begin_listening(sock* sk);
void tcp_end_listening(sock* sk);

// Acknowledgments, RTT and the congestion window.
int tcp_process_ack(sock* sk, sk_buff* skb, int flag);
int tcp_window_from_ack(sock* sk, tcp_conn* tp, sk_buff* skb, u32 ack, u32 ack_seq);
int tcp_drop_acked_segments(sock* sk);
void tcp_rtt_update(tcp_conn* tp, long sample);
void tcp_rtt_from_timestamp(tcp_conn* tp, int flag);
void tcp_rtt_from_send_time(tcp_conn* tp, long sample, int flag);
void tcp_probe_ack(sock* sk);
void tcp_load_route_metrics(sock* sk);
void tcp_store_route_metrics(sock* sk);
u32 tcp_initial_cwnd(const tcp_conn* tp);
void tcp_cwnd_application_limited(sock* sk);
void tcp_grow_send_buffer(sock* sk);
void tcp_cwnd_grow(tcp_conn* tp);

// Receive queueing.
void tcp_queue_data(sock* sk, sk_buff* skb);
void tcp_ofo_drain(sock* sk);
void tcp_sack_add_block(sock* sk, u32 seq, u32 end_seq);
void tcp_sack_merge_blocks(tcp_conn* tp);
void tcp_sack_trim_blocks(tcp_conn* tp);
void tcp_dsack_note(tcp_conn* tp, u32 seq, u32 end_seq);
void tcp_dsack_widen(tcp_conn* tp, u32 seq, u32 end_seq);
void tcp_send_duplicate_ack(sock* sk, sk_buff* skb);
void tcp_fin(sk_buff* skb, sock* sk, tcp_header* th);
void tcp_peer_reset(sock* sk);
void tcp_note_urgent_pointer(sock* sk, tcp_header* th);
void tcp_urgent_step(sock* sk, sk_buff* skb, tcp_header* th);

// Segment arrival.
int tcp_rcv_established(sock* sk, sk_buff* skb, tcp_header* th, unsigned len);
int tcp_rcv_state_process(sock* sk, sk_buff* skb, tcp_header* th, unsigned len);
int tcp_rcv_syn_sent(sock* sk, sk_buff* skb, tcp_header* th, unsigned len);
int tcp_ack_replay_ok(const tcp_conn* tp, const sk_buff* skb);
int tcp_copy_to_reader(sock* sk, sk_buff* skb, int header_length);
int tcp_verify_checksum_user(sock* sk, sk_buff* skb);
void tcp_send_pending_check(sock* sk, sk_buff* head);

// Receive memory, window growth and ACK timing.
void tcp_setup_buffer_space(sock* sk);
void tcp_note_data_received(sock* sk, tcp_conn* tp, sk_buff* skb);
void tcp_clamp_receive_window(sock* sk, tcp_conn* tp);
int tcp_prune_receive_memory(sock* sk);
void tcp_compact_ofo_queue(sock* sk);
void tcp_compact_range(sock* sk, sk_buff_queue* list, sk_buff* first, sk_buff* stop, u32 start,
                       u32 end);
void tcp_grant_quick_acks(tcp_conn* tp);
void tcp_enter_quick_ack_mode(tcp_conn* tp);
void tcp_fit_send_buffer(sock* sk);
void tcp_fit_receive_buffer(sock* sk);
u32 tcp_window_grow_step(sock* sk, tcp_conn* tp, sk_buff* skb);

// Segment transmission.
int tcp_transmit_skb(sock* sk, sk_buff* skb);
int tcp_write_xmit(sock* sk, int nonagle);
void tcp_queue_and_send(sock* sk, sk_buff* skb, int force, unsigned mss);
void tcp_send_head_now(sock* sk, unsigned mss);
unsigned tcp_sync_mss(sock* sk, u32 pmtu);
unsigned tcp_effective_mss(sock* sk);
int tcp_split_segment(sock* sk, sk_buff* skb, u32 len);
void tcp_split_paged(sk_buff* skb, sk_buff* second, u32 len);
u32 tcp_compute_window(sock* sk);
u16 tcp_window_to_offer(sock* sk);
unsigned tcp_mss_to_advertise(sock* sk);
int tcp_may_send_now(const tcp_conn* tp, const sk_buff* skb, unsigned mss, int nonagle);
void tcp_flush_unsent(sock* sk, tcp_conn* tp, unsigned mss, int nonagle);
void tcp_arm_probe_timer(sock* sk);
void tcp_cwnd_check(sock* sk);
void tcp_restart_cwnd_after_idle(tcp_conn* tp);

// Control segments.
int tcp_connect(sock* sk);
sk_buff* tcp_make_synack(sock* sk, dst_cache_entry* dst, tcp_open_request* req);
int tcp_send_synack(sock* sk);
void tcp_queue_fin(sock* sk);
void tcp_send_reset(sock* sk, u32 flags);
void tcp_ack_now(sock* sk);
void tcp_ack_later(sock* sk);
int tcp_write_wakeup(sock* sk);
int tcp_send_probe_segment(sock* sk, int urgent);
void tcp_zero_window_probe(sock* sk);
void tcp_initial_window(int space, unsigned mss, u32* rcv_wnd, u32* window_clamp, int wscale_ok,
                        u8* rcv_wscale);
void tcp_seed_rcv_mss(sock* sk);
// The SYN's header with the options it carries, and the options written after the header.
unsigned tcp_syn_header_size(bool ts, bool sack, bool wscale);
void tcp_syn_build_options(u8* p, unsigned mss, bool ts, bool sack, bool wscale, u8 rcv_wscale,
                           u32 tsval, u32 tsecr);

// Loss recovery and retransmission, built later.
void tcp_recovery_on_ack(sock* sk, u32 prior_snd_una, u32 prior_packets, int flag);
int tcp_sack_tag_queue(sock* sk, sk_buff* ack_skb, u32 prior_snd_una);
void tcp_start_loss_recovery(sock* sk, int how);
int tcp_resend_segment(sock* sk, sk_buff* skb);
void tcp_resend_queue(sock* sk);
void tcp_simple_retransmit(sock* sk);

// TCP over IPv4: connection tables, timers and TIME-WAIT.
void tcp_change_state(sock* sk, int state);
void tcp_enter_time_wait(sock* sk, int state, int timeout);
void tcp_clear_xmit_timers(sock* sk);
void tcp_delete_keepalive_timer(sock* sk);
void tcp_reset_keepalive_timer(sock* sk, unsigned long ticks);
void tcp_put_port(sock* sk);
int tcp_bind_port(sock* sk, unsigned short port);
void tcp_sock_hash(sock* sk);
// Runs an open request's destructor and returns it to its cache.
void tcp_openreq_release(tcp_open_request* req);
// Close and disconnect.
void tcp_destroy_sock(sock* sk);
int tcp_disconnect(sock* sk, int flags);
}

// ---- Inline operations every part of the engine shares ----

inline u32 tcp_packets_in_flight(const tcp_conn* tp) {
    return tp->packets_out - tp->out_sacked_or_lost + tp->retrans_out;
}

inline u32 tcp_window_left(const tcp_conn* tp) {
    s32 win = s32(tp->window_update_seq + tp->rcv_wnd - tp->rcv_nxt);
    return win < 0 ? 0 : u32(win);
}

// The tunables are shift counts: held within what a 32-bit shift can mean.
inline int tcp_adv_win_shift() {
    int v = sysctl_tcp_adv_win_scale;
    return v < -31 ? -31 : v > 31 ? 31 : v;
}
// 0 (off) for a count below 1.
inline int tcp_app_win_shift() {
    int v = sysctl_tcp_app_win;
    return v <= 0 ? 0 : v > 31 ? 31 : v;
}
inline int tcp_space_to_window(int bytes) {
    int scale = tcp_adv_win_shift();
    return scale <= 0 ? bytes >> -scale : bytes - (bytes >> scale);
}
inline int tcp_receive_space_total(const sock* sk) { return tcp_space_to_window(sk->rcv_limit); }
inline int tcp_receive_space_free(const sock* sk) {
    return tcp_space_to_window(sk->rcv_limit - sk->rmem_alloc);
}

inline void tcp_mark_ack_due(tcp_conn* tp) { tp->delack.state_bits |= TCP_ACK_SCHED; }
inline bool tcp_ack_scheduled(const tcp_conn* tp) {
    return tp->delack.state_bits & TCP_ACK_SCHED;
}
inline bool tcp_in_quickack_mode(const tcp_conn* tp) {
    return tp->delack.quick_left && !tp->delack.interactive;
}

inline void tcp_prediction_on(tcp_conn* tp) {
    tp->prediction_word = (u32(tp->hdr_bytes) << 26) | TCP_FLAG_ACK | (tp->snd_wnd >> tp->snd_wscale);
}
inline void tcp_prediction_check(sock* sk, tcp_conn* tp) {
    if (skb_queue_empty(&tp->ofo_queue) && tp->rcv_wnd && sk->rmem_alloc < sk->rcv_limit &&
        !tp->urgent_state)
        tcp_prediction_on(tp);
}

inline bool tcp_sack_on(const tcp_conn* tp) { return tp->sack_flags & TCP_SACK_ON; }
inline u8 tcp_max_sacks(const tcp_conn* tp) { return u8(4 - (tp->timestamps_on ? 1 : 0)); }
inline void tcp_sacks_recount(tcp_conn* tp) {
    u8 n = u8(tp->sack_count + tp->dsack_pending), limit = tcp_max_sacks(tp);
    tp->sacks_to_send = n < limit ? n : limit;
}

// The current second of the wall clock, as ts_recent_time keeps it.
s32 tcp_seconds_now();

// The sequence number ACKs and resets carry: never beyond what the peer's window allows.
inline u32 tcp_acceptable_seq(const tcp_conn* tp) {
    u32 edge = tp->snd_una + tp->snd_wnd;
    return after(tp->snd_nxt, edge) ? edge : tp->snd_nxt;
}

// A buffer for a control segment or a new segment: header room reserved.
inline sk_buff* tcp_alloc_control(u32 flags) {
    sk_buff* skb = alloc_skb(MAX_TCP_HEADER, flags);
    if (!skb) return nullptr;
    skb_reserve_room(skb, MAX_TCP_HEADER);
    // A recycled head keeps the sum of its last payload; the header sum starts from it.
    skb->csum = 0;
    return skb;
}

// A queued segment's charge against the sock's send memory.
inline void tcp_charge_queued(sock* sk, sk_buff* skb) {
    sk->wmem_queued += int(skb->truesize_charge);
    sk->forward_alloc -= int(skb->truesize_charge);
}
inline void tcp_free_queued(sock* sk, sk_buff* skb) {
    sk->wmem_queued -= int(skb->truesize_charge);
    sk->forward_alloc += int(skb->truesize_charge);
    kfree_skb(skb);
}
inline void tcp_charge_received(sock* sk, sk_buff* skb) {
    skb->owner = sk;
    skb->destructor = tcp_receive_uncharge;
    sk->rmem_alloc += int(skb->truesize_charge);
    sk->forward_alloc -= int(skb->truesize_charge);
}
inline void tcp_mem_reclaim(sock* sk) {
    if (sk->forward_alloc >= TCP_MEM_QUANTUM) __tcp_mem_reclaim(sk);
}

inline u32 tcp_bounded_interval(u32 rto, u8 backoff, u32 ceiling) {
    // Computed wide: a large backoff must neither overflow nor wrap to nothing.
    unsigned long long interval = backoff >= 32 ? ~0ull : (unsigned long long)rto << backoff;
    return interval > ceiling ? ceiling : u32(interval);
}
