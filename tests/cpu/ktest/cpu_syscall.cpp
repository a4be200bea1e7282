// The system-call road from kernel mode, as kernel threads take it: number in r0, the result
// in r3 and the error flag in the first condition field.
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/sched.h>

namespace {

// Most tests borrow one slot of sys_call_table for test_service, issue a real sc through call(),
// and compare r3 and the error flag with what is expected. The service returns service_result,
// which must be set before the call, and leaves its arguments and frame fields in the seen_
// variables. A test that changes the slot saves the old entry and puts it back at its end.
long service_result;
// seen_result starts nonzero so that an untouched value does not pass for the zero expected in the
// frame.
unsigned long seen_orig_gpr3, seen_number, seen_result = 1, seen_trap, seen_args[6];

// The six longs fill r3 to r8, so the frame pointer arrives as the seventh argument, in r9.
long test_service(long a, long b, long c, long d, long e, long f, exception_frame* frame) {
    seen_args[0] = a, seen_args[1] = b, seen_args[2] = c;
    seen_args[3] = d, seen_args[4] = e, seen_args[5] = f;
    seen_orig_gpr3 = frame->orig_gpr3;
    seen_number = frame->gpr[0];
    seen_result = frame->result;
    seen_trap = frame->trap;
    return service_result;
}

struct call_result {
    long r3;
    bool error;
};

call_result call(unsigned long number, long a = 0) {
    register unsigned long r0 asm("r0") = number;
    register long r3 asm("r3") = a;
    register long r4 asm("r4") = 0x44;
    register long r5 asm("r5") = 0x55;
    register long r6 asm("r6") = 0x66;
    register long r7 asm("r7") = 0x77;
    register long r8 asm("r8") = 0x88;
    unsigned long cr;
    // mfcr shares the asm statement with sc, so no compiled compare can overwrite the condition
    // field between them. The argument registers are read-write operands because the call may
    // change them.
    asm volatile("sc; mfcr %0"
                 : "=r"(cr), "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                 :
                 : "r9", "r10", "r11", "r12", "ctr", "lr", "cr0", "memory");
    return {r3, (cr & syscall_error_flag) != 0};
}

constexpr int test_slot = 255;

}  // namespace

KTEST(cpu_syscall, error_rule) {
    // Results from -515 to -1 come back negated with the flag set, except -514, which is seen as
    // 4. From -516 down they pass through as plain values, so -1000 stays -1000 without an error.
    static const struct {
        long returned, seen;
        bool error;
    } cases[] = {
        {0, 0, false},      {7, 7, false},       {-1, 1, true},       {-14, 14, true},
        {-512, 512, true},  {-513, 513, true},   {-514, 4, true},     {-515, 515, true},
        {-516, -516, false}, {-1000, -1000, false}, {0x7fffffff, 0x7fffffff, false},
    };
    syscall_service saved = sys_call_table[test_slot];
    sys_call_table[test_slot] = test_service;
    for (const auto& c : cases) {
        service_result = c.returned;
        call_result r = call(test_slot, 0x33);
        KT_EXPECT_EQ(r.r3, c.seen);
        KT_EXPECT_EQ(r.error, c.error);
    }
    sys_call_table[test_slot] = saved;
}

KTEST(cpu_syscall, arguments_and_frame) {
    syscall_service saved = sys_call_table[test_slot];
    sys_call_table[test_slot] = test_service;
    service_result = 0;
    call(test_slot, 0x33);
    KT_EXPECT_EQ(seen_args[0], 0x33);
    KT_EXPECT_EQ(seen_args[1], 0x44);
    KT_EXPECT_EQ(seen_args[5], 0x88);
    // The result replaces r3, so the frame keeps the first argument separately.
    KT_EXPECT_EQ(seen_orig_gpr3, 0x33);
    KT_EXPECT_EQ(seen_number, test_slot);
    KT_EXPECT_EQ(seen_result, 0);
    KT_EXPECT_EQ(seen_trap, 0xc00);
    KT_EXPECT_EQ(current->thread.last_syscall, test_slot);
    sys_call_table[test_slot] = saved;
}

KTEST(cpu_syscall, no_service) {
    syscall_service saved = sys_call_table[test_slot];
    sys_call_table[test_slot] = nullptr;
    // An empty slot first, then numbers past the table. 0xffffffff would be -1 in a signed bounds
    // check and pass as small.
    static const unsigned long numbers[] = {test_slot, 256, 257, 0x1000, 0xffffffff};
    for (unsigned long n : numbers) {
        call_result r = call(n);
        KT_EXPECT_EQ(r.r3, ENOSYS);
        KT_EXPECT(r.error);
    }
    sys_call_table[test_slot] = saved;
    // slot 0 holds the not-implemented service, whether or not it is linked in
    call_result r = call(0);
    KT_EXPECT_EQ(r.r3, ENOSYS);
    KT_EXPECT(r.error);
}

// The socketcall slot holds the multiplexer, which refuses a call number outside 1 to 17
// before it reads the argument words (r4 here points nowhere useful).
KTEST(cpu_syscall, socketcall_slot_holds_the_socket_calls) {
    KT_EXPECT(sys_call_table[NR_socketcall] != sys_ni_syscall);
    // 0 and 18 lie just outside the two ends of the range.
    static constexpr long bad_calls[] = {0, 18, -1};
    for (long bad : bad_calls) {
        call_result r = call(NR_socketcall, bad);
        KT_EXPECT_EQ(r.r3, EINVAL);
        KT_EXPECT(r.error);
    }
}
