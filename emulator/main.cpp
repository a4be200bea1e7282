// ruze: the RUZE machine emulator. Builds the machine, loads the kernel and runs it until the
// guest powers off, halts, restarts or panics, or a guard ends the run.
#include <cstdio>
#include <new>
#include <string>
#include <vector>
#include "board/machine_config.h"
#include "host/options.h"
#include "host/run_control.h"

using namespace ruze;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == "-cpu" && args[i + 1] == "help") {
            for (const CpuModelName& c : cpu_model_names()) printf("%-10s pvr 0x%08x  %s\n", c.name, c.pvr, c.description);
            return exit_power_off;
        }
        if (args[i] == "-machine" && args[i + 1] == "help") {
            for (const std::string& name : machine_preset_names()) {
                MachineConfig c;
                machine_preset(name, c);
                printf("%-8s model %2u, chip set %u, pvr 0x%08x, %u MB at 0x%08x, bus %.2f MHz\n", name.c_str(), c.model,
                       c.chipset, c.pvr, c.ram_size >> 20, c.ram_base, double(c.bus_hz) / 1e6);
            }
            return exit_power_off;
        }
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
    // Under a memory limit any allocation can fail: say so instead of aborting.
    try {
        return run_machine(options);
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "ruze: out of memory\n");
        return exit_error;
    }
}
