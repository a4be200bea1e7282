// The taint text of crash reports: whether proprietary or forced modules were loaded.
#include <tavek/kmod.h>
#include <tavek/kernel.h>


extern "C" {
constinit int module_load_status = 0;
}

namespace {
constinit char tainted_buffer[20];
}

extern "C" const char* tainted_text() {
    int status = module_load_status;
    if (!status) {
        snprintf(tainted_buffer, sizeof tainted_buffer, "Not tainted");
    } else {
        snprintf(tainted_buffer, sizeof tainted_buffer, "Tainted: %c%c", status & 1 ? 'P' : 'G',
                 status & 2 ? 'F' : ' ');
    }
    return tainted_buffer;
}
