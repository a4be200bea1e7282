// /proc/net/rpc: a file per client or served program with its call statistics.
#include <tavek/rpc_clnt.h>
#include <tavek/rpc_stats.h>
#include <tavek/rpc_debug.h>
#include <tavek/proc_fs.h>
#include <tavek/kernel.h>

extern "C" {
// Publishes call statistics as text files under /proc/net/rpc. Registering creates the directory
// on first use and adds an entry whose data pointer is the statistics record itself, so the record
// must outlive the entry. A read formats the full text into the page again, and finish then picks
// the part that was asked for.
proc_entry* proc_net_rpc = nullptr;
}

namespace {

// Appends to the page; the text never runs past PAGE_SIZE - 1 bytes.
struct page_text {
    char* page;
    int len = 0;
    void add(const char* fmt, ...) __printf(2, 3) {
        if (len >= int(PAGE_SIZE) - 1) return;
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf(page + len, PAGE_SIZE - size_t(len), fmt, args);
        va_end(args);
        // vsnprintf returns the length the full text would have had, even if it was cut. With
        // 4096-byte pages, len 4090 and a text of 20, the sum is 4110 and is brought back to 4095.
        len += n;
        if (len > int(PAGE_SIZE) - 1) len = int(PAGE_SIZE) - 1;
    }
};

// Selects the part from offset on. With 300 bytes of text and a count of 200, offset 0 returns
// 200, offset 200 returns the last 100 and sets eof, and offset 300 returns 0 with eof.
int finish(page_text& t, char** start, long offset, int count, int* eof) {
    if (offset >= t.len) {
        *start = t.page;
        *eof = 1;
        return 0;
    }
    *start = t.page + offset;
    int rest = t.len - int(offset);
    if (rest <= count) *eof = 1;
    return rest < count ? rest : count;
}

void make_dir() {
    if (proc_net_rpc) return;
    rpc_dprintk(RPCDBG_STATS, "RPC: registering /proc/net/rpc\n");
    proc_net_rpc = proc_mkdir("net/rpc", nullptr);
}

}  // namespace

extern "C" {

int rpc_proc_read(char* page, char** start, long offset, int count, int* eof, void* data) {
    auto* st = static_cast<rpc_stats*>(data);
    page_text t{page};
    t.add("net %d %d %d %d\n", st->netcnt, st->netudpcnt, st->nettcpcnt, st->nettcpconn);
    t.add("rpc %d %d %d\n", st->rpccnt, st->rpcretrans, st->rpcauthrefresh);
    rpc_program* prog = st->program;
    for (unsigned i = 0; prog && i < prog->nrvers; i++) {
        rpc_version* v = prog->version[i];
        // The version table may have gaps.
        if (!v) continue;
        t.add("proc%d %d", int(v->number), int(v->nprocs));
        for (unsigned j = 0; j < v->nprocs; j++) t.add(" %d", int(v->procs[j].count));
        t.add("\n");
    }
    return finish(t, start, offset, count, eof);
}

int svc_proc_read(char* page, char** start, long offset, int count, int* eof, void* data) {
    auto* st = static_cast<svc_stats*>(data);
    page_text t{page};
    t.add("net %d %d %d %d\n", st->netcnt, st->netudpcnt, st->nettcpcnt, st->nettcpconn);
    // The second number is the sum of the three that follow it.
    t.add("rpc %d %d %d %d %d\n", st->rpccnt, st->rpcbadfmt + st->rpcbadauth + st->rpcbadclnt, st->rpcbadfmt,
          st->rpcbadauth, st->rpcbadclnt);
    svc_program* prog = st->program;
    for (unsigned i = 0; prog && i < prog->nrvers; i++) {
        svc_version* v = prog->versions[i];
        if (!v || !v->procs) continue;
        // The version is printed as its index in the table, unlike the client file, which prints
        // the number stored in the version.
        t.add("proc%d %d", int(i), int(v->nprocs));
        for (unsigned j = 0; j < v->nprocs; j++) t.add(" %d", int(v->procs[j].count));
        t.add("\n");
    }
    return finish(t, start, offset, count, eof);
}

void rpc_proc_register(rpc_stats* stats) {
    make_dir();
    // Without the directory or a program there is no file; the counters themselves do not depend
    // on it.
    if (!proc_net_rpc || !stats->program) return;
    rpc_dprintk(RPCDBG_STATS, "RPC: registering /proc/net/rpc/%s\n", stats->program->name);
    if (proc_entry* e = create_proc_entry(stats->program->name, 0, proc_net_rpc)) {
        e->read_proc = rpc_proc_read;
        e->data = stats;
    }
}

void rpc_proc_unregister(const char* name) {
    if (proc_net_rpc) remove_proc_entry(name, proc_net_rpc);
}

void svc_proc_register(svc_stats* stats) {
    make_dir();
    if (!proc_net_rpc || !stats->program) return;
    if (proc_entry* e = create_proc_entry(stats->program->name, 0, proc_net_rpc)) {
        e->read_proc = svc_proc_read;
        e->data = stats;
    }
}

void svc_proc_unregister(const char* name) { rpc_proc_unregister(name); }

}
