// Special-register numbers and machine-state bits of the PowerPC processors the kernel runs on.
#pragma once

// Gives assembly and C++ one set of names for machine-state bits, special registers and HID0 bits,
// and gives C++ the accessors that use them. The constants are plain macros outside the
// __ASSEMBLY__ test, so both languages can include them. The accessors each wrap a single register
// move or barrier, with mtmsr adding an isync of its own.
#define MSR_POW 0x00040000
#define MSR_TGPR 0x00020000
#define MSR_EE 0x8000
#define MSR_PR 0x4000
#define MSR_FP 0x2000
#define MSR_ME 0x1000
#define MSR_FE0 0x0800
#define MSR_SE 0x0400
#define MSR_BE 0x0200
#define MSR_FE1 0x0100
#define MSR_IP 0x0040
#define MSR_IR 0x0020
#define MSR_DR 0x0010
#define MSR_RI 0x0002

// The fixed machine states: translation off, and the kernel with translation on.
#define MSR_KERNEL_REAL 0x1042
// MSR_KERNEL_REAL plus MSR_IR and MSR_DR (0x1042 + 0x30). External interrupts and floating point
// are off in it, so code that needs either must set the bit itself.
#define MSR_KERNEL 0x1072
// MSR_KERNEL plus MSR_EE and MSR_PR: 0x1072 + 0xc000.
#define MSR_USER 0xd072

#define SPRN_XER 1
#define SPRN_LR 8
#define SPRN_CTR 9
#define SPRN_RTCU 4
#define SPRN_RTCL 5
#define SPRN_DSISR 18
#define SPRN_DAR 19
#define SPRN_DEC 22
#define SPRN_SDR1 25
#define SPRN_SRR0 26
#define SPRN_SRR1 27
#define SPRN_SPRG0 272
#define SPRN_SPRG1 273
#define SPRN_SPRG2 274
#define SPRN_SPRG3 275
#define SPRN_PVR 287
#define SPRN_IBAT0U 528
#define SPRN_DBAT0U 536
#define SPRN_DBAT3U 542
#define SPRN_DBAT3L 543
#define SPRN_MMCR0 952
#define SPRN_PMC1 953
#define SPRN_PMC2 954
#define SPRN_DMISS 976
#define SPRN_DCMP 977
#define SPRN_HASH1 978
#define SPRN_HASH2 979
#define SPRN_IMISS 980
#define SPRN_ICMP 981
#define SPRN_RPA 982
#define SPRN_HID0 1008
#define SPRN_HID1 1009
#define SPRN_MSSCR0 1014
#define SPRN_L2CR2 1016
#define SPRN_L2CR 1017
#define SPRN_L3CR 1018
#define SPRN_ICTC 1019

#define HID0_DOZE 0x00800000
#define HID0_NAP 0x00400000
#define HID0_SLEEP 0x00200000
#define HID0_DPM 0x00100000
#define HID0_ICE 0x8000
#define HID0_DCE 0x4000
#define HID0_ICFI 0x0800
#define HID0_DCFI 0x0400

#ifndef __ASSEMBLY__
#include <tavek/types.h>

// The register number is encoded in the instruction, so n must be a compile-time constant.
// volatile keeps repeated reads from being merged, which matters for registers that change by
// themselves, such as the decrementer.
#define mfspr(n)                                                                             \
    ({                                                                                       \
        unsigned long v_;                                                                    \
        asm volatile("mfspr %0, %1" : "=r"(v_) : "n"(n));                                    \
        v_;                                                                                  \
    })
// The memory clobber stops the compiler from moving memory accesses across the write, but no isync
// is issued; a caller whose next instructions depend on the new value adds one.
#define mtspr(n, v) asm volatile("mtspr %0, %1" : : "n"(n), "r"((unsigned long)(v)) : "memory")

inline unsigned long mfmsr() {
    unsigned long v;
    asm volatile("mfmsr %0" : "=r"(v));
    return v;
}
// The isync makes following instructions run under the new state, for example a floating-point
// access right after MSR_FP is set.
inline void mtmsr(unsigned long v) { asm volatile("mtmsr %0; isync" : : "r"(v) : "memory"); }
inline void sync() { asm volatile("sync" : : : "memory"); }
inline void isync() { asm volatile("isync" : : : "memory"); }
inline void eieio() { asm volatile("eieio" : : : "memory"); }
#endif
