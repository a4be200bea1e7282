// The TCP services of the IPv4 family (connection tables, timers, TIME-WAIT, open requests)
// hand a call to a table of doubles when an in-kernel suite installed one, so that
// the engine's suites can watch them; outside those suites the table is null.
#pragma once
#include <tavek/tcp.h>

struct tcp_service_doubles {
    void (*change_state)(sock* sk, int state);
    void (*enter_time_wait)(sock* sk, int state, int timeout);
    void (*clear_xmit_timers)(sock* sk);
    void (*delete_keepalive_timer)(sock* sk);
    void (*reset_keepalive_timer)(sock* sk, unsigned long ticks);
    void (*put_port)(sock* sk);
    int (*get_port)(sock* sk, unsigned short port);
    void (*hash)(sock* sk);
    void (*openreq_release)(tcp_open_request* req);
};

extern "C" tcp_service_doubles* tcp_doubles;

#define TCP_DOUBLE(name, ...)                                                                  \
    do {                                                                                       \
        if (tcp_doubles && tcp_doubles->name) return tcp_doubles->name(__VA_ARGS__);           \
    } while (0)
