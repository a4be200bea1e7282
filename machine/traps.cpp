// Processor exceptions other than page faults, interrupts and the decrementer: a fault in user
// mode becomes a signal, the same fault in kernel mode an oops that ends the task.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/system.h>
#include <asm/thread.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/alignment.h>
#include <asm/fault.h>
#include <tavek/console.h>
#include <tavek/errno.h>
#include <tavek/exit.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/signal.h>


// Reports processor exceptions and decides who pays for them. Most handlers end in
// exception_signal, which sends a signal to a task in user mode and calls die for the kernel; die
// prints the registers and backtrace and then ends the task. Program checks and alignment faults
// first try to carry out the instruction in software, and on success they step nip past it so that
// the task goes on. Two handlers panic instead, and the thermal one just logs.
static const char* taint() { return tainted_text(); }

asmlinkage void print_registers(exception_frame* f) {
    printk("NIP: %08lX XER: %08lX LR: %08lX SP: %08lX REGS: %p TRAP: %04lx    %s\n", f->nip,
           f->xer, f->link, f->gpr[1], f, f->trap, taint());
    // The flags are single bits of the saved MSR: 0x9032 prints EE 1, PR 0, FP 0, ME 1 and IR/DR
    // 11.
    printk("MSR: %08lx EE: %01x PR: %01x FP: %01x ME: %01x IR/DR: %01x%01x\n", f->msr,
           unsigned(f->msr >> 15) & 1, unsigned(f->msr >> 14) & 1, unsigned(f->msr >> 13) & 1,
           unsigned(f->msr >> 12) & 1, unsigned(f->msr >> 5) & 1, unsigned(f->msr >> 4) & 1);
    // The fault address and its status are printed for data access (0x300) and alignment (0x600)
    // exceptions, which set them.
    if (f->trap == 0x300 || f->trap == 0x600)
        printk("DAR: %08lX, DSISR: %08lX\n", f->dar, f->dsisr);
    task_struct* t = current;
    printk("TASK = %p[%d] '%.16s' ", t, t->pid, t->command_name);
    printk("Last syscall: %ld ", t->thread.last_syscall);
    printk("\nlast math %p last altivec %p", fpu_owner, vector_owner);
    printk("\n");
    for (int i = 0; i < 32; ++i) {
        if (i % 8 == 0) printk("GPR%02d: ", i);
        printk("%08lX ", f->gpr[i]);
        if (i % 8 == 7) printk("\n");
    }
    print_backtrace(reinterpret_cast<unsigned long*>(f->gpr[1]));
}

asmlinkage void print_backtrace(unsigned long* sp) {
    printk("Call backtrace: ");
    // Each frame's first word points to the caller's frame and the second holds a return address.
    // The limit of 33 ends the walk even if the chain loops.
    for (int n = 0; sp && n < 33; ++n) {
        if (n % 7 == 0) printk("\n");
        printk("%08lX ", sp[1]);
        sp = reinterpret_cast<unsigned long*>(sp[0]);
    }
    printk("\n");
}

asmlinkage __noreturn void die(const char* message, exception_frame* frame, long sig) {
    // Raises the console level so that the whole report is shown, unless the level is 0, which
    // keeps the console quiet.
    if (console_level() != 0) console_level() = 15;
    {
        // The report goes out whole; the task's end needs interrupts on again.
        irq_save_guard masked;
        masked.unmask_on_exit();
        printk("Oops: %s, sig: %ld\n", message, sig);
        print_registers(frame);
    }
    task_exit(sig);
}

asmlinkage void exception_signal(int sig, exception_frame* frame) {
    // die does not return, so force_sig is reached for user mode faults alone.
    if (!user_mode(frame)) die("Exception in kernel mode", frame, sig);
    force_sig(sig, current);
}

