// Interrupt masking: the only exclusion on this one-processor kernel.
#pragma once
#include <tavek/compiler.h>

extern "C" {
void __save_flags_ptr(unsigned long* flags);
void __restore_flags(unsigned long flags);
int __cli();
void __sti();
}

// Masks external interrupts for the guard's scope and restores the previous state after.
class irq_save_guard {
public:
    irq_save_guard() {
        __save_flags_ptr(&flags_);
        __cli();
    }
    ~irq_save_guard() { __restore_flags(flags_); }
    irq_save_guard(const irq_save_guard&) = delete;
    irq_save_guard& operator=(const irq_save_guard&) = delete;

private:
    unsigned long flags_;
};
