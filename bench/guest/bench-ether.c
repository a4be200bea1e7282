/* The guest end of bench/ether: eth0 is 192.0.2.2/24; BENCH_OP (from the environment) is
   none (only the set-up, the baseline), sink (take BENCH_N bytes from the host), source (send
   BENCH_N bytes to the host in bursts) or echo (answer BENCH_N datagrams). Prints
   "bench: done" last. */
#include <stdio.h>
#include "tavektest.h"
#include "ether_guest.h"

int main(void) {
    const char* op = getenv("BENCH_OP");
    const char* n = getenv("BENCH_N");
    fd = socket(17, SOCK_DGRAM, 0);
    if (!op || !n || configure("eth0", IP(192, 0, 2, 2))) {
        printf("bench: BENCH_OP and BENCH_N are needed, and eth0\n");
        return 2;
    }
    printf("bench: ready\n");
    char* sink[] = {"/bin/udpio", "sink", "7002", (char*)n, NULL};
    char* source[] = {"/bin/udpio", "source", "192.0.2.1", "7003", (char*)n, "1472", "8", "20", NULL};
    char* echo[] = {"/bin/udpio", "echo", "7000", (char*)n, NULL};
    int status = 0;
    if (!strcmp(op, "sink")) status = run(sink);
    else if (!strcmp(op, "source")) {
        nap(1000);  // the host's receiver is ready by now
        status = run(source);
    } else if (!strcmp(op, "echo")) status = run(echo);
    printf("bench: done %d\n", status);
    return status;
}
