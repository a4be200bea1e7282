// Tracing, the processor's part: the ptrace call, the user area a tracer reads and writes,
// single stepping through the trace bit, and the stops at system-call entry and exit.
#include <tavek/ptrace.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread.h>
#include <asm/uaccess.h>

namespace {

// The user area is a word array: the frame, four zero words, then the saved floating-point
// registers and the FPSCR slot.
constexpr unsigned long frame_words = sizeof(exception_frame) / 4;  // 44
constexpr unsigned long fp_first = 48;
constexpr unsigned long user_area_last = 113;
constexpr unsigned long index_msr = 33;
constexpr unsigned long index_orig_gpr3 = 34;
constexpr unsigned long index_trap = 40;
// A tracer may change only these bits of the saved machine state; the others, privilege
// and translation among them, stay the child's.
constexpr unsigned long msr_traceable = MSR_FE0 | MSR_SE | MSR_BE | MSR_FE1;
constexpr unsigned long highest_signal = 64;

unsigned long* frame_word(task_struct* child, unsigned long index) {
    return reinterpret_cast<unsigned long*>(child->thread.user_frame) + index;
}

// The floating-point words live in the thread state once the child lets go of the unit.
u32* fp_word(task_struct* child, unsigned long index) {
    exception_frame* frame = child->thread.user_frame;
    if (frame && (frame->msr & MSR_FP)) giveup_fpu(child);
    static_assert(__builtin_offsetof(thread_state, fp_status) ==
                  __builtin_offsetof(thread_state, fp_regs) + 32 * 8);
    return reinterpret_cast<u32*>(child->thread.fp_regs) + (index - fp_first);
}

bool user_area_index(unsigned long address, unsigned long* index) {
    *index = address >> 2;
    return !(address & 3) && *index <= user_area_last;
}

void set_single_step(task_struct* child) {
    if (exception_frame* frame = child->thread.user_frame) frame->msr |= MSR_SE;
}

void resume_with(task_struct* child, unsigned long sig) {
    child->exit_code = int(sig);
    wake_up_process(child);
}

long ptrace_peek_user(task_struct* child, unsigned long address, unsigned long* value) {
    unsigned long index;
    if (!user_area_index(address, &index)) return -EIO;
    if (index >= fp_first) {
        *value = *fp_word(child, index);
    } else {
        *value = index < frame_words && child->thread.user_frame ? *frame_word(child, index) : 0;
    }
    return 0;
}

long ptrace_poke_user(task_struct* child, unsigned long address, unsigned long data) {
    unsigned long index;
    if (!user_area_index(address, &index) || index == index_orig_gpr3) return -EIO;
    if (index >= fp_first) {
        *fp_word(child, index) = u32(data);
        return 0;
    }
    if (index >= index_trap || !child->thread.user_frame) return -EIO;
    unsigned long* word = frame_word(child, index);
    if (index == index_msr) data = (*word & ~msr_traceable) | (data & msr_traceable);
    *word = data;
    return 0;
}

long ptrace_request(task_struct* child, long request, unsigned long address,
                    unsigned long data) {
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
    case PTRACE_PEEKUSR: {
        unsigned long value;
        if (request == PTRACE_PEEKUSR) {
            if (long error = ptrace_peek_user(child, address, &value)) return error;
        } else if (process_vm_copy(child, address, &value, sizeof value, 0) != sizeof value) {
            return -EIO;
        }
        return user_write_value(value, reinterpret_cast<unsigned long*>(data)) ? -EFAULT : 0;
    }
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return process_vm_copy(child, address, &data, sizeof data, 1) == sizeof data ? 0 : -EIO;
    case PTRACE_POKEUSR:
        return ptrace_poke_user(child, address, data);
    case PTRACE_CONT:
    case PTRACE_SYSCALL:
        if (data > highest_signal) return -EIO;
        if (request == PTRACE_SYSCALL)
            child->ptrace |= PT_TRACESYS;
        else
            child->ptrace &= ~PT_TRACESYS;
        disable_single_step(child);
        resume_with(child, data);
        return 0;
    case PTRACE_KILL:
        if (child->state == TASK_ZOMBIE) return 0;
        disable_single_step(child);
        resume_with(child, SIGKILL);
        return 0;
    case PTRACE_SINGLESTEP:
        if (data > highest_signal) return -EIO;
        child->ptrace &= ~PT_TRACESYS;
        set_single_step(child);
        resume_with(child, data);
        return 0;
    case PTRACE_DETACH:
        return ptrace_detach_task(child, data);
    default:
        return -EIO;
    }
}

}  // namespace

extern "C" {

void disable_single_step(task_struct* task) {
    if (exception_frame* frame = task->thread.user_frame) frame->msr &= ~MSR_SE;
}

// The task is found in the pid hash and stays in it for the whole call: it is either the
// caller's stopped child, which only the caller can reap, or the call does not sleep.
long sys_ptrace(long request, long pid, long address, long data, long, long, exception_frame*) {
    task_struct* self = current;
    if (request == PTRACE_TRACEME) {
        if (self->ptrace & PT_TRACED) return -EPERM;
        self->ptrace |= PT_TRACED;
        return 0;
    }
    task_struct* child = pid_task_lookup(pid_t(pid));
    if (!child) return -ESRCH;
    if (child->pid == 1) return -EPERM;
    if (request == PTRACE_ATTACH) return ptrace_attach_task(child);
    if (int error = ptrace_check_child(child, request == PTRACE_KILL)) return error;
    return ptrace_request(child, request, static_cast<unsigned long>(address),
                          static_cast<unsigned long>(data));
}

void syscall_trace() {
    task_struct* self = current;
    if ((self->ptrace & (PT_TRACED | PT_TRACESYS)) != (PT_TRACED | PT_TRACESYS)) return;
    self->exit_code = SIGTRAP;
    self->state = TASK_STOPPED;
    notify_parent(self, SIGCHLD);
    schedule();
    // The tracer may have chosen a signal for the task to take on its way out.
    if (int sig = self->exit_code) {
        send_kernel_signal(sig, self);
        self->exit_code = 0;
    }
}

}  // extern "C"
