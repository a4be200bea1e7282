// A RUZE machine built from its configuration: the devices wired to the physical bus and to
// each other, the interrupt path down to the processor, and what the board signals to the
// program that runs it (restart, power-off, log lines).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "board/accelerator.h"
#include "board/battery_clock.h"
#include "board/cia.h"
#include "board/custom_chips.h"
#include "board/dp8390.h"
#include "board/gayle.h"
#include "board/gayle_ide.h"
#include "board/guest_ram.h"
#include "board/latch_register.h"
#include "board/machine_config.h"
#include "board/paula_audio.h"
#include "board/paula_disk.h"
#include "board/paula_interrupts.h"
#include "board/paula_serial.h"
#include "board/physical_bus.h"
#include "timeline/timeline.h"
#include "cpu/cpu.h"
#include "backend/disk_image.h"
#include "backend/disk_write_log.h"
#include "scsi/scsi_bus.h"
#include "zorro/ioblix_board.h"
#include "backend/parallel_printer.h"
#include "zorro/zorro_board.h"

namespace ruze {

class VideoBoard;
class Permedia2Board;
class CirrusBoard;

class Machine {
public:
    explicit Machine(const MachineConfig& config);
    ~Machine();

    const MachineConfig& config() const { return config_; }

    // What the board asked for since the run began.
    enum class BoardEvent { none, restart, power_off };
    BoardEvent board_event() const { return board_event_; }

    // Lines for the LED/beep log and the board-register log.
    enum class LogKind { led, audio, board };
    std::function<void(LogKind, const std::string&)> on_log;
    void log(LogKind kind, const std::string& text);

    // Host side of the serial port.
    std::function<void(uint8_t)> on_serial_out;
    std::function<int()> serial_in;
    // The modem lines on CIA B port A: the outputs DTR (bit 7) and RTS (bit 6) as the guest
    // drives them, and the inputs CD (bit 5), CTS (bit 4) and DSR (bit 3); low = asserted.
    std::function<void(uint8_t port_a)> on_serial_lines;
    void set_serial_line_pins(uint8_t pins);

    bool power_led_bright() const { return led_bright_; }

    // The keyboard on CIA A's serial line, and the mouse's buttons (the left one is a pin of
    // CIA A's port A).
    void set_mouse_button(AmigaMouse::Button b, bool down);

    Timeline timeline;
    PhysicalBus bus;
    GuestRam board_ram, chip_ram;
    std::vector<GuestRam> extra_ram;
    PaulaInterrupts paula;
    std::unique_ptr<PaulaSerial> serial;
    std::unique_ptr<PaulaAudio> audio;
    std::unique_ptr<PaulaDisk> disk;
    std::unique_ptr<CustomChips> custom;
    std::unique_ptr<Cia> cia_a, cia_b;
    std::unique_ptr<AmigaKeyboard> keyboard;
    Accelerator accelerator;
    std::unique_ptr<BatteryClock> clock;
    std::unique_ptr<Gayle> gayle;
    std::unique_ptr<GayleIde> gayle_ide;
    std::unique_ptr<LatchRegister> rekick;
    std::vector<std::unique_ptr<ZorroBoard>> zorro;
    std::unique_ptr<WdScsiBoard> a3000_scsi;   // the A3000's built-in controller (SCSI bus 0)
    std::unique_ptr<Ncr710Board> a4000t_scsi;  // the A4000T's built-in 53C710 (SCSI bus 0)
    std::vector<Ncr710Board*> scripts_boards;  // the Zorro and accelerator SCSI boards with a SCRIPTS chip
    std::vector<A2232Board*> a2232;      // the A2232 boards among them, in order
    std::vector<IoblixBoard*> ioblix;    // the IOBlix boards among them, in order
    std::unique_ptr<Permedia2Board> permedia2;    // behind the PCI bridge
    std::vector<VideoBoard*> video_boards;
    std::vector<CirrusBoard*> cirrus;             // the Cirrus Logic boards among them   // the graphics boards, Zorro and PCI, in order
    std::vector<ScsiBus*> scsi_buses;    // the buses of the SCSI boards among them, in order
    // The Ethernet chips on them, by the index of their board in `zorro`.
    struct EthernetChip { size_t board; NetChip* chip; std::string name; };
    std::vector<EthernetChip> ethernet;
    std::unique_ptr<Cpu> cpu;
    // The printer on the built-in port (CIA A port B, the CIA B busy/paper/select lines).
    std::unique_ptr<ParallelPrinter> printer;

    // Open the configured drives' images (and the write log) and put the drives on their
    // channels; the error text when a file cannot be used.
    std::string attach_drives();
    // The host's hand on a floppy drive: a disk in (the error text when it cannot go in) or out.
    std::string insert_floppy(unsigned drive, const FloppyMedium& medium);
    void eject_floppy(unsigned drive);
    void unplug_floppy(unsigned drive);
    // The channel a drive configuration names, or null when the machine has none such.
    AtaChannel* ide_channel(IdeDriveConfig::Interface where, unsigned channel);
    // The CD-ROM drive at a position, or null.
    CdromDrive* cdrom(IdeDriveConfig::Interface where, unsigned channel, unsigned unit) const;
    AtapiDisk* atapi_disk(IdeDriveConfig::Interface where, unsigned channel, unsigned unit) const;
    // The SCSI unit at a position (bus: the SCSI board), or null.
    AtapiDisk* scsi_disk(unsigned bus, unsigned id, unsigned lun) const;
    CdromDrive* scsi_cdrom(unsigned bus, unsigned id, unsigned lun) const;

    // Interrupt sources sharing INT2 and INT6 (Zorro boards from source_zorro on, one each).
    enum : unsigned { source_cia = 0, source_gayle = 1, source_zorro = 2 };
    unsigned source_a3000_scsi() const { return source_ide() + 1; }
    unsigned source_a4000t_scsi() const { return source_ide() + 2; }
    // The A4000's IDE line sits after the Zorro boards.
    unsigned source_ide() const { return source_zorro + unsigned(zorro.size()); }

private:
    void wire_interrupts();
    std::string attach_floppies();
    std::string attach_printers();
    void wire_printer();
    void map_memory();
    void map_devices();
    void set_firmware_state();

    MachineConfig config_;
    std::string attach_cdrom(const IdeDriveConfig& d, AtaChannel& ch);
    std::string attach_atapi_disk(const IdeDriveConfig& d, AtaChannel& ch);
    std::string attach_scsi_drives();
    struct ScsiUnit {
        unsigned bus, id, lun;
        std::unique_ptr<AtapiDisk> disk;
        std::unique_ptr<CdromDrive> cdrom;
    };
    std::vector<ScsiUnit> scsi_units_;
    std::string schedule_media_events();
    std::string schedule_disk_event(const MediaEvent& e, AtapiDisk& disk, const std::string& name);
    std::vector<std::unique_ptr<DiskImage>> disk_images_;
    struct PacketDrive {
        IdeDriveConfig::Interface where;
        unsigned channel, unit;
        std::unique_ptr<CdromDrive> cdrom;
        std::unique_ptr<AtapiDisk> disk;
    };
    std::vector<PacketDrive> packet_drives_;
    std::unique_ptr<DiskWriteLog> disk_log_;
    std::vector<std::unique_ptr<PrinterCapture>> captures_;
    BoardEvent board_event_ = BoardEvent::none;
    bool led_bright_ = true;
};

} // namespace ruze
