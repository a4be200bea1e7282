// Everything that describes one RUZE machine: the Amiga model around the accelerator, the
// processor, memory, clocks and the Zorro boards the firmware configured. The presets are
// the machines users pick with -machine; options then change single fields.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "board/ata_device.h"
#include "board/atapi_device.h"
#include "board/atapi_disk.h"
#include "board/cdrom_drive.h"
#include "board/battery_clock.h"
#include "board/custom_chips.h"
#include "backend/floppy_disk.h"
#include "scsi/scsi_target.h"
#include "board/dp8390.h"
#include "board/pcmcia_net.h"
#include "zorro/a2232_board.h"
#include "zorro/ide_boards.h"
#include "zorro/zorro_board.h"
#include "scsi/esp_boards.h"
#include "scsi/wd_boards.h"
#include "zorro/ncr710_boards.h"

namespace ruze {

// The board number an Ethernet port names for the card in the PCMCIA slot.
constexpr size_t pcmcia_net_board = ~size_t(0);

struct ZorroBoardConfig {
    enum class Kind { memory, id_words, ide, ioblix, gvp_parallel, a2232, scsi_test_host, ariadne2, hydra, a2065, ariadne, video, video_registers, wd33c93, esp, cv64, retinaz3, cv3d, ncr710 } kind = Kind::id_words;
    AutoConfigRom rom;
    uint32_t address = 0, size = 0;
    std::vector<ZorroIdBoard::Word> words;
    ZorroIdeKind ide = ZorroIdeKind::buddha;   // which board, for Kind::ide
    unsigned index = 0, uarts = 4;             // Kind::ioblix, scsi_test_host: the board's number; channels fitted
    std::string capture{};                     // Kind::gvp_parallel: the printer's capture file
    A2232Settings a2232{};                     // for Kind::a2232
    WdBoardKind wd = WdBoardKind::a2091;       // for Kind::wd33c93 (a GVP's sub-type word is words[0])
    EspBoardKind esp = EspBoardKind::oktagon;  // for Kind::esp
    Ncr710BoardKind ncr710 = Ncr710BoardKind::a4091;   // for Kind::ncr710
    bool ncr_cached_registers = false;   // the register window behaves as cached memory
    // The Ethernet chip: Kinds ariadne2, hydra, a2065 and ariadne always have one, an X-Surf when -net xsurf fits it.
    bool ethernet = false;
    NetChipSettings net{};
    std::string video{};                       // Kind::video: the board's screen name (fm2, rainbow2, ...)
    uint32_t video_memory = 0;                 // Kind::cv64: bytes of video memory fitted
};

// A drive on one of the machine's IDE channels, backed by an image file.
struct IdeDriveConfig {
    enum class Interface { gayle, buddha, catweasel, xsurf } where = Interface::gayle;
    enum class Media { disk, cdrom, atapi_disk } media = Media::disk;
    unsigned channel = 0, unit = 0;
    std::string file;
    bool read_only = false;           // the file stays untouched; writes live in memory
    AtaDriveConfig drive;
    // ATAPI drives: the transport, the CD-ROM command set and a changer's discs by slot
    // (empty: none; slot 0 is `file`).
    AtapiConfig atapi;
    CdromConfig cdrom;
    AtapiDiskConfig removable;
    std::vector<std::string> slot_files;
    // The name in the write log: "gayle.0.0" for interface, channel, unit.
    std::string name() const;
};

// A logical unit on a SCSI bus (-drive if=scsi), backed by an image file.
struct ScsiDriveConfig {
    unsigned bus = 0, id = 0, lun = 0;   // bus: the SCSI board, in the order -scsi-board gives them
    std::string file;                    // a CD-ROM without one has an empty tray
    bool cdrom = false;
    bool read_only = false;              // the file stays untouched and the unit is write-protected
    std::vector<uint32_t> sessions;      // a CD-ROM's session table (sessions= key)
    ScsiTargetConfig target;             // the target's behaviour, merged over its LUNs
    ScsiUnitConfig unit;
    CdromConfig cd;                      // a CD-ROM unit's faults
    // The name in the write log: "scsi.0.3.0" for bus, id and LUN.
    std::string name() const;
};

// A host-side event at a drive: the tray, or a disc taken out or put in.
struct MediaEvent {
    double seconds = 0;               // virtual time
    IdeDriveConfig::Interface where = IdeDriveConfig::Interface::gayle;
    unsigned channel = 0, unit = 0;
    enum class Action { eject, insert, close, open_tray } action = Action::eject;
    bool scsi = false;                // a SCSI unit: bus (the SCSI board), id and LUN instead
    unsigned bus = 0, id = 0, lun = 0;
    std::string file;                 // for insert
};

// One of the four floppy positions on the drive lines.
struct FloppyDriveConfig {
    FloppyKind kind = FloppyKind::none;
    bool kind_given = false;          // else an inserted image's size decides
    FloppyMedium medium;              // no file: the drive is empty
    struct Fault { unsigned track; TrackFault fault; };
    std::vector<Fault> faults;
};

enum class GayleIdeStyle { none, a4000, a1200 };

struct MemoryChunk { uint32_t address, size; };

struct MachineConfig {
    std::string preset = "a4000";
    unsigned model = 11;              // the Amiga model number of the boot record
    // Processor.
    uint32_t pvr = 0x00090204;
    uint64_t core_hz = 200'000'000;
    uint64_t bus_hz = 66'666'667;
    bool strict = false;
    bool tlb = true;                  // the processor's translation cache
    bool strict_user_alignment = false;
    bool jit = false;                 // straight runs as generated host code (-jit; on by default where the host has it)
    uint32_t hid0 = 0x0000c000;       // caches on, as the firmware leaves them
    std::optional<uint32_t> hid1, l2cr, l3cr;
    // Memory.
    uint32_t ram_base = 0x08000000;
    uint32_t ram_size = 64u << 20;
    bool rom_shadow = false;          // the 512 KB below the vector window hold a ROM copy
    uint32_t chip_ram = 2u << 20;
    std::vector<MemoryChunk> extra_chunks;   // main-board Fast RAM and the like
    // Amiga side.
    unsigned chipset = 3;             // 1 OCS, 2 ECS, 3 AGA
    ChipIdentity chips;
    bool pal = true;
    uint64_t eclock_hz = 709379;
    unsigned power_hz = 50;
    unsigned cia_access_eclocks = 1;
    uint64_t custom_access_ps = 0;    // fixed cost of a custom-chip access
    bool chip_display = true;         // the picture side of the custom chips ("-display off": none)
    BatteryClock::Style clock_style = BatteryClock::Style::a3000;
    std::optional<ClockTime> clock_start;   // none: the host's clock (UTC)
    bool clock_stuck = false;
    bool clock_12_hour = false;
    bool gayle = false;
    std::vector<uint8_t> pcmcia_cis;  // empty: no card in the slot
    std::optional<PcmciaNetConfig> pcmcia_net;   // a network card in the slot (-net ne2000|ne1000)
    bool rekick_register = false;     // the byte register at 0xde0002
    bool pci_bridge = false;
    bool board_scsi = false;
    bool a3000_scsi = false;          // the A3000's built-in WD33C93 controller at 0xdd0000 (SCSI bus 0)
    bool a4000t_scsi = false;         // the A4000T's built-in 53C710 at 0xdd0040 (SCSI bus 0)
    Wd33c93::Part wd_part = Wd33c93::Part::b;   // every WD33C93 of the machine
    bool wd_late_reselect = false, wd_stuck_select = false;   // -wd33c93-fault
    Esp::Part esp_part = Esp::Part::fas216;     // every 53C9x of the machine
    bool mouse_button = false;        // left button held from the start
    bool ipl_raw_report = false;
    uint8_t open_bus = 0xff;
    std::vector<ZorroBoardConfig> zorro;
    // IDE.
    GayleIdeStyle gayle_ide = GayleIdeStyle::none;
    bool ide_doubler = false;
    std::vector<IdeDriveConfig> ide_drives;
    std::vector<ScsiDriveConfig> scsi_drives;
    std::string disk_log;             // -disk-log: every sector write and cache flush
    std::vector<MediaEvent> media_events;
    std::string parallel_capture;     // -parallel: a printer on the built-in port
    // Floppy drives 0-3; every Amiga has its DD 3.5" drive 0.
    std::array<FloppyDriveConfig, 4> floppies{FloppyDriveConfig{.kind = FloppyKind::dd35}};

    uint64_t colorclock_hz() const { return 5 * eclock_hz; }
    // Bytes of board RAM the firmware reports: less the vector window (and the ROM copy).
    uint32_t reported_ram() const { return ram_size - (rom_shadow ? 0x100000 : 0x80000); }
    // Switch between PAL and NTSC timing, with the matching chip identification.
    void set_video_standard(bool pal_timing);
};

// Preset by name (a4000, a1200, a3000, a4000t); false when unknown.
bool machine_preset(const std::string& name, MachineConfig& out);
const std::vector<std::string>& machine_preset_names();

struct CpuModelName { const char* name; uint32_t pvr; const char* description; };
const std::vector<CpuModelName>& cpu_model_names();
std::optional<uint32_t> cpu_pvr_by_name(const std::string& name);

} // namespace ruze
