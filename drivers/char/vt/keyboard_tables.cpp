// The keyboard layer's tables as the system starts: the seven key maps, the function-key
// strings in their area, and the dead-key composition table.
#include <tavek/keyboard.h>

namespace {

// Every position a hole until the platform keyboard installs its layout.
constexpr struct Map {
    u16 keys[NR_KEYS];
    constexpr Map() : keys() {
        for (u16& k : keys) k = K_HOLE;
    }
} holes;

Map plain_map = holes, shift_map = holes, altgr_map = holes, ctrl_map = holes,
    shift_ctrl_map = holes, alt_map = holes, ctrl_alt_map = holes;

}

extern "C" {

constinit u16* keymap_table[MAX_NR_KEYMAPS] = {
    plain_map.keys, shift_map.keys, altgr_map.keys, nullptr, ctrl_map.keys,
    shift_ctrl_map.keys, nullptr, nullptr, alt_map.keys, nullptr, nullptr, nullptr,
    ctrl_alt_map.keys,
};
constinit unsigned keymap_count = 7;

constinit const u8 key_type_limits[NR_KEY_TYPES] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 7,
                                                    255, 7, 255};

// The built-in strings back to back, each with its NUL.
constinit char function_string_builtin[] =
    "\033[[A\0\033[[B\0\033[[C\0\033[[D\0\033[[E\0"
    "\033[17~\0\033[18~\0\033[19~\0\033[20~\0\033[21~\0\033[23~\0\033[24~\0\033[25~\0\033[26~\0"
    "\033[28~\0\033[29~\0\033[31~\0\033[32~\0\033[33~\0\033[34~\0"
    "\033[1~\0\033[2~\0\033[3~\0\033[4~\0\033[5~\0\033[6~\0"
    "\033[M\0\033[P";
static_assert(sizeof(function_string_builtin) == 153);

#define FS(off) (function_string_builtin + (off))
constinit char* function_key_strings[MAX_NR_FUNC] = {
    FS(0), FS(5), FS(10), FS(15), FS(20),
    FS(25), FS(31), FS(37), FS(43), FS(49), FS(55), FS(61), FS(67), FS(73), FS(79), FS(85),
    FS(91), FS(97), FS(103), FS(109),
    FS(115), FS(120), FS(125), FS(130), FS(135), FS(140),
    FS(145), nullptr, nullptr, FS(149),
};
#undef FS
constinit char* function_string_area = function_string_builtin;
constinit unsigned function_string_area_size = sizeof(function_string_builtin);
constinit unsigned function_string_area_free = 0;

constinit kbdiacr compose_table[MAX_DIACR] = {
    {'`', 'A', 0xc0}, {'`', 'a', 0xe0}, {'\'', 'A', 0xc1}, {'\'', 'a', 0xe1},
    {'^', 'A', 0xc2}, {'^', 'a', 0xe2}, {'~', 'A', 0xc3}, {'~', 'a', 0xe3},
    {'"', 'A', 0xc4}, {'"', 'a', 0xe4}, {'O', 'A', 0xc5}, {'o', 'a', 0xe5},
    {'0', 'A', 0xc5}, {'0', 'a', 0xe5}, {'A', 'A', 0xc5}, {'a', 'a', 0xe5},
    {'A', 'E', 0xc6}, {'a', 'e', 0xe6}, {',', 'C', 0xc7}, {',', 'c', 0xe7},
    {'`', 'E', 0xc8}, {'`', 'e', 0xe8}, {'\'', 'E', 0xc9}, {'\'', 'e', 0xe9},
    {'^', 'E', 0xca}, {'^', 'e', 0xea}, {'"', 'E', 0xcb}, {'"', 'e', 0xeb},
    {'`', 'I', 0xcc}, {'`', 'i', 0xec}, {'\'', 'I', 0xcd}, {'\'', 'i', 0xed},
    {'^', 'I', 0xce}, {'^', 'i', 0xee}, {'"', 'I', 0xcf}, {'"', 'i', 0xef},
    {'-', 'D', 0xd0}, {'-', 'd', 0xf0}, {'~', 'N', 0xd1}, {'~', 'n', 0xf1},
    {'`', 'O', 0xd2}, {'`', 'o', 0xf2}, {'\'', 'O', 0xd3}, {'\'', 'o', 0xf3},
    {'^', 'O', 0xd4}, {'^', 'o', 0xf4}, {'~', 'O', 0xd5}, {'~', 'o', 0xf5},
    {'"', 'O', 0xd6}, {'"', 'o', 0xf6}, {'/', 'O', 0xd8}, {'/', 'o', 0xf8},
    {'`', 'U', 0xd9}, {'`', 'u', 0xf9}, {'\'', 'U', 0xda}, {'\'', 'u', 0xfa},
    {'^', 'U', 0xdb}, {'^', 'u', 0xfb}, {'"', 'U', 0xdc}, {'"', 'u', 0xfc},
    {'\'', 'Y', 0xdd}, {'\'', 'y', 0xfd}, {'T', 'H', 0xde}, {'t', 'h', 0xfe},
    {'s', 's', 0xdf}, {'"', 'y', 0xff}, {'s', 'z', 0xdf}, {'i', 'j', 0xff},
};
constinit unsigned compose_count = 68;

}
