// Processor exceptions other than page faults, interrupts and the decrementer: a fault in user
// mode becomes a signal, the same fault in kernel mode an oops that ends the task.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/system.h>
#include <asm/thread.h>
#include <tavek/console.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/signal.h>

extern "C" {
extern task_struct* fpu_owner;
extern task_struct* vector_owner;
[[gnu::weak]] int force_sig(int sig, task_struct* task);
[[gnu::weak]] __noreturn void task_exit(long code);
[[gnu::weak]] const char* tainted_text();
[[gnu::weak]] unsigned long __copy_tofrom_user(void* to, const void* from, unsigned long n);
[[gnu::weak]] int fix_alignment(exception_frame* frame);
[[gnu::weak]] void bad_page_fault(exception_frame* frame, unsigned long address, int sig);
void print_backtrace(unsigned long* sp);
}

static const char* taint() { return tainted_text ? tainted_text() : ""; }

asmlinkage __noreturn void die(const char* message, exception_frame* frame, long sig);

asmlinkage void print_registers(exception_frame* f) {
    printk("NIP: %08lX XER: %08lX LR: %08lX SP: %08lX REGS: %p TRAP: %04lx    %s\n", f->nip,
           f->xer, f->link, f->gpr[1], f, f->trap, taint());
    printk("MSR: %08lx EE: %01x PR: %01x FP: %01x ME: %01x IR/DR: %01x%01x\n", f->msr,
           unsigned(f->msr >> 15) & 1, unsigned(f->msr >> 14) & 1, unsigned(f->msr >> 13) & 1,
           unsigned(f->msr >> 12) & 1, unsigned(f->msr >> 5) & 1, unsigned(f->msr >> 4) & 1);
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
    for (int n = 0; sp && n < 33; ++n) {
        if (n % 7 == 0) printk("\n");
        printk("%08lX ", sp[1]);
        sp = reinterpret_cast<unsigned long*>(sp[0]);
    }
    printk("\n");
}

asmlinkage __noreturn void die(const char* message, exception_frame* frame, long sig) {
    if (console_level() != 0) console_level() = 15;
    __cli();
    printk("Oops: %s, sig: %ld\n", message, sig);
    print_registers(frame);
    __sti();
    if (task_exit) task_exit(sig);
    panic("%s", message);
}

asmlinkage void exception_signal(int sig, exception_frame* frame) {
    if (!user_mode(frame)) die("Exception in kernel mode", frame, sig);
    if (force_sig) force_sig(sig, current);
}

// Returns 0 (emulated), 22 (not emulated, or kernel mode) or -14 (the word cannot be read).
asmlinkage int emulate_instruction(exception_frame* frame) {
    if (!user_mode(frame)) return 22;
    if (current->thread.address_limit != 0 && frame->nip > 0x7ffffffc) return -14;
    u32 word;
    if (!__copy_tofrom_user || __copy_tofrom_user(&word, (const void*)frame->nip, 4)) return -14;
    if ((word & 0xfc1fffff) == 0x7c1f42a6) {
        frame->gpr[(word >> 21) & 31] = mfspr(SPRN_PVR);
        frame->nip += 4;
        return 0;
    }
    return 22;
}

asmlinkage void MachineCheckException(exception_frame* frame) {
    if (user_mode(frame)) {
        exception_signal(SIGSEGV, frame);
        return;
    }
    printk("Machine check in kernel mode.\n");
    printk("Caused by (from SRR1=%lx): ", frame->msr);
    switch (frame->msr & 0x000f0000) {
    case 0x80000: printk("Machine check signal\n"); break;
    case 0x40000:
    case 0: printk("Transfer error ack signal\n"); break;
    case 0x20000: printk("Data parity error signal\n"); break;
    case 0x10000: printk("Address parity error signal\n"); break;
    default: printk("Unknown values in msr\n"); break;
    }
    die("machine check", frame, SIGBUS);
}

asmlinkage void ProgramCheckException(exception_frame* frame) {
    if (frame->msr & 0x00100000) return exception_signal(SIGFPE, frame);
    if (frame->msr & 0x00020000) return exception_signal(SIGTRAP, frame);
    int r = emulate_instruction(frame);
    if (r == 0) return;
    exception_signal(r == -14 ? SIGBUS : SIGILL, frame);
}

asmlinkage void SingleStepException(exception_frame* frame) {
    frame->msr &= ~MSR_SE;
    exception_signal(SIGTRAP, frame);
}

asmlinkage void AlignmentException(exception_frame* frame) {
    int r = fix_alignment ? fix_alignment(frame) : 0;
    if (r == 1) {
        frame->nip += 4;
    } else if (r == -14) {
        if (user_mode(frame)) {
            if (force_sig) force_sig(SIGSEGV, current);
        } else if (bad_page_fault) {
            bad_page_fault(frame, frame->dar, SIGSEGV);
        } else {
            die("Exception in kernel mode", frame, SIGSEGV);
        }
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
