// The ruze command line: options in the style of machine emulators, parsed into the
// machine's configuration and the run's settings.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "board/loader.h"
#include "board/machine_config.h"
#include "host/port_options.h"

namespace ruze {

struct RunOptions {
    MachineConfig machine;
    std::string kernel, initrd, append;
    bool has_initrd = false;
    std::string serial = "stdio";
    std::string serial_lines;            // -serial-lines fd:N
    std::string serial_record;           // -serial-record FILE
    std::vector<BoardPortBackend> port_backends;   // -port NAME=BACKEND
    std::vector<BoardPortEvent> port_events;       // -port-event SECONDS:NAME:LINES
    // -net BOARD,...: the host end of an Ethernet chip (the board's index in machine.zorro).
    struct NetPort { size_t board = 0; std::string kind, tap, pcap; };
    std::vector<NetPort> net_ports;
    // -pace: virtual time kept to wall time; by default while a peer with real timers is attached.
    enum class Pace { automatic, on, off } pace = Pace::automatic;
    std::string keyboard, mouse;         // -keyboard, -mouse: where the typing comes from
    // -key-at: a key sent the Nth time the processor reaches an address, its interrupt taken
    // before the next instruction (for races that need an interrupt at one exact place).
    struct KeyAt { uint32_t address = 0; uint64_t hit = 0; uint8_t code = 0; };
    std::optional<KeyAt> key_at;
    std::optional<int> gdb_port;
    bool wait_for_debugger = false;      // -S
    bool jit_asked = false;              // -jit on given: refuse to run without generated code
    uint64_t icount_limit = 0;           // 0: none
    double virtual_timeout = 0;          // seconds of emulated time, 0: none
    double wall_timeout = 0;             // seconds of host time, 0: none
    // -watch-heartbeat TEXT:SECONDS: a console line holding TEXT at least every SECONDS of
    // emulated time, or the run ends (exit 7).
    std::string heartbeat_text;
    double heartbeat_seconds = 0;
    std::string led_log;
    std::string audio_wav;
    bool trace_exceptions = false;
    bool trace_board = false;
    bool trace_instructions = false;
    bool trace_display = false;
    std::string display_path, display_trigger;   // -display png:PATH[,of=SCREEN][,on=TEXT]
    std::string display_screen;                  // empty: the chip set's
    bool help = false;
    bool stats = false;                  // -stats: the end-of-run statistics line
    // Test inputs: records the loader adds or leaves out, and faults at chosen moments.
    std::vector<BootRecord> extra_records;
    bool no_records = false;
    enum class Fault { nmi, machine_check, smi, thermal, reset, spurious_int };
    struct Injection { Fault fault; double at_seconds; };
    std::vector<Injection> injections;
    // Disks the host takes out of or puts into a floppy drive at an emulated time.
    struct FloppyEvent { double at_seconds; unsigned drive; bool eject; FloppyMedium medium; bool unplug = false; };
    std::vector<FloppyEvent> floppy_events;
};

// Empty text on success; otherwise the usage error to print.
std::string parse_options(const std::vector<std::string>& args, RunOptions& out);
std::string usage_text();
// The floppy options (-fd0..-fd3, -floppy, -fd-type, -fd-event, -fd-fault); empty on success.
std::string parse_floppy_option(const std::string& option, const std::string& value, RunOptions& o);
// -net BOARD[,tap=IFNAME][,mac=…][,pcap=FILE][,fault=KIND@N]; the check after all options
// that every port still has its board. Empty on success.
std::string parse_net_option(const std::string& value, RunOptions& o);
std::string check_net_ports(const RunOptions& o);

// Option values: a number in C notation (no sign), and on/off (yes/no, 1/0).
bool number(const std::string& text, uint64_t& out);
bool on_off(const std::string& text, bool& out);
// The first free 64 KB of the Zorro II I/O space from 0xe90000, or 0.
uint32_t free_io_slot(const MachineConfig& m);
// One Zorro IDE board of that kind, unless the machine has one already; empty on success.
std::string add_ide_board(MachineConfig& m, ZorroIdeKind kind);
// The SCSI options: a -drive spec with if=scsi, -scsi-board NAME, and the check that every
// unit has its board and an address of its own; empty on success.
bool scsi_drive_spec(const std::string& spec);
std::string parse_scsi_drive(const std::string& spec, ScsiDriveConfig& d);
std::string add_scsi_board(MachineConfig& m, const std::string& name);
std::string check_scsi_drives(const MachineConfig& m);

} // namespace ruze
