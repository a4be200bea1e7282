/* smpeer: a host-side client of a status monitor for the tests, its codecs built by rpcgen
   from tests/lockd/sm_inter.x.

     smpeer ADDR NAME STATE MY-NAME
         finds program 100024 version 1 over UDP through the port mapper at ADDR and calls every
         procedure once, as a host on the network would, printing one line per call:
           NAME: void | succ STATE | fail STATE | state STATE | rpc ERROR [LOW-HIGH]
         SM_MON, SM_UNMON and SM_UNMON_ALL name the watch (NAME watched for the lock manager
         version 1 of MY-NAME, procedure 16), SM_NOTIFY reports STATE for NAME; then procedure
         7 and version 2. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_clnt.h>
#include "sm_inter.h"

static char me[] = "nfshost";

static void report(CLIENT* c, const char* name, enum clnt_stat s) {
    struct rpc_err e;
    clnt_geterr(c, &e);
    if (s == RPC_PROGVERSMISMATCH)
        printf("%s: rpc %s %lu-%lu\n", name, clnt_sperrno(s), (unsigned long)e.re_vers.low,
               (unsigned long)e.re_vers.high);
    else
        printf("%s: rpc %s\n", name, clnt_sperrno(s));
}

static enum clnt_stat call(CLIENT* c, const char* name, unsigned proc, xdrproc_t enc, void* arg, xdrproc_t dec,
                           void* res) {
    struct timeval timeout = {4, 0};
    enum clnt_stat s = clnt_call(c, proc, enc, (caddr_t)arg, dec, (caddr_t)res, timeout);
    if (s != RPC_SUCCESS) report(c, name, s);
    return s;
}

static void stat_res(CLIENT* c, const char* name, unsigned proc, xdrproc_t enc, void* arg) {
    sm_stat_res r;
    memset(&r, 0, sizeof r);
    if (call(c, name, proc, enc, arg, (xdrproc_t)xdr_sm_stat_res, &r) == RPC_SUCCESS)
        printf("%s: %s %d\n", name, r.res_stat == STAT_SUCC ? "succ" : "fail", r.state);
}

static void state_only(CLIENT* c, const char* name, unsigned proc, xdrproc_t enc, void* arg) {
    sm_stat r;
    memset(&r, 0, sizeof r);
    if (call(c, name, proc, enc, arg, (xdrproc_t)xdr_sm_stat, &r) == RPC_SUCCESS) printf("%s: state %d\n", name, r.state);
}

static void nothing(CLIENT* c, const char* name, unsigned proc, xdrproc_t enc, void* arg) {
    if (call(c, name, proc, enc, arg, (xdrproc_t)xdr_void, NULL) == RPC_SUCCESS) printf("%s: void\n", name);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: smpeer ADDR NAME STATE MY-NAME\n");
        return 2;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, argv[1], &sin.sin_addr) != 1) return 2;
    unsigned short port = pmap_getport(&sin, SM_PROG, SM_VERS, IPPROTO_UDP);
    printf("port: %u\n", port);
    if (!port) return 1;
    sin.sin_port = htons(port);
    struct timeval wait = {1, 0};
    int sock = RPC_ANYSOCK;
    CLIENT* c = clntudp_create(&sin, SM_PROG, SM_VERS, wait, &sock);
    if (!c) return printf("create: failed\n"), 1;

    nothing(c, "null", SM_NULL, (xdrproc_t)xdr_void, NULL);
    sm_name host = {me};
    stat_res(c, "stat", SM_STAT, (xdrproc_t)xdr_sm_name, &host);
    mon m;
    memset(&m, 0, sizeof m);
    m.mon_id.mon_name = argv[2];
    m.mon_id.my_id = (my_id){argv[4], 100021, 1, 16};
    memcpy(m.priv, "0123456789abcdef", 16);
    stat_res(c, "mon", SM_MON, (xdrproc_t)xdr_mon, &m);
    state_only(c, "unmon", SM_UNMON, (xdrproc_t)xdr_mon_id, &m.mon_id);
    state_only(c, "unmon_all", SM_UNMON_ALL, (xdrproc_t)xdr_my_id, &m.mon_id.my_id);
    nothing(c, "simu_crash", SM_SIMU_CRASH, (xdrproc_t)xdr_void, NULL);
    stat_res(c, "stat after", SM_STAT, (xdrproc_t)xdr_sm_name, &host);
    stat_chge notice = {argv[2], atoi(argv[3])};
    nothing(c, "notify", SM_NOTIFY, (xdrproc_t)xdr_stat_chge, &notice);
    nothing(c, "proc 7", 7, (xdrproc_t)xdr_void, NULL);
    clnt_destroy(c);

    sock = RPC_ANYSOCK;
    c = clntudp_create(&sin, SM_PROG, 2, wait, &sock);
    if (!c) return printf("create: failed\n"), 1;
    nothing(c, "version 2", SM_NULL, (xdrproc_t)xdr_void, NULL);
    clnt_destroy(c);
    return 0;
}
