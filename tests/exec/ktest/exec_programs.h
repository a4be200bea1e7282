// The guest programs the execution tests run, carried in the test image as data.
#pragma once
#include <tavek/types.h>

extern "C" {
extern const u8 exec_probe_start[], exec_probe_end[];
extern const u8 exec_segv_start[], exec_segv_end[];
extern const u8 exec_true_start[], exec_true_end[];
extern const u8 exec_chain_start[], exec_chain_end[];
}
