// The memory devices of character major 1 and the character-device start-up.
#pragma once

struct file_operations;

extern "C" {
extern const file_operations random_fops;
extern const file_operations urandom_fops;
int random_boot_init();
int misc_boot_init();
}
