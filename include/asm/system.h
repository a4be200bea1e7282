// Interrupt masking: the only exclusion on this one-processor kernel.
#pragma once
#include <tavek/compiler.h>
#include <asm/processor.h>

extern "C" {
void __save_flags_ptr(unsigned long* flags);
void __restore_flags(unsigned long flags);
int __cli();
void __sti();
}

// The one way to mask interrupts: an irq_save_guard masks external interrupts for its scope
// and restores the state it found. A masked path that must let interrupts in for a moment
// opens an irq_save_guard::unmasked scope inside it, or calls mask_again() after a call that
// unmasked; the scheduler, which must leave with interrupts on whatever its caller had, ends
// its guard with unmask_on_exit().
class irq_save_guard {
public:
    irq_save_guard() {
        __save_flags_ptr(&flags_);
        __cli();
    }
    ~irq_save_guard() { __restore_flags(unmask_at_end_ ? flags_ | MSR_EE : flags_); }
    irq_save_guard(const irq_save_guard&) = delete;
    irq_save_guard& operator=(const irq_save_guard&) = delete;

    void unmask_on_exit() { unmask_at_end_ = true; }
    // Masks again after a call that came back with interrupts on (the scheduler does).
    void mask_again() { __cli(); }

    // Interrupts let in for the scope, masked again at its end.
    class unmasked {
    public:
        unmasked() { __sti(); }
        ~unmasked() { __cli(); }
        unmasked(const unmasked&) = delete;
        unmasked& operator=(const unmasked&) = delete;
    };

private:
    unsigned long flags_;
    bool unmask_at_end_ = false;
};

// Data that only masking protects: reachable only through with(), which runs its function
// with interrupts masked and hands it the data, so that an unmasked access does not compile.
template <typename T> class masked {
public:
    constexpr masked() = default;
    template <typename... A> constexpr explicit masked(A... init) : value_{init...} {}
    masked(const masked&) = delete;
    masked& operator=(const masked&) = delete;

    // The result is a value: a reference into the data must not outlive the masked scope.
    template <typename F> auto with(F&& f) {
        irq_save_guard guard;
        return f(value_);
    }

private:
    T value_{};
};
