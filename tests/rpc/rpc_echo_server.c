/* The echo program's procedures and its main: UDP and TCP transports registered with the
   host's port mapper, then one line on stdout per call for the test to read:
       echo: ready udp PORT tcp PORT
       echo: cred FLAVOR STAMP MACHINE UID GID G1,G2,...   (MACHINE "-" when empty)
       echo: sized N                                        */
#include "rpc_echo.h"
#include <rpc/pmap_clnt.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char none;

void* echo_null_1_svc(void* arg, struct svc_req* req) {
    (void)arg, (void)req;
    return &none;
}

echo_cred* echo_cred_1_svc(void* arg, struct svc_req* req) {
    static echo_cred out;
    static char machine[ECHO_MAXNAME + 1];
    static u_int gids[ECHO_MAXGROUPS];
    (void)arg;
    memset(&out, 0, sizeof out);
    machine[0] = 0;
    out.machine = machine;
    out.gids.gids_val = gids;
    out.flavor = req->rq_cred.oa_flavor;
    if (req->rq_cred.oa_flavor == AUTH_UNIX) {
        const struct authunix_parms* p = (const struct authunix_parms*)req->rq_clntcred;
        out.stamp = (u_int)p->aup_time;
        snprintf(machine, sizeof machine, "%s", p->aup_machname ? p->aup_machname : "");
        out.uid = p->aup_uid;
        out.gid = p->aup_gid;
        out.gids.gids_len = p->aup_len > ECHO_MAXGROUPS ? ECHO_MAXGROUPS : p->aup_len;
        for (u_int i = 0; i < out.gids.gids_len; i++) gids[i] = p->aup_gids[i];
    }
    printf("echo: cred %u %u %s %u %u ", out.flavor, out.stamp, machine[0] ? machine : "-", out.uid, out.gid);
    for (u_int i = 0; i < out.gids.gids_len; i++) printf("%s%u", i ? "," : "", gids[i]);
    printf("\n");
    fflush(stdout);
    return &out;
}

/* N bytes, byte i being (7 i + 3) mod 256; a size past the program's limit is refused. */
echo_data* echo_sized_1_svc(u_int* size, struct svc_req* req) {
    static echo_data out;
    static char data[ECHO_MAXDATA];
    (void)req;
    printf("echo: sized %u\n", *size);
    fflush(stdout);
    if (*size > ECHO_MAXDATA) return NULL;
    for (u_int i = 0; i < *size; i++) data[i] = (char)(7 * i + 3);
    out.echo_data_len = *size;
    out.echo_data_val = data;
    return &out;
}

extern void echo_program_1(struct svc_req* req, SVCXPRT* transp);

static u_short port_of(SVCXPRT* x) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(x->xp_fd, (struct sockaddr*)&a, &len) < 0) return 0;
    return ntohs(a.sin_port);
}

int main(void) {
    /* Room for the largest reply in one datagram. */
    SVCXPRT* udp = svcudp_bufcreate(RPC_ANYSOCK, 65000, 65000);
    SVCXPRT* tcp = svctcp_create(RPC_ANYSOCK, 0, 0);
    if (!udp || !tcp) {
        fprintf(stderr, "echo: cannot create the transports\n");
        return 1;
    }
    pmap_unset(ECHO_PROGRAM, ECHO_VERSION);
    if (!svc_register(udp, ECHO_PROGRAM, ECHO_VERSION, echo_program_1, IPPROTO_UDP) ||
        !svc_register(tcp, ECHO_PROGRAM, ECHO_VERSION, echo_program_1, IPPROTO_TCP)) {
        fprintf(stderr, "echo: cannot register with the port mapper\n");
        return 1;
    }
    printf("echo: ready udp %u tcp %u\n", port_of(udp), port_of(tcp));
    fflush(stdout);
    svc_run();
    fprintf(stderr, "echo: svc_run returned\n");
    return 1;
}
