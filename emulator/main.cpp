// ruze: the RUZE machine emulator. Builds the machine, loads the kernel and runs it until the
// guest powers off, halts, restarts or panics, or a guard ends the run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "board/elf_image.h"
#include "board/loader.h"
#include "board/machine.h"
#include "host/console_watch.h"
#include "host/gdb_stub.h"
#include "host/options.h"
#include "host/run_control.h"
#include "host/serial_backend.h"

using namespace ruze;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "-cpu" && args[i + 1] == "help") {
            for (const CpuModelName& c : cpu_model_names()) printf("%-10s pvr 0x%08x  %s\n", c.name, c.pvr, c.description);
            return exit_power_off;
        }
    RunOptions options;
    std::string error = parse_options(args, options);
    if (options.help) {
        fputs(usage_text().c_str(), stdout);
        return exit_power_off;
    }
    if (!error.empty()) {
        fprintf(stderr, "ruze: %s\n", error.c_str());
        return exit_usage;
    }
    return run_machine(options);
}
