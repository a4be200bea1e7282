// Busy-wait delays, counted in turns of the calibrated loop.
#pragma once

extern "C" {
void __delay(unsigned long loops);
extern unsigned long loops_per_jiffy;
}
