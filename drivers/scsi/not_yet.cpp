// Mid-layer services that later work builds; until then each says it cannot.
#include <tavek/scsi.h>
#include <tavek/errno.h>

extern "C" {
// The device ioctls, door locking and media checks among them.
int scsi_ioctl(scsi_device*, int, void*) { return -EINVAL; }
}
