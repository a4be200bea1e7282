// The production image runs no in-kernel tests: its hooks do nothing. The test image links
// the runner's hooks instead of this file.
#include <tavek/init.h>

extern "C" {
void ktest_boot_hook() {}
void ktest_init_hook() {}
}