// EINVAL is positive on purpose: not a failure of the call but "not an instruction we
// emulate", which the program check turns into SIGILL; -EFAULT (the word unreadable) into
// SIGBUS.
asmlinkage int emulate_instruction(exception_frame* frame) {
    if (!user_mode(frame)) return EINVAL;
    // 0x7ffffffc is the last address from which a whole 4-byte instruction fits below 0x80000000.
    if (current->thread.address_limit != 0 && frame->nip > 0x7ffffffc) return -EFAULT;
    u32 word;
    if (__copy_tofrom_user(&word, (const void*)frame->nip, 4)) return -EFAULT;
    if ((word & MFSPR_PVR_MASK) == MFSPR_PVR_OPCODE) {
        // The target register number sits in bits 21 to 25: 0x7c7f42a6 names register 3. Without
        // the step of nip the same instruction would trap again.
        frame->gpr[(word >> 21) & 31] = mfspr(SPRN_PVR);
        frame->nip += 4;
        return 0;
    }
    return EINVAL;
}

asmlinkage void MachineCheckException(exception_frame* frame) {
    if (user_mode(frame)) {
        exception_signal(SIGSEGV, frame);
        return;
    }
    printk("Machine check in kernel mode.\n");
    printk("Caused by (from SRR1=%lx): ", frame->msr);
    // A cause field of 0 is reported as a transfer error acknowledge, like the explicit bit.
    switch (frame->msr & SRR1_MACHINE_CHECK_CAUSE) {
    case SRR1_MACHINE_CHECK_SIGNAL: printk("Machine check signal\n"); break;
    case SRR1_TRANSFER_ERROR_ACK:
    case 0: printk("Transfer error ack signal\n"); break;
    case SRR1_DATA_PARITY: printk("Data parity error signal\n"); break;
    case SRR1_ADDRESS_PARITY: printk("Address parity error signal\n"); break;
    default: printk("Unknown values in msr\n"); break;
    }
    die("machine check", frame, SIGBUS);
}

asmlinkage void ProgramCheckException(exception_frame* frame) {
    // The floating point and trap causes are tested before emulation, which reads the instruction
    // from user memory and is wanted just for the remaining causes.
    if (frame->msr & SRR1_PROGRAM_FP_EXCEPTION) return exception_signal(SIGFPE, frame);
    if (frame->msr & SRR1_PROGRAM_TRAP) return exception_signal(SIGTRAP, frame);
    int r = emulate_instruction(frame);
    if (r == 0) return;
    exception_signal(r == -EFAULT ? SIGBUS : SIGILL, frame);
}

asmlinkage void SingleStepException(exception_frame* frame) {
    // Cleared in the saved frame, or the task would resume with single stepping still on.
    frame->msr &= ~MSR_SE;
    exception_signal(SIGTRAP, frame);
}

asmlinkage void AlignmentException(exception_frame* frame) {
    int r = fix_alignment(frame);
    // A result of 1 means the access was carried out, so the instruction is skipped. On -EFAULT a
    // kernel access goes to bad_page_fault with the data address rather than straight to die.
    if (r == 1) {
        frame->nip += 4;
    } else if (r == -EFAULT) {
        if (user_mode(frame))
            force_sig(SIGSEGV, current);
        else
            bad_page_fault(frame, frame->dar, SIGSEGV);
    } else {
        exception_signal(SIGBUS, frame);
    }
}

asmlinkage void unassigned_exception(exception_frame* frame) {
    printk("Bad trap at PC: %lx, SR: %lx, vector=%lx    %s\n", frame->nip, frame->msr, frame->trap,
           taint());
    exception_signal(SIGTRAP, frame);
}

asmlinkage void instruction_breakpoint_exception(exception_frame* frame) {
    exception_signal(SIGTRAP, frame);
}
asmlinkage void run_mode_exception(exception_frame* frame) { exception_signal(SIGTRAP, frame); }

asmlinkage void smi_exception(exception_frame* frame) {
    print_registers(frame);
    panic("System Management Interrupt");
}

asmlinkage void thermal_exception(exception_frame* frame) {
    printk("TAU trap at PC: %lx, SR: %lx, vector=%lx    %s\n", frame->nip, frame->msr, frame->trap,
           taint());
}

asmlinkage void stack_overflow_exception(exception_frame* frame) {
    printk("<2>Kernel stack overflow in process %p, r1=%lx\n", current, frame->gpr[1]);
    print_registers(frame);
    panic("kernel stack overflow");
}
