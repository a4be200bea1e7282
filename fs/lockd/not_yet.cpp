// The lock manager's server-side files, locks and shares, not built yet. They are reached only
// through a file server's hook; without that state every such request is refused honestly,
// and there is nothing to mark, free or retry.
#include <tavek/lockd.h>

extern "C" {

u32 nlm_file_lookup(svc_request*, nlm_server_file** result, nfs_handle*) {
    *result = nullptr;
    return NLM_LCK_DENIED_NOLOCKS;
}
void nlm_release_file(nlm_server_file*) {}
file* nlm_server_file_open(nlm_server_file*) { return nullptr; }
u32 nlmsvc_lock(svc_request*, nlm_server_file*, nlm_lock*, int, nlm_cookie*) { return NLM_LCK_DENIED_NOLOCKS; }
u32 nlmsvc_testlock(nlm_server_file*, nlm_lock*, nlm_lock*) { return NLM_LCK_DENIED_NOLOCKS; }
u32 nlmsvc_unlock(nlm_server_file*, nlm_lock*) { return NLM_LCK_DENIED_NOLOCKS; }
u32 nlmsvc_cancel(nlm_server_file*, nlm_lock*) { return NLM_LCK_DENIED_NOLOCKS; }
long nlmsvc_retry_blocked() { return 0x7fffffff; }
u32 nlmsvc_share_file(nlm_host*, nlm_server_file*, nlm_args*) { return NLM_LCK_DENIED_NOLOCKS; }
u32 nlmsvc_unshare_file(nlm_host*, nlm_server_file*, nlm_args*) { return NLM_LCK_DENIED_NOLOCKS; }
void nlmsvc_mark_resources() {}
void nlmsvc_free_host_resources(nlm_host*) {}
void nlmsvc_invalidate_client(void*) {}

}
