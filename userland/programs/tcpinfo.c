/* tcpinfo HOST PORT [-n BYTES]
   Connects, sends BYTES zero bytes (none by default) and prints the connection-information
   record as "name value" lines. */
#include <errno.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <tcp_tool.h>
#include <unistd.h>

/* Opens a connection, optionally loads it with zero bytes, then takes one snapshot of the kernel's
   TCP state for it and prints that. The snapshot follows the last send directly, with no wait for
   acknowledgements, so sent data may still show as unacked. Any failure before the printing ends
   the program with status 1 and no record. */
static unsigned char zeros[4096];

int main(int argc, char** argv) {
    long bytes = 0;
    /* Zero is a valid count here, so -1 marks a wrong argument form and shares the usage exit
       below. */
    if (argc == 5 && !strcmp(argv[3], "-n")) bytes = tcp_tool_count(argv[4]);
    else if (argc != 3) bytes = -1;
    if (bytes < 0) {
        fprintf(stderr, "usage: tcpinfo HOST PORT [-n BYTES]\n");
        return 2;
    }
    int fd = tcp_tool_connect("tcpinfo", argv[1], argv[2]);
    if (fd < 0) return 1;
    for (long sent = 0; sent < bytes;) {
        /* Each send is capped at the size of the zero buffer: 10000 bytes are offered as 4096,
           4096 and 1808 if every send takes all it is given. */
        long want = bytes - sent < (long)sizeof zeros ? bytes - sent : (long)sizeof zeros;
        long n = send(fd, zeros, (size_t)want, 0);
        if (n <= 0) {
            fprintf(stderr, "tcpinfo: send: %s\n", strerror(errno));
            return 1;
        }
        sent += n;
    }
    struct tcp_conn_info ti;
    /* Goes in as the room in ti and comes back as the size of the record returned, which is
       printed first. */
    socklen_t length = sizeof ti;
    if (getsockopt(fd, SOL_TCP, TCP_INFO, &ti, &length) < 0) {
        fprintf(stderr, "tcpinfo: getsockopt: %s\n", strerror(errno));
        return 1;
    }
    printf("length %u\n", (unsigned)length);
    printf("state %u\nca_state %u\nretransmits %u\nprobes %u\nbackoff %u\noptions %u\n",
           ti.tcpi_state, ti.tcpi_ca_state, ti.tcpi_retransmits, ti.tcpi_probes, ti.tcpi_backoff,
           ti.tcpi_options);
    /* One field packs both window scales, four bits each: 0x72 prints 7 for sending and 2 for
       receiving. */
    printf("snd_wscale %u\nrcv_wscale %u\n", ti.tcpi_wscales >> 4, ti.tcpi_wscales & 15);
    /* The table copies values out of ti, so it must be built after getsockopt has filled it.
       Printed names drop the fields' _us and _ms endings, so the output itself shows no units. */
    const struct {
        const char* name;
        uint32_t value;
    } words[] = {
        {"rto", ti.tcpi_rto_us},          {"ato", ti.tcpi_ato_us},
        {"snd_mss", ti.tcpi_snd_mss},     {"rcv_mss", ti.tcpi_rcv_mss},
        {"unacked", ti.tcpi_unacked},     {"sacked", ti.tcpi_sacked},
        {"lost", ti.tcpi_lost},           {"retrans", ti.tcpi_retrans},
        {"fackets", ti.tcpi_fackets},     {"last_data_sent", ti.tcpi_last_data_sent_ms},
        {"last_data_recv", ti.tcpi_last_data_recv_ms}, {"last_ack_recv", ti.tcpi_last_ack_recv_ms},
        {"pmtu", ti.tcpi_pmtu},           {"rcv_ssthresh", ti.tcpi_rcv_ssthresh},
        {"rtt", ti.tcpi_rtt_us},          {"rttvar", ti.tcpi_rttvar_us},
        {"snd_ssthresh", ti.tcpi_snd_ssthresh}, {"snd_cwnd", ti.tcpi_snd_cwnd},
        {"advmss", ti.tcpi_advmss},       {"reordering", ti.tcpi_reordering},
    };
    /* The bound comes from the table's size, so a new row needs no change here. */
    for (unsigned i = 0; i < sizeof words / sizeof words[0]; i++)
        printf("%s %lu\n", words[i].name, (unsigned long)words[i].value);
    close(fd);
    return 0;
}
