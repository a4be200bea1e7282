// Test fixture: another holder of Paula's audio registers, while it is loaded.
#include <tavek/ioport.h>
#include <tavek/errno.h>
#include <tavek/module.h>

MODULE_KERNEL_VERSION;

extern "C" {
int init_module() { return __request_region(&iomem_resource, 0xdff0a0, 64, "modcheck_paula") ? 0 : -EBUSY; }
void cleanup_module() { __release_region(&iomem_resource, 0xdff0a0, 64); }
}
