/*
 * Builds an emulated Amiga from a MachineConfig and connects its parts. The constructor creates
 * RAM, chips, expansion boards and the processor, maps them on the bus, sets the state the
 * firmware leaves and then joins the parts with callbacks. Interrupts run from the devices as
 * numbered INT2 or INT6 sources into Paula, from there as a level to the accelerator registers,
 * and on to the processor's external interrupt. Media are attached in a second stage through
 * attach_drives, which reports failures as text and schedules timed media changes last, once the
 * drives exist.
 */
#include "board/machine.h"
#include "zorro/gvp_parallel.h"
#include "zorro/ne2000_boards.h"
#include "zorro/lance_boards.h"
#include "zorro/video_board.h"
#include "zorro/cv64_board.h"
#include "zorro/retinaz3_board.h"
#include "zorro/cv3d_board.h"
#include "scsi/scsi_target.h"
#include "scsi/test_host_board.h"
#include <ctime>

namespace ruze {

namespace {

// Reads the host time as UTC, not local time. Months are moved from 0-11 to 1-12 and the year
// keeps two digits: tm_year 124 (2024) becomes 24.
ClockTime host_clock_now() {
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    ClockTime t;
    // tm_sec can be 60 in a leap second, which is not a normal clock reading, so it is held at 59.
    t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    t.minute = tm.tm_min;
    t.hour = tm.tm_hour;
    t.day = tm.tm_mday;
    t.month = tm.tm_mon + 1;
    t.year = tm.tm_year % 100;
    t.weekday = tm.tm_wday;
    return t;
}

CpuConfig cpu_config(const MachineConfig& c) {
    CpuConfig cc;
    cc.pvr = c.pvr;
    cc.core_hz = c.core_hz;
    cc.bus_hz = c.bus_hz;
    cc.strict = c.strict;
    cc.tlb = c.tlb;
    cc.strict_user_alignment = c.strict_user_alignment;
    cc.jit = c.jit;
    return cc;
}

// With the IP bit set in the MSR, PowerPC exceptions vector to 0xfff00000 and up. map_memory backs
// this range with board RAM.
constexpr uint32_t vector_window = 0xfff00000, vector_window_size = 0x80000;

} // namespace

// The order of construction matters. Chips get raw pointers and references to RAM and to one
// another, so the RAM comes first and each chip follows the ones it uses. Boards must exist before
// map_memory attaches them, and the callbacks are joined near the end.
Machine::Machine(const MachineConfig& config) : config_(config) {
    board_ram_ = GuestRam(config_.ram_size);
    chip_ram_ = GuestRam(config_.chip_ram);
    serial_ = std::make_unique<PaulaSerial>(paula_, timeline, config_.colorclock_hz());
    audio_ = std::make_unique<PaulaAudio>(paula_, timeline, config_.colorclock_hz(), chip_ram_.data(), config_.chip_ram);
    // The custom chips receive chip RAM only when chip_display is set; otherwise they get a null
    // pointer and size 0.
    custom_ = std::make_unique<CustomChips>(config_.chips, timeline, paula_, *serial_, *audio_, config_.colorclock_hz(),
                                           config_.custom_access_ps, config_.chip_display ? chip_ram_.data() : nullptr,
                                           config_.chip_display ? config_.chip_ram : 0);
    disk_ = std::make_unique<PaulaDisk>(paula_, timeline, chip_ram_.data(), config_.chip_ram);
    custom_->set_disk(disk_.get());
    // The two CIAs differ in their fifth value. CIA A is given the frame rate and CIA B the
    // horizontal line rate, 15625 Hz for PAL or 15734 Hz for NTSC, matching the signals that drive
    // their time-of-day counters on an Amiga.
    Cia::Config a{"CIA A", true, config_.eclock_hz, config_.cia_access_eclocks, config_.chips.frame_hz, config_.open_bus};
    Cia::Config b{"CIA B", false, config_.eclock_hz, config_.cia_access_eclocks,
                  config_.pal ? 15625u : 15734u, config_.open_bus};
    cia_a_ = std::make_unique<Cia>(a, timeline);
    cia_b_ = std::make_unique<Cia>(b, timeline);
    keyboard_ = std::make_unique<AmigaKeyboard>(timeline, *cia_a_);
    clock_ = std::make_unique<BatteryClock>(config_.clock_style, config_.clock_start.value_or(host_clock_now()),
                                           config_.clock_stuck, timeline);
    // The 12-hour option takes effect only for the a2000 style of clock, where it clears register
    // 15; with another style it is ignored here.
    if (config_.clock_12_hour && config_.clock_style == BatteryClock::Style::a2000)
        clock_->write_register(15, 0);
    if (config_.gayle) {
        // The network configuration is optional, so a null pointer stands for no card. A card is
        // listed under pcmcia_net_board, because it has no index in zorro_.
        gayle_ = std::make_unique<Gayle>(config_.pcmcia_cis, config_.pcmcia_net ? &*config_.pcmcia_net : nullptr);
        if (gayle_->net_card())
            ethernet_.push_back({pcmcia_net_board, &gayle_->net_card()->chip(),
                                config_.pcmcia_net->kind == PcmciaNetConfig::Kind::ne1000 ? "ne1000" : "ne2000"});
    }
    if (config_.gayle_ide != GayleIdeStyle::none)
        gayle_ide_ = std::make_unique<GayleIde>(config_.gayle_ide == GayleIdeStyle::a4000 ? GayleIde::Style::a4000
                                                                                         : GayleIde::Style::a1200,
                                               config_.ide_doubler);
    // The register answers at offset 2 of the window that map_devices puts at 0xde0000, hence the
    // address in its name.
    if (config_.rekick_register) rekick_ = std::make_unique<LatchRegister>("register 0xde0002", 2);
    // Bus numbers are positions in scsi_buses_: the A3000 controller first, then the A4000T one,
    // then expansion boards in configuration order. With A3000 SCSI and one expansion SCSI board,
    // the board is bus 1. ScsiDriveConfig::bus uses these numbers, so changing the order would
    // move drives to other controllers.
    if (config_.a3000_scsi) {
        a3000_scsi_ = std::make_unique<WdScsiBoard>(WdBoardKind::a3000, AutoConfigRom{}, 0, config_.wd_part, 0, timeline);
        a3000_scsi_->chip().set_late_reselect(config_.wd_late_reselect);
        a3000_scsi_->chip().set_stuck_select(config_.wd_stuck_select);
        scsi_buses_.push_back(&a3000_scsi_->scsi_bus());
    }
    if (config_.a4000t_scsi) {
        a4000t_scsi_ = std::make_unique<Ncr710Board>(Ncr710BoardKind::a4000t, AutoConfigRom{}, 0, 0, timeline);
        // n is taken before the push_back below, so it equals this controller's own bus number.
        // Both n and name are held by value in the callback.
        a4000t_scsi_->chip().on_log = [this, n = scsi_buses_.size(), name = a4000t_scsi_->name()](const std::string& t) {
            log(LogKind::board, name + " " + std::to_string(n) + ": " + t);
        };
        scsi_buses_.push_back(&a4000t_scsi_->scsi_bus());
    }
    // Each pass adds exactly one board, in configuration order, so zorro_[i] always belongs to
    // config_.zorro[i]. ide_channel and attach_printers cast by that index; a branch that added no
    // board, or two, would break them.
    for (const ZorroBoardConfig& z : config_.zorro) {
        if (z.kind == ZorroBoardConfig::Kind::memory) zorro_.push_back(std::make_unique<ZorroMemoryBoard>(z.rom, z.address, z.size));
        else if (z.kind == ZorroBoardConfig::Kind::ide) {
            auto board = std::make_unique<ZorroIdeBoard>(z.ide, z.rom, z.address);
            if (z.ethernet && z.ide == ZorroIdeKind::xsurf) {
                board->fit_ethernet(z.net);
                // zorro_.size() is read before the board is added, so it is the index the board is
                // about to get. The other Ethernet branches do the same.
                ethernet_.push_back({zorro_.size(), board->ethernet(), "xsurf"});
            }
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::ariadne2) {
            auto board = std::make_unique<Ariadne2Board>(z.rom, z.address, z.net);
            ethernet_.push_back({zorro_.size(), &board->chip(), "ariadne2"});
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::hydra) {
            auto board = std::make_unique<HydraBoard>(z.rom, z.address, z.net);
            ethernet_.push_back({zorro_.size(), &board->chip(), "hydra"});
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::a2065) {
            auto board = std::make_unique<A2065Board>(z.rom, z.address, z.net);
            ethernet_.push_back({zorro_.size(), &board->chip(), "a2065"});
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::ariadne) {
            auto board = std::make_unique<AriadneBoard>(z.rom, z.address, z.net);
            ethernet_.push_back({zorro_.size(), &board->chip(), "ariadne"});
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::ioblix) {
            auto board = std::make_unique<IoblixBoard>(z.rom, z.address, z.index, z.uarts, timeline);
            // The typed list holds a plain pointer while zorro_ owns the board. Moving the
            // unique_ptr does not move the board, so the pointer stays valid.
            ioblix_.push_back(board.get());
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::a2232) {
            auto board = std::make_unique<A2232Board>(z.rom, z.address, z.a2232, timeline);
            board->log = [this, n = a2232_.size()](const std::string& t) {
                log(LogKind::board, "a2232." + std::to_string(n) + ": " + t);
            };
            a2232_.push_back(board.get());
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::gvp_parallel)
            zorro_.push_back(std::make_unique<ZorroGvpParallelBoard>(z.rom, z.address, timeline));
        else if (z.kind == ZorroBoardConfig::Kind::wd33c93) {
            // The board takes one extra value, the first configured word, or 0 if the list is
            // empty.
            auto board = std::make_unique<WdScsiBoard>(z.wd, z.rom, z.address, config_.wd_part,
                                                       z.words.empty() ? 0 : z.words[0].value, timeline);
            board->chip().set_late_reselect(config_.wd_late_reselect);
            board->chip().set_stuck_select(config_.wd_stuck_select);
            scsi_buses_.push_back(&board->scsi_bus());
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::esp) {
            auto board = std::make_unique<EspScsiBoard>(z.esp, z.rom, z.address, config_.esp_part, timeline);
            board->chip().on_log = [this, n = scsi_buses_.size(), name = board->name()](const std::string& t) {
                log(LogKind::board, name + " " + std::to_string(n) + ": " + t);
            };
            scsi_buses_.push_back(&board->scsi_bus());
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::ncr710) {
            auto board = std::make_unique<Ncr710Board>(z.ncr710, z.rom, z.address, z.size, timeline);
            board->set_cached_registers(z.ncr_cached_registers);
            board->chip().on_log = [this, n = scsi_buses_.size(), name = board->name()](const std::string& t) {
                log(LogKind::board, name + " " + std::to_string(n) + ": " + t);
            };
            scsi_buses_.push_back(&board->scsi_bus());
            // Only expansion boards enter this list; the built-in A4000T controller is not part of
            // it.
            scripts_boards_.push_back(board.get());
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::scsi_test_host) {
            auto board = std::make_unique<ScsiTestHost>(z.rom, z.address, z.index, timeline);
            board->on_log = [this](const std::string& text) { log(LogKind::board, text); };
            scsi_buses_.push_back(&board->scsi_bus());
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::video && (z.video == "fm2" || z.video == "rainbow2")) {
            // This test must stay ahead of the general video branch, which would otherwise turn
            // both names into a Cirrus board of the default kind.
            auto board = std::make_unique<FrameMasterBoard>(z.rom, z.address, z.video == "rainbow2", config_.pal);
            video_boards_.push_back(board.get());
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::video) {
            static const std::pair<const char*, CirrusKind> kinds[] = {
                {"sd64", CirrusKind::sd64}, {"piccolo", CirrusKind::piccolo}, {"picasso", CirrusKind::picasso},
                {"spectrum", CirrusKind::spectrum}, {"picasso4", CirrusKind::picasso4}};
            // A name missing from the table falls back to piccolo, although z.video is still
            // passed on as the screen name.
            CirrusKind kind = CirrusKind::piccolo;
            for (auto& [n, k] : kinds) if (z.video == n) kind = k;
            auto board = std::make_unique<CirrusBoard>(z.rom, z.address, z.size, kind, z.video);
            video_boards_.push_back(board.get());
            cirrus_.push_back(board.get());
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::cv64) {
            auto board = std::make_unique<Cv64Board>(z.rom, z.address, z.video_memory);
            video_boards_.push_back(board.get());
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::retinaz3) {
            auto board = std::make_unique<RetinaZ3Board>(z.rom, z.address, z.video);
            video_boards_.push_back(board.get());
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::cv3d) {
            // A window above 4 MB sets the last argument: 0x400000 gives false, 0x1000000 gives
            // true.
            auto board = std::make_unique<Cv3dBoard>(z.rom, z.address, z.size > 0x400000);
            video_boards_.push_back(board.get());
            zorro_.push_back(std::move(board));
        }
        else if (z.kind == ZorroBoardConfig::Kind::video_registers) {
            // The register part comes after its memory part, whose chip it shows.
            CirrusBoard* memory = nullptr;
            // The search covers boards created so far, so the memory part must be listed earlier
            // in the configuration. If several share the name, the last one wins. Without a match,
            // a plain identification board takes the place, which keeps the indices of zorro_ in
            // step.
            for (CirrusBoard* c : cirrus_) if (c->screen_name() == z.video) memory = c;
            if (memory) zorro_.push_back(std::make_unique<CirrusRegisterBoard>(z.rom, z.address, memory->chip()));
            else zorro_.push_back(std::make_unique<ZorroIdBoard>(z.rom, z.address, z.size, z.words));
        }
        else zorro_.push_back(std::make_unique<ZorroIdBoard>(z.rom, z.address, z.size, z.words));
    }
    // Done after the loop so that it reaches the cards of all kinds at once. The number counts
    // across them: an a2065 listed after one ne2000 logs as "a2065.1". The name is looked up by
    // index at the time of the message.
    for (size_t i = 0; i < ethernet_.size(); i++)
        ethernet_[i].chip->log = [this, i](const std::string& t) {
            log(LogKind::board, ethernet_[i].name + "." + std::to_string(i) + ": " + t);
        };
    if (config_.pci_bridge) {
        permedia2_ = std::make_unique<Permedia2Board>();
        // This display is not in zorro_, so map_devices attaches it by itself, and it comes last
        // in video_boards_.
        video_boards_.push_back(permedia2_.get());
    }
    // The disk and accelerator callbacks joined later dereference cpu, so it has to exist before
    // any of them can run.
    cpu = std::make_unique<Cpu>(cpu_config(config_), bus, timeline);
    bus.set_open_bus(config_.open_bus);
    map_memory();
    map_devices();
    // The firmware's settings come before the wiring, so that they log no LED change.
    set_firmware_state();
    wire_interrupts();
    // The host hooks are tested at each call, so they can be set or replaced after construction.
    // With no input hook, fetch_input returns -1.
    serial_->on_transmit = [this](uint8_t b) { if (on_serial_out) on_serial_out(b); };
    serial_->fetch_input = [this]() { return serial_in ? serial_in() : -1; };
    serial_->start_receiver();
    // CIA B's port 0 carries the serial control lines, which go to the host hook; port 1 carries
    // the floppy control lines, which go to the disk controller.
    cia_b_->on_port_output = [this](int port, uint8_t out) {
        if (port == 0 && on_serial_lines) on_serial_lines(out);
        if (port == 1) disk_->port_b_output(out);
    };
    // Disk transfers write chip RAM without passing through the processor, so any code it has kept
    // from that range must be dropped or it could run stale instructions.
    disk_->on_chip_written = [this](uint32_t address, uint32_t length) { cpu->invalidate_code(address, length); };
    disk_->on_lines = [this](uint8_t lines) {
        // Replaces only the disk status bits of CIA A's port. The others, such as the left mouse
        // button, keep their level.
        cia_a_->set_port_pins(0, uint8_t((cia_a_->port_pins(0) & ~PaulaDisk::pra_lines) | lines));
    };
    if (!config_.parallel_capture.empty()) wire_printer();
    // Frames start last, when every callback they may lead to is in place.
    custom_->start_frames();
}

// Called only when a capture file is configured; without one printer_ stays null and
// attach_printers passes over the built-in port.
void Machine::wire_printer() {
    printer_ = std::make_unique<ParallelPrinter>(timeline);
    // A write of the data port pulses /STROBE (the CIA's PC line); the printer answers on
    // /FLAG (acknowledge) and CIA B's BUSY, POUT and SEL inputs (active high).
    cia_a_->on_port_b_handshake = [this](uint8_t data) { printer_->strobe(data); };
    printer_->on_ack = [this] { cia_a_->pulse_flag(); };
    printer_->on_lines = [this] {
        // The mask 0xf8 keeps bits 3 to 7, which include the serial inputs on the same port. SEL
        // (bit 2) is held high, POUT (bit 1) low, and BUSY is bit 0: the low three bits read 4
        // when idle and 5 when busy.
        uint8_t keep = cia_b_->port_pins(0) & 0xf8;
        cia_b_->set_port_pins(0, uint8_t(keep | 0x04 | (printer_->busy() ? 0x01 : 0)));
    };
    // Sets the initial levels, which would otherwise wait for the printer's first line change.
    printer_->on_lines();
}

// Opens one capture file per printer port and returns the first failure as text. The built-in port
// comes first, then each parallel board by its index in the configuration.
std::string Machine::attach_printers() {
    std::string error;
    auto capture = [&](const std::string& path, ParallelPrinter& p) {
        auto c = std::make_unique<PrinterCapture>();
        if (!c->open(path, error)) return false;
        // The callback keeps a plain pointer. captures_ owns the object through a unique_ptr, so
        // the address holds when the vector grows.
        p.on_byte = [file = c.get()](uint8_t b) { file->put(b); };
        captures_.push_back(std::move(c));
        return true;
    };
    if (printer_ && !capture(config_.parallel_capture, *printer_)) return error;
    for (size_t i = 0; i < zorro_.size(); i++)
        if (config_.zorro[i].kind == ZorroBoardConfig::Kind::gvp_parallel &&
            !capture(config_.zorro[i].capture, static_cast<ZorroGvpParallelBoard*>(zorro_[i].get())->printer()))
            return error;
    return "";
}

Machine::~Machine() = default;

// Finds the channel a drive is to sit on, or returns null if the interface is not fitted or the
// channel number is too high.
AtaChannel* Machine::ide_channel(IdeDriveConfig::Interface where, unsigned channel) {
    using I = IdeDriveConfig::Interface;
    if (where == I::gayle) return gayle_ide_ && channel < gayle_ide_->channel_count() ? &gayle_ide_->channel(channel) : nullptr;
    // Any place other than gayle, buddha or catweasel is taken as xsurf, so a new interface value
    // needs its own case here.
    ZorroIdeKind kind = where == I::buddha ? ZorroIdeKind::buddha : where == I::catweasel ? ZorroIdeKind::catweasel
                                                                                          : ZorroIdeKind::xsurf;
    for (size_t i = 0; i < zorro_.size(); i++) {
        const ZorroBoardConfig& z = config_.zorro[i];
        if (z.kind != ZorroBoardConfig::Kind::ide || z.ide != kind) continue;
        auto* board = static_cast<ZorroIdeBoard*>(zorro_[i].get());
        // The search ends at the first board of the kind, even when the channel is out of range; a
        // second board of that kind is not reached.
        return channel < board->channel_count() ? &board->channel(channel) : nullptr;
    }
    return nullptr;
}

std::string Machine::attach_floppies() {
    for (unsigned n = 0; n < config_.floppies.size(); n++) {
        FloppyDriveConfig& f = config_.floppies[n];
        // When no drive kind is given but a file is, the kind follows from the file's size. An
        // unrecognised size leaves f.kind as it was. The probe is opened read-only and released at
        // the end of this block, before insert_floppy opens the file again.
        if (!f.kind_given && !f.medium.file.empty()) {
            FloppyLayout layout;
            FloppyKind kind;
            std::string error;
            std::unique_ptr<DiskImage> probe = DiskImage::open(f.medium.file, true, error);
            if (!probe) return error;
            if (FloppyDisk::kind_for_size(probe->sectors() * DiskImage::sector_size, kind, layout)) f.kind = kind;
        }
        if (f.kind == FloppyKind::none) {
            if (!f.medium.file.empty()) return "floppy " + std::to_string(n) + ": no drive to put " + f.medium.file + " in";
            continue;
        }
        // The drive goes in before its medium, because insert_floppy looks it up in the disk
        // controller and opens the file for that drive's kind.
        disk_->set_drive(n, std::make_unique<FloppyDrive>(f.kind, timeline));
        if (!f.medium.file.empty())
            if (std::string why = insert_floppy(n, f.medium); !why.empty()) return why;
        for (const FloppyDriveConfig::Fault& x : f.faults) disk_->drive(n)->set_fault(x.track, x.fault);
    }
    return "";
}

// The file is opened before the drive is touched, so a failure leaves the drive as it was.
std::string Machine::insert_floppy(unsigned n, const FloppyMedium& medium) {
    FloppyDrive* d = disk_->drive(n);
    if (!d) return "floppy " + std::to_string(n) + ": no such drive";
    std::string error;
    std::unique_ptr<FloppyDisk> f = FloppyDisk::open(medium, d->kind(), error);
    if (!f) return error;
    d->insert(std::move(f));
    return "";
}

void Machine::eject_floppy(unsigned n) {
    if (FloppyDrive* d = disk_->drive(n)) d->eject();
}

void Machine::unplug_floppy(unsigned n) {
    if (FloppyDrive* d = disk_->drive(n)) d->unplug();
}

// Attaches everything with a host file and stops at the first error; an empty text means success.
// What was attached before an error stays attached. SCSI drives come before the media events,
// which look up their drives by position.
std::string Machine::attach_drives() {
    std::string error;
    if (std::string why = attach_floppies(); !why.empty()) return why;
    if (std::string why = attach_printers(); !why.empty()) return why;
    // The log is created before the hard disks, as they take its pointer when they are set up.
    // Without a log file the pointer is null.
    if (!config_.disk_log.empty() && !(disk_log_ = DiskWriteLog::create(config_.disk_log, error))) return error;
    for (const IdeDriveConfig& d : config_.ide_drives) {
        AtaChannel* ch = ide_channel(d.where, d.channel);
        if (!ch) return d.name() + ": the machine has no such IDE channel";
        if (ch->device(d.unit)) return d.name() + ": two drives on one position";
        // CD-ROMs and removable disks speak the packet protocol and have their own attach methods;
        // plain disks continue below.
        if (d.media != IdeDriveConfig::Media::disk) {
            std::string why = d.media == IdeDriveConfig::Media::cdrom ? attach_cdrom(d, *ch) : attach_atapi_disk(d, *ch);
            if (!why.empty()) return why;
            continue;
        }
        std::unique_ptr<DiskImage> image = DiskImage::open(d.file, d.read_only, error);
        if (!image) return error;
        auto dev = std::make_unique<AtaDevice>(d.name(), d.drive, *image, timeline, ch->taskfile(), d.unit);
        dev->write_log = disk_log_.get();
        // The device was built with a reference to this image. Moving the unique_ptr into
        // disk_images_ hands over ownership and leaves the image at the same address.
        disk_images_.push_back(std::move(image));
        ch->attach(d.unit, std::move(dev));
    }
    if (std::string why = attach_scsi_drives(); !why.empty()) return why;
    return schedule_media_events();
}

// Several entries may share a bus and id and differ in lun. The first of them creates the target,
// and each entry then adds its own unit.
std::string Machine::attach_scsi_drives() {
    for (const ScsiDriveConfig& d : config_.scsi_drives) {
        if (d.bus >= scsi_buses_.size()) return d.name() + ": the machine has no such SCSI board";
        ScsiBus& bus = *scsi_buses_[d.bus];
        if (!bus.target(d.id)) {
            // One target per id; what it does on the bus comes from all its units' switches.
            ScsiTargetConfig t = d.target;
            // The switches of all units at this id are merged: flags by OR, numbers by maximum. If
            // lun 0 has parity_every 0 and lun 1 has 5, the target uses 5, whichever is listed
            // first.
            for (const ScsiDriveConfig& o : config_.scsi_drives) {
                if (o.bus != d.bus || o.id != d.id) continue;
                t.reject_sdtr |= o.target.reject_sdtr;
                t.reject_wdtr |= o.target.reject_wdtr;
                t.disconnect |= o.target.disconnect;
                t.cdb_byte_phases |= o.target.cdb_byte_phases;
                t.parity_every = std::max(t.parity_every, o.target.parity_every);
                t.odd_message = std::max(t.odd_message, o.target.odd_message);
                t.sdtr_period = std::max(t.sdtr_period, o.target.sdtr_period);
                t.stray_reselect |= o.target.stray_reselect;
                t.bad_ending |= o.target.bad_ending;
            }
            bus.attach(std::make_unique<ScsiTarget>(d.id, t, timeline));
        }
        ScsiTarget& target = *bus.target(d.id);
        if (target.unit(d.lun)) return d.name() + ": two units at one address";
        std::string error;
        if (d.cdrom) {
            CdromConfig c = d.cd;
            c.scsi = true;
            // The maker in the first eight characters, as INQUIRY puts it.
            c.model = d.unit.vendor + std::string(8 - std::min<size_t>(8, d.unit.vendor.size()), ' ') + d.unit.model;
            auto drive = std::make_unique<CdromDrive>(c, timeline);
            // A drive without a file is still attached, just with no disc in it.
            if (!d.file.empty()) {
                std::unique_ptr<CdImage> disc = CdImage::open(d.file, error);
                if (!disc) return d.name() + ": " + error;
                // The session text is applied before the disc goes into the drive, so an invalid
                // one ends the setup with an error.
                if (!d.sessions.empty() && !(error = disc->set_sessions(d.sessions)).empty())
                    return d.name() + ": " + error;
                drive->set_disc(0, std::move(disc));
            }
            // The target gets a plain pointer, and scsi_units_ below keeps the drive alive.
            target.set_unit(d.lun, drive.get(), d.unit);
            scsi_units_.push_back({d.bus, d.id, d.lun, nullptr, std::move(drive)});
            continue;
        }
        AtapiDiskConfig c;
        c.model = d.unit.model;
        c.fixed = !d.unit.removable;
        c.write_protected = d.read_only;
        auto disk = std::make_unique<AtapiDisk>(c, timeline);
        std::unique_ptr<DiskImage> image = DiskImage::open(d.file, d.read_only, error);
        if (!image) return d.name() + ": " + error;
        disk->set_disk(std::move(image), false);
        disk->write_log = disk_log_.get();
        disk->log_name = d.name();
        target.set_unit(d.lun, disk.get(), d.unit);
        // An entry has either a disk or a CD-ROM and null for the other. scsi_disk and scsi_cdrom
        // depend on this to tell the two apart.
        scsi_units_.push_back({d.bus, d.id, d.lun, std::move(disk), nullptr});
    }
    return "";
}

// Returns null both when nothing is at the address and when the unit there is a CD-ROM.
AtapiDisk* Machine::scsi_disk(unsigned bus, unsigned id, unsigned lun) const {
    for (const ScsiUnit& u : scsi_units_)
        if (u.bus == bus && u.id == id && u.lun == lun) return u.disk.get();
    return nullptr;
}

CdromDrive* Machine::scsi_cdrom(unsigned bus, unsigned id, unsigned lun) const {
    for (const ScsiUnit& u : scsi_units_)
        if (u.bus == bus && u.id == id && u.lun == lun) return u.cdrom.get();
    return nullptr;
}

std::string Machine::attach_cdrom(const IdeDriveConfig& d, AtaChannel& ch) {
    auto drive = std::make_unique<CdromDrive>(d.cdrom, timeline);
    // An empty name leaves its slot empty without shifting the rest: with three entries and the
    // middle one empty, discs go into slots 0 and 2.
    for (size_t slot = 0; slot < d.slot_files.size(); slot++) {
        if (d.slot_files[slot].empty()) continue;
        std::string error;
        std::unique_ptr<CdImage> disc = CdImage::open(d.slot_files[slot], error);
        if (!disc) return d.name() + ": " + error;
        if (!d.cdrom.sessions.empty() && !(error = disc->set_sessions(d.cdrom.sessions)).empty())
            return d.name() + ": " + error;
        drive->set_disc(unsigned(slot), std::move(disc));
    }
    ch.attach(d.unit, std::make_unique<AtapiDevice>(d.name(), d.atapi, *drive, timeline, ch.taskfile(), d.unit));
    // The ATAPI device above refers to the drive, which packet_drives_ owns from here on.
    packet_drives_.push_back({d.where, d.channel, d.unit, std::move(drive), nullptr});
    return "";
}

std::string Machine::attach_atapi_disk(const IdeDriveConfig& d, AtaChannel& ch) {
    auto drive = std::make_unique<AtapiDisk>(d.removable, timeline);
    if (!d.file.empty()) {
        std::string error;
        std::unique_ptr<DiskImage> image = DiskImage::open(d.file, d.read_only, error);
        if (!image) return d.name() + ": " + error;
        drive->set_disk(std::move(image));
    }
    // A copy, because the model check below may change packet_settle; the configured value in
    // d.atapi stays untouched.
    AtapiConfig transport = d.atapi;
    // This drive loses a packet that comes sooner than three jiffies after it asked.
    if (d.removable.model == "IOMEGA ZIP 100 ATAPI") transport.packet_settle = 20 * ps_per_second / 1000;
    ch.attach(d.unit, std::make_unique<AtapiDevice>(d.name(), transport, *drive, timeline, ch.taskfile(), d.unit));
    packet_drives_.push_back({d.where, d.channel, d.unit, nullptr, std::move(drive)});
    return "";
}

// Like scsi_disk, but for packet drives on IDE: a CD-ROM at the position also gives null.
AtapiDisk* Machine::atapi_disk(IdeDriveConfig::Interface where, unsigned channel, unsigned unit) const {
    for (const PacketDrive& p : packet_drives_)
        if (p.where == where && p.channel == channel && p.unit == unit) return p.disk.get();
    return nullptr;
}

CdromDrive* Machine::cdrom(IdeDriveConfig::Interface where, unsigned channel, unsigned unit) const {
    for (const PacketDrive& p : packet_drives_)
        if (p.where == where && p.channel == channel && p.unit == unit) return p.cdrom.get();
    return nullptr;
}

// Checks one event for a removable disk and puts it on the timeline. An image to insert is opened
// here, so a bad file is reported before the run.
std::string Machine::schedule_disk_event(const MediaEvent& e, AtapiDisk& disk, const std::string& name) {
    // The shared_ptr around the unique_ptr lets the callback be copied; capturing the unique_ptr
    // itself would make the lambda move-only.
    auto image = std::make_shared<std::unique_ptr<DiskImage>>();
    if (e.action == MediaEvent::Action::insert) {
        std::string error;
        *image = DiskImage::open(e.file, false, error);
        if (!*image) return "-media-event: " + error;
    }
    if (e.action == MediaEvent::Action::open_tray || e.action == MediaEvent::Action::close)
        return "-media-event: a removable disk has no tray (" + name + ")";
    auto when = Picoseconds(e.seconds * double(ps_per_second));
    // disk refers to the drive itself, not to a local variable. Its owner, scsi_units_ or
    // packet_drives_, must keep it until the event has run.
    timeline.schedule(when, [this, &disk, e, image, name]() mutable {
        // Tray actions were turned away above, so whatever is not an eject is an insert. The image
        // is moved out, which empties the shared holder.
        bool done = e.action == MediaEvent::Action::eject ? disk.host_eject() : disk.host_insert(std::move(*image));
        if (!done) log(LogKind::board, name + ": the door is locked; the drive refused the media event");
    });
    return "";
}

// Resolves each event to a drive by position and schedules it; the first event that cannot work
// ends the setup with an error text.
std::string Machine::schedule_media_events() {
    for (const MediaEvent& e : config_.media_events) {
        // A position yields a CD-ROM or a disk, not both, because an entry in either unit list
        // fills only one of the two pointers.
        CdromDrive* drive = e.scsi ? scsi_cdrom(e.bus, e.id, e.lun) : cdrom(e.where, e.channel, e.unit);
        AtapiDisk* disk = e.scsi ? scsi_disk(e.bus, e.id, e.lun) : atapi_disk(e.where, e.channel, e.unit);
        // These two configurations are filled in only to get the position's name for messages.
        IdeDriveConfig at;
        at.where = e.where;
        at.channel = e.channel;
        at.unit = e.unit;
        ScsiDriveConfig sat;
        sat.bus = e.bus;
        sat.id = e.id;
        sat.lun = e.lun;
        std::string position = e.scsi ? sat.name() : at.name();
        // SCSI hard disks and removable ones are both AtapiDisk objects, so the configuration has
        // to tell them apart. The matching entry is found by bus, id and lun.
        if (disk && e.scsi) {
            for (const ScsiDriveConfig& d : config_.scsi_drives)
                if (d.bus == e.bus && d.id == e.id && d.lun == e.lun && !d.unit.removable)
                    return "-media-event: " + position + " is a fixed disk (removable=on makes it removable)";
        }
        if (disk) {
            if (std::string why = schedule_disk_event(e, *disk, position); !why.empty()) return why;
            continue;
        }
        if (!drive) return "-media-event: no CD-ROM drive or removable disk at " + position;
        // The disc is opened now, so that a bad file stops the run before it starts.
        auto disc = std::make_shared<std::unique_ptr<CdImage>>();
        if (e.action == MediaEvent::Action::insert) {
            std::string error;
            *disc = CdImage::open(e.file, error);
            if (!*disc) return "-media-event: " + error;
        }
        std::string name = position;
        auto when = Picoseconds(e.seconds * double(ps_per_second));
        timeline.schedule(when, [this, drive, e, disc, name]() mutable {
            // Closing the tray reports no result, so done keeps its initial value and no refusal
            // is logged for it.
            bool done = true;
            switch (e.action) {
            case MediaEvent::Action::eject: done = drive->host_eject(); break;
            case MediaEvent::Action::open_tray: done = drive->host_open_tray(); break;
            case MediaEvent::Action::close: drive->host_close_tray(); break;
            case MediaEvent::Action::insert: {
                if (*disc) done = drive->host_insert(std::move(*disc));
                break;
            }
            }
            if (!done) log(LogKind::board, name + ": the door is locked; the drive refused the media event");
        });
    }
    return "";
}

// Changes only bits 3 to 5 of CIA B's port 0: with pins 0xff and a current level of 0x04 the port
// reads 0x3c. Bits 0 to 2 belong to the printer, which masks in the opposite way.
void Machine::set_serial_line_pins(uint8_t pins) {
    uint8_t keep = cia_b_->port_pins(0) & 0xc7;
    cia_b_->set_port_pins(0, uint8_t(keep | (pins & 0x38)));
}

// Messages are dropped while no on_log hook is set. The device callbacks end here, so a hook
// installed later still receives their messages.
void Machine::log(LogKind kind, const std::string& text) {
    if (on_log) on_log(kind, text);
}

void Machine::map_memory() {
    bus.map_ram(config_.ram_base, config_.ram_size, board_ram_.data(), "board RAM");
    // The window shows the last 512 KB of board RAM a second time, so a write through one address
    // is seen through the other. With 64 MB the window starts at RAM offset 0x3f80000. RAM smaller
    // than the window would put the pointer before the buffer.
    bus.map_ram(vector_window, vector_window_size, board_ram_.data() + config_.ram_size - vector_window_size,
                "vector window (board RAM)");
    // Chip RAM repeats through its 2 MB decode range.
    for (uint32_t at = 0; config_.chip_ram && at < 0x200000; at += config_.chip_ram)
        bus.map_ram(at, config_.chip_ram, chip_ram_.data(), "chip RAM");
    // The bus is given a pointer into extra_ram_, so that storage has to live as long as the
    // mapping.
    for (const MemoryChunk& c : config_.extra_chunks) {
        extra_ram_.emplace_back(c.size);
        bus.map_ram(c.address, c.size, extra_ram_.back().data(), "main-board Fast RAM");
    }
    for (size_t i = 0; i < zorro_.size(); i++) {
        // Each board gets its own source number, by which Paula can tell apart the boards sharing
        // INT2 and INT6. The callbacks are set before attach, so the board can already use them
        // there.
        unsigned source = source_zorro + unsigned(i);
        zorro_[i]->int2 = [this, source](bool on) { paula_.set_int2(source, on); };
        zorro_[i]->int6 = [this, source](bool on) { paula_.set_int6(source, on); };
        zorro_[i]->attach(bus);
    }
}

void Machine::map_devices() {
    bus.map_device(CustomChips::base, CustomChips::window, custom_.get(), "custom chips");
    bus.map_device(0xbfe000, 0x1000, cia_a_.get(), "CIA A");
    bus.map_device(0xbfd000, 0x1000, cia_b_.get(), "CIA B");
    bus.map_device(Accelerator::base, Accelerator::window, &accelerator_, "accelerator registers");
    bus.map_device(BatteryClock::base, BatteryClock::window, clock_.get(), "battery clock");
    // A machine without Gayle has nothing mapped here for it or for the PCMCIA space.
    if (gayle_) {
        bus.map_device(Gayle::regs_base, Gayle::regs_window, gayle_.get(), "Gayle");
        bus.map_device(Gayle::CardSpace::base, Gayle::CardSpace::window, &gayle_->card_space(), "PCMCIA");
    }
    if (gayle_ide_) bus.map_device(gayle_ide_->window_base(), GayleIde::window, gayle_ide_.get(), "Gayle IDE");
    // Built-in SCSI controllers are wired like expansion boards, but with INT2 alone and a fixed
    // source number of their own.
    if (a3000_scsi_) {
        a3000_scsi_->int2 = [this](bool on) { paula_.set_int2(source_a3000_scsi(), on); };
        a3000_scsi_->attach(bus);
    }
    if (a4000t_scsi_) {
        a4000t_scsi_->int2 = [this](bool on) { paula_.set_int2(source_a4000t_scsi(), on); };
        a4000t_scsi_->attach(bus);
    }
    if (permedia2_) permedia2_->attach(bus);
    if (rekick_) {
        bus.map_device(0xde0000, 0x1000, rekick_.get(), "register 0xde0002");
        rekick_->log = [this](const std::string& t) { log(LogKind::board, t); };
    }
}

// Runs after set_firmware_state, because the first port writes would otherwise reach the LED
// callback below. CIA A reports on INT2 and CIA B on INT6.
void Machine::wire_interrupts() {
    cia_a_->on_irq = [this](bool on) { paula_.set_int2(source_cia, on); };
    cia_b_->on_irq = [this](bool on) { paula_.set_int6(source_cia, on); };
    // If an a1200-style IDE interface is configured without Gayle, the second branch below applies
    // and it drives INT2 directly.
    if (gayle_) gayle_->on_int2 = [this](bool on) { paula_.set_int2(source_gayle, on); };
    // The A1200 interface interrupts through Gayle's request register; the A4000 one
    // drives INT2 itself.
    if (gayle_ide_ && gayle_ide_->style() == GayleIde::Style::a1200 && gayle_)
        gayle_ide_->on_line_change = [this](bool on) { gayle_->set_ide_irq(on); };
    else if (gayle_ide_)
        gayle_ide_->on_line_change = [this](bool on) { paula_.set_int2(source_ide(), on); };
    // Paula reduces its sources to one level. The accelerator registers take that level and decide
    // through on_int when the processor sees an external interrupt.
    paula_.on_level_change = [this](int level) { accelerator_.set_paula_level(level); };
    accelerator_.set_raw_report(config_.ipl_raw_report);
    accelerator_.on_int = [this](bool on) { cpu->set_external_interrupt(on); };
    // The event is recorded before the stop request, because halted_by_board is the stop reason
    // for both a restart and a power-off; board_event_ tells them apart.
    accelerator_.on_restart = [this] {
        board_event_ = BoardEvent::restart;
        cpu->request_stop(StopReason::halted_by_board);
    };
    accelerator_.on_power_off = [this] {
        board_event_ = BoardEvent::power_off;
        cpu->request_stop(StopReason::halted_by_board);
    };
    accelerator_.log = [this](const std::string& t) { log(LogKind::board, t); };
    audio_->log = [this](const std::string& t) { log(LogKind::audio, t); };
    // The Amiga acknowledges a key by switching CIA A's serial port direction in control register
    // A, so the keyboard has to see these writes.
    cia_a_->on_control_a = [this](uint8_t cra) { keyboard_->control_a_written(cra); };
    cia_a_->on_port_output = [this](int port, uint8_t out) {
        if (port != 0) return;
        bool bright = !(out & 0x02);   // /LED: low is bright
        // The port is also written for other bits, so a message is logged only when the LED's
        // state differs from the last one.
        if (bright != led_bright_) {
            led_bright_ = bright;
            log(LogKind::led, bright ? "power LED bright" : "power LED dim");
        }
    };
}

// The mouse object takes all buttons, but the left one is also a CIA A input, bit 6 and active
// low: from 0xff, pressing gives 0xbf. With config_.mouse_button set, releasing it does not raise
// the pin, so the button counts as held throughout.
void Machine::set_mouse_button(AmigaMouse::Button b, bool down) {
    custom_->mouse().set_button(b, down);
    if (b != AmigaMouse::left) return;
    uint8_t pins = cia_a_->port_pins(0);
    cia_a_->set_port_pins(0, down || config_.mouse_button ? pins & ~0x40 : pins | 0x40);
}

void Machine::set_firmware_state() {
    // What the Amiga side leaves: OVL and /LED as outputs with the overlay off (chip RAM at
    // 0) and the LED bright; the left mouse button as the configuration says.
    cia_a_->set_port_pins(0, config_.mouse_button ? 0xbf : 0xff);
    // The levels are written before the direction. Bits 0 and 1 of 0xfc are zero, so both lines
    // are already low when DDRA value 0x03 turns them into outputs; the other way round they would
    // first drive whatever the latch held.
    cia_a_->write_register(Cia::pra, 0xfc);
    cia_a_->write_register(Cia::ddra, 0x03);
}

} // namespace ruze
