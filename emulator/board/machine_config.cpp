#include "board/machine_config.h"

namespace ruze {

namespace {

// Boards of the reference tower: an 8 MB Zorro II RAM board, a GVP board whose product
// code is shared and told apart by the word at +0x8000, and one of a maker the kernel's
// name table does not know.
std::vector<ZorroBoardConfig> tower_boards() {
    ZorroBoardConfig ram{ZorroBoardConfig::Kind::memory, {}, 0x00200000, 0x00800000, {}};
    ram.rom.type = zorro_type_z2 | zorro_type_memory | 0x00;   // size code 0: 8 MB
    ram.rom.manufacturer = 0x0202;
    ram.rom.product = 0x0a;
    ram.rom.serial = 1;
    ZorroBoardConfig gvp{ZorroBoardConfig::Kind::id_words, {}, 0x00e90000, 0x00010000, {{0x8000, 0x0020}}};
    gvp.rom.type = zorro_type_z2 | 0x01;                        // size code 1: 64 KB
    gvp.rom.manufacturer = 0x07e1;
    gvp.rom.product = 0x0b;
    gvp.rom.serial = 2;
    ZorroBoardConfig stranger{ZorroBoardConfig::Kind::id_words, {}, 0x00ea0000, 0x00010000, {}};
    stranger.rom.type = zorro_type_z2 | 0x01;
    stranger.rom.manufacturer = 0x7777;
    stranger.rom.product = 0x01;
    stranger.rom.serial = 3;
    return {ram, gvp, stranger};
}

MachineConfig a4000() {
    MachineConfig c;
    c.preset = "a4000";
    c.model = 11;
    c.pvr = 0x00090204;
    c.bus_hz = 66'666'667;
    c.chipset = 3;
    c.chips = {0x22, 0x00f8, true, 50};
    c.clock_style = BatteryClock::Style::a3000;
    c.extra_chunks = {{0x07000000, 0x01000000}};
    c.board_scsi = true;
    c.zorro = tower_boards();
    c.gayle_ide = GayleIdeStyle::a4000;
    return c;
}

MachineConfig a1200() {
    MachineConfig c;
    c.preset = "a1200";
    c.model = 5;
    c.pvr = 0x00060101;
    c.bus_hz = 66'666'667;
    c.ram_size = 32u << 20;
    c.chipset = 3;
    c.chips = {0x22, 0x00f8, true, 50};
    // The trapdoor board sees the CIAs at half the speed; the kernel halves its count on
    // this model to make up for it.
    c.cia_access_eclocks = 2;
    c.clock_style = BatteryClock::Style::a2000;
    c.gayle = true;
    c.gayle_ide = GayleIdeStyle::a1200;
    return c;
}

MachineConfig a3000() {
    MachineConfig c;
    c.preset = "a3000";
    c.model = 8;
    c.pvr = 0x00084202;
    c.l2cr = 0xa0000000;     // enabled, 512 KB
    c.bus_hz = 60'000'000;
    c.chipset = 2;
    c.chips = {0x20, 0xfffc, true, 50};
    c.clock_style = BatteryClock::Style::a3000;
    c.rekick_register = true;
    c.a3000_scsi = true;
    c.zorro = tower_boards();
    c.zorro.pop_back();
    return c;
}

MachineConfig a4000t() {
    MachineConfig c = a4000();
    c.preset = "a4000t";
    c.a4000t_scsi = true;
    c.model = 12;
    c.pvr = 0x80010200;
    c.l3cr = 0x80000000;
    return c;
}

} // namespace

std::string IdeDriveConfig::name() const {
    static const char* const names[] = {"gayle", "buddha", "catweasel", "xsurf"};
    return std::string(names[unsigned(where)]) + "." + std::to_string(channel) + "." + std::to_string(unit);
}

std::string ScsiDriveConfig::name() const {
    return "scsi." + std::to_string(bus) + "." + std::to_string(id) + "." + std::to_string(lun);
}

void MachineConfig::set_video_standard(bool pal_timing) {
    pal = pal_timing;
    eclock_hz = pal ? 709379 : 715909;
    power_hz = pal ? 50 : 60;
    chips.pal = pal;
    chips.frame_hz = pal ? 50 : 60;
    // The identification's 0x10 bit is the NTSC variant of the same chip.
    if (chips.agnus_id != 0x7f) chips.agnus_id = uint8_t((chips.agnus_id & ~0x10) | (pal ? 0 : 0x10));
}

bool machine_preset(const std::string& name, MachineConfig& out) {
    if (name == "a4000") out = a4000();
    else if (name == "a1200") out = a1200();
    else if (name == "a3000") out = a3000();
    else if (name == "a4000t") out = a4000t();
    else return false;
    return true;
}

const std::vector<std::string>& machine_preset_names() {
    static const std::vector<std::string> names = {"a4000", "a1200", "a3000", "a4000t"};
    return names;
}

const std::vector<CpuModelName>& cpu_model_names() {
    // One name per row of the kernel's processor table, with a version value that row takes.
    static const std::vector<CpuModelName> names = {
        {"601", 0x00010001, "601"},
        {"603", 0x00030001, "603"},
        {"603e", 0x00060101, "603e"},
        {"603ev", 0x00070101, "603ev"},
        {"604", 0x00040103, "604"},
        {"604e", 0x00090204, "604e"},
        {"604r", 0x00091101, "604r"},
        {"604ev", 0x000a0101, "604ev"},
        {"750", 0x00084202, "740/750 (exact version)"},
        {"755", 0x00083203, "745/755"},
        {"750cx", 0x00082201, "750CX"},
        {"750fx", 0x70000200, "750FX (exact version)"},
        {"750fx-pll", 0x70000102, "750FX with dual PLL"},
        {"740", 0x00080202, "740/750 (other revision)"},
        {"7400-1.1", 0x000c1101, "7400 (1.1)"},
        {"7400", 0x000c0209, "7400"},
        {"7410", 0x800c1104, "7410"},
        {"7450", 0x80000200, "7450 (exact version)"},
        {"7450-2.1", 0x80000201, "7450 2.1"},
        {"7450-2.3", 0x80000203, "7450 other revision"},
        {"7455-1.1", 0x80010101, "7455 1.x"},
        {"7455", 0x80010200, "7455 (exact version)"},
        {"7455-3.2", 0x80010302, "7455 other revision"},
        {"82xx", 0x00810101, "82xx"},
        {"generic", 0x00390000, "a version no row names"},
    };
    return names;
}

std::optional<uint32_t> cpu_pvr_by_name(const std::string& name) {
    for (const CpuModelName& m : cpu_model_names())
        if (name == m.name) return m.pvr;
    return std::nullopt;
}

} // namespace ruze
