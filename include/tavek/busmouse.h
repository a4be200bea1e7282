// Bus mice: drivers report movement and buttons; user programs read three-byte packets from
// the mouse's misc device.
#pragma once
#include <tavek/types.h>

struct inode;
struct file;
struct loaded_module;

struct busmouse {
    int minor;
    const char* name;
    loaded_module* owner;
    int (*open)(inode* i, file* f);
    int (*release)(inode* i, file* f);
    int init_button_state;
};

constexpr int NR_MICE = 15;

extern "C" {
int register_busmouse(busmouse* ops);
int unregister_busmouse(int mousedev);
void busmouse_add_movementbuttons(int mousedev, int dx, int dy, int buttons);
void busmouse_add_movement(int mousedev, int dx, int dy);
void busmouse_add_buttons(int mousedev, int clear, int eor);
int amimouse_boot_init();
}
