// Atomic bit operations and exchange, by reservation loops: safe against interrupt handlers
// without masking. Bit n is in word n >> 5 with the value 1 << (n & 31).
#pragma once
#include <tavek/compiler.h>

extern "C" {
void set_bit(int nr, volatile void* addr);
void clear_bit(int nr, volatile void* addr);
void change_bit(int nr, volatile void* addr);
int test_and_set_bit(int nr, volatile void* addr);
int test_and_clear_bit(int nr, volatile void* addr);
int test_and_change_bit(int nr, volatile void* addr);
unsigned long xchg_u32(volatile void* addr, unsigned long value);
}
