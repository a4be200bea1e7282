// L2 and L3 cache control registers and the "l2cr" tunable.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct sysctl_entry;
struct file;

extern "C" {
// -1 at once on processors without the register.
int set_l2cr(unsigned long value);
// The "l2cr=" boot option.
int l2cr_option(char* text);
unsigned long get_l2cr();
int set_l3cr(unsigned long value);
unsigned long get_l3cr();
int l2cr_sysctl_handler(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length);
// The register's fields in words, as the tunable shows them; returns the text's length.
int l2cr_describe(u32 value, char* buf, int size);
}
