// NFS statuses to the system's error numbers. Version 2 shares the numbers of the version-3
// statuses it has; the version-3 conditions without a system number get 521 to 528, except
// NOTSUPP, which programs know as EOPNOTSUPP (an own number reached them as an unknown error).
#include <tavek/nfs_fs.h>
#include <tavek/errno.h>

namespace {

struct status_row {
    int status;
    int error;
};

constexpr status_row nfs_status_table[] = {
    {0, 0},           {1, EPERM},       {2, ENOENT},   {5, EIO},      {6, ENXIO},
    {13, EACCES},     {17, EEXIST},     {18, EXDEV},   {19, ENODEV},  {20, ENOTDIR},
    {21, EISDIR},     {22, EINVAL},     {27, EFBIG},   {28, ENOSPC},  {30, EROFS},
    {31, EMLINK},     {63, ENAMETOOLONG}, {66, ENOTEMPTY}, {69, EDQUOT}, {70, ESTALE},
    {71, EREMOTE},    {10001, 521},     {10002, 522},  {10003, 523},  {10004, EOPNOTSUPP},
    {10005, 525},     {10006, 526},     {10007, 527},  {10008, 528},
};

}  // namespace

extern "C" int nfs_stat_to_errno(int status) {
    for (const auto& row : nfs_status_table)
        if (row.status == status) return row.error;
    printk("<3>nfs_stat_to_errno: bad nfs status return value: %d\n", status);
    return EIO;
}
