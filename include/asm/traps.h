// Processor exceptions that end in a signal or an oops, and the register dump of crash reports.
#pragma once

#include <tavek/types.h>

struct exception_frame;

// Program-check causes in SRR1.
constexpr unsigned long SRR1_PROGRAM_FP_EXCEPTION = 0x00100000;
constexpr unsigned long SRR1_PROGRAM_TRAP = 0x00020000;

// Machine-check causes in SRR1 (the field under SRR1_MACHINE_CHECK_CAUSE).
constexpr unsigned long SRR1_MACHINE_CHECK_CAUSE = 0x000f0000;
constexpr unsigned long SRR1_MACHINE_CHECK_SIGNAL = 0x00080000;
constexpr unsigned long SRR1_TRANSFER_ERROR_ACK = 0x00040000;
constexpr unsigned long SRR1_DATA_PARITY = 0x00020000;
constexpr unsigned long SRR1_ADDRESS_PARITY = 0x00010000;

// mfspr rD, PVR: the one instruction user mode may have emulated; rD is bits 21-25.
constexpr u32 MFSPR_PVR_MASK = 0xfc1fffff;
constexpr u32 MFSPR_PVR_OPCODE = 0x7c1f42a6;

extern "C" {
// Where each vector's handler word is in the vectors' copy at 0xfff00000, by vector number
// (head.S); a module may redirect a vector by writing the word.
extern u32 intercept_table[48];
__attribute__((noreturn)) void die(const char* message, exception_frame* frame, long sig);
void print_registers(exception_frame* frame);
void print_backtrace(unsigned long* sp);
void exception_signal(int sig, exception_frame* frame);
// 0 when emulated, EINVAL (positive) when not emulated or in kernel mode, -EFAULT when the
// instruction word cannot be read.
int emulate_instruction(exception_frame* frame);
// The handlers the exception vectors of machine/head.S call.
void MachineCheckException(exception_frame* frame);
void ProgramCheckException(exception_frame* frame);
void SingleStepException(exception_frame* frame);
void AlignmentException(exception_frame* frame);
void unassigned_exception(exception_frame* frame);
void instruction_breakpoint_exception(exception_frame* frame);
void run_mode_exception(exception_frame* frame);
void smi_exception(exception_frame* frame);
void thermal_exception(exception_frame* frame);
void stack_overflow_exception(exception_frame* frame);
// Floating point used by kernel code: reported, and the unit handed over.
void kernel_fp_unavailable(exception_frame* frame);
}
