// The permission check of NFS inodes: the mode bits here, and the server's ACCESS where the
// version has one and the local answer may be wrong (privileges, or a refusal).
#include <tavek/nfs_fs.h>
#include <tavek/rpc_clnt.h>
#include <tavek/namei.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <tavek/errno.h>

extern "C" int nfs_access_check(inode* i, int mask) {
    int error = vfs_permission(i, mask);
    const nfs_version_ops* ops = NFS_PROTO(i);
    if (!ops->access || error == -EROFS) return error;
    // The override capabilities make a local refusal doubtful, and a refusal may be the
    // server's to reverse; otherwise the mode bits decide.
    bool privileged = capable(CAP_DAC_OVERRIDE) || capable(CAP_DAC_READ_SEARCH);
    if (!privileged && current->fsuid != 0 && current->fsgid != 0 && error != -EACCES) return error;
    error = ops->access(i, mask, 0);
    if (error == -EACCES && NFS_CLIENT(i)->drop_privilege && current->uid != 0 && current->gid != 0 &&
        (current->fsuid != current->uid || current->fsgid != current->gid))
        error = ops->access(i, mask, 1);
    return error;
}
