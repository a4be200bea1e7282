// The return from an exception sets SRR0/SRR1 some instructions before its rfi; a TLB miss
// in between (603 family, or no BAT over the kernel) overwrote them and the return went back
// into its own tail with the wrong stack, ending in a machine check.
#include <asm/page.h>
#include <asm/ppc_asm.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/system.h>
#include <tavek/ktest.h>
#include "tests/fault/ktest/fault_window.h"

extern "C" {
unsigned long restore_probe(unsigned long frame_sp);
void restore_probe_return();
void restore_probe_forget(unsigned long address);
}

namespace {
fault_window* probe_window;
}

void restore_probe_forget(unsigned long address) { probe_window->forget(address); }

// restore_probe(frame): goes out through restore with r1 = frame and comes back at
// restore_probe_return on the stack the frame names. r1 and r2 are filled in here, then the
// page of the frame's lowest words (GPR0-GPR3) leaves the TLB and the hashed table: the
// return touches nothing else in that page.
asm(R"(
	.text
	.globl	restore_probe
	.type	restore_probe, @function
restore_probe:
	stwu	1, -96(1)
	mflr	0
	stw	0, 100(1)
	stmw	13, 8(1)
	stw	1, 20(3)
	stw	2, 24(3)
	mfcr	0
	stw	0, 168(3)
	mr	31, 3
	addi	3, 3, 16
	bl	restore_probe_forget
	mr	1, 31
	b	restore
	.globl	restore_probe_return
restore_probe_return:
	lmw	13, 8(1)
	lwz	0, 100(1)
	mtlr	0
	addi	1, 1, 96
	blr
)");

// The frame straddles two pages that no BAT covers: GPR0-GPR3 end the first, everything
// else is on the second. Run on the 603e.
KTEST(restore_tlb_miss, frame_words_in_an_untouched_page) {
    static_assert(GPR0 == 16 && _CCR == 168, "restore_probe's offsets");
    // A hashed-table miss enters the kernel's own prologue, which builds its frame through
    // the physical address of r1: only the linear map has one, not this window. The 603's
    // reload runs on its shadow registers and never touches the stack.
    if (hash_table) return;
    fault_window w;
    bool opened = w.open_kernel();
    KT_EXPECT(opened);
    if (!opened) return;
    KT_EXPECT(w.open_next());
    if (w.next) {
        unsigned long sp = w.base + PAGE_SIZE - (GPR0 + 16);  // GPR4 opens the second page
        auto* frame = reinterpret_cast<exception_frame*>(sp + STACK_FRAME_OVERHEAD);
        for (unsigned i = 0; i < 32; ++i) frame->gpr[i] = 0x5a000000 + i;
        frame->nip = reinterpret_cast<unsigned long>(&restore_probe_return);
        frame->ctr = 0x1234;
        frame->link = 0;
        frame->xer = 0;
        unsigned long got;
        {
            irq_save_guard masked;
            frame->msr = mfmsr() & ~MSR_EE;
            probe_window = &w;
            got = restore_probe(sp);
        }
        KT_EXPECT_EQ(got, 0x5a000003ul);
    }
    w.close();
}

// However the kernel is laid out, the window lies in one aligned 64-byte block and so in
// one page.
KTEST(restore_tlb_miss, window_in_one_line) {
    unsigned long start = reinterpret_cast<unsigned long>(restore_srr_window);
    unsigned long end = reinterpret_cast<unsigned long>(restore_srr_window_end);
    KT_EXPECT(end > start);
    KT_EXPECT_EQ(start & ~63ul, (end - 1) & ~63ul);
    KT_EXPECT_EQ(start & ~(PAGE_SIZE - 1), (end - 1) & ~(PAGE_SIZE - 1));
}
