// String transfers to and from I/O ports; the word forms swap bytes for little-endian devices,
// the _ns forms leave them as they are.
#pragma once
#include <tavek/compiler.h>

extern "C" {
void _insb(volatile void* port, void* buf, int count);
void _outsb(volatile void* port, const void* buf, int count);
void _insw(volatile void* port, void* buf, int count);
void _outsw(volatile void* port, const void* buf, int count);
void _insl(volatile void* port, void* buf, int count);
void _outsl(volatile void* port, const void* buf, int count);
void _insw_ns(volatile void* port, void* buf, int count);
void _outsw_ns(volatile void* port, const void* buf, int count);
void _insl_ns(volatile void* port, void* buf, int count);
void _outsl_ns(volatile void* port, const void* buf, int count);
}
