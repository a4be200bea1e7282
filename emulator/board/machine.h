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
    std::unique_ptr<Cpu> cpu;

    // The devices, for the program that runs the machine and for tests; they reach each other
    // through what they are wired to here, never through the machine.
    PaulaInterrupts& paula() { return paula_; }
    PaulaSerial& serial() { return *serial_; }
    PaulaAudio& audio() { return *audio_; }
    CustomChips& custom() { return *custom_; }
    Cia& cia_a() { return *cia_a_; }
    AmigaKeyboard* keyboard() { return keyboard_.get(); }   // none on some models
    Accelerator& accelerator() { return accelerator_; }
    GuestRam& board_ram() { return board_ram_; }
    const GuestRam& board_ram() const { return board_ram_; }
    GuestRam& chip_ram() { return chip_ram_; }
    const GuestRam& chip_ram() const { return chip_ram_; }
    GayleIde* gayle_ide() { return gayle_ide_.get(); }
    ParallelPrinter* printer() { return printer_.get(); }
    Ncr710Board* a4000t_scsi() { return a4000t_scsi_.get(); }
    const std::vector<std::unique_ptr<ZorroBoard>>& zorro() const { return zorro_; }
    const std::vector<Ncr710Board*>& scripts_boards() const { return scripts_boards_; }
    const std::vector<A2232Board*>& a2232() const { return a2232_; }
    const std::vector<IoblixBoard*>& ioblix() const { return ioblix_; }
    const std::vector<VideoBoard*>& video_boards() const { return video_boards_; }
    const std::vector<ScsiBus*>& scsi_buses() const { return scsi_buses_; }
    // The Ethernet chips on the boards, by the index of their board in zorro().
    struct EthernetChip { size_t board; NetChip* chip; std::string name; };
    const std::vector<EthernetChip>& ethernet() const { return ethernet_; }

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
    unsigned source_ide() const { return source_zorro + unsigned(zorro_.size()); }

private:
    GuestRam board_ram_, chip_ram_;
    std::vector<GuestRam> extra_ram_;
    PaulaInterrupts paula_;
    std::unique_ptr<PaulaSerial> serial_;
    std::unique_ptr<PaulaAudio> audio_;
    std::unique_ptr<PaulaDisk> disk_;
    std::unique_ptr<CustomChips> custom_;
    std::unique_ptr<Cia> cia_a_, cia_b_;
    std::unique_ptr<AmigaKeyboard> keyboard_;
    Accelerator accelerator_;
    std::unique_ptr<BatteryClock> clock_;
    std::unique_ptr<Gayle> gayle_;
    std::unique_ptr<GayleIde> gayle_ide_;
    std::unique_ptr<LatchRegister> rekick_;
    std::vector<std::unique_ptr<ZorroBoard>> zorro_;
    std::unique_ptr<WdScsiBoard> a3000_scsi_;   // the A3000's built-in controller (SCSI bus 0)
    std::unique_ptr<Ncr710Board> a4000t_scsi_;  // the A4000T's built-in 53C710 (SCSI bus 0)
    std::vector<Ncr710Board*> scripts_boards_;  // the Zorro and accelerator SCSI boards with a SCRIPTS chip
    std::vector<A2232Board*> a2232_;      // the A2232 boards among them, in order
    std::vector<IoblixBoard*> ioblix_;    // the IOBlix boards among them, in order
    std::unique_ptr<Permedia2Board> permedia2_;    // behind the PCI bridge
    std::vector<VideoBoard*> video_boards_;   // the graphics boards, Zorro and PCI, in order
    std::vector<CirrusBoard*> cirrus_;    // the Cirrus Logic boards among them
    std::vector<ScsiBus*> scsi_buses_;    // the buses of the SCSI boards among them, in order
    std::vector<EthernetChip> ethernet_;
    // The printer on the built-in port (CIA A port B, the CIA B busy/paper/select lines).
    std::unique_ptr<ParallelPrinter> printer_;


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
