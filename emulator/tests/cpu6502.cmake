# The 65C02 of the boards that carry their own processor.
emu_test(emu_cpu6502 cpu6502_test.cpp LIBS ruze_cpu6502)
