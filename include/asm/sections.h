// The bounds of the image's sections, as the link script defines them.
#pragma once

extern "C" {
extern char _stext[], _etext[], _edata[], _end[];
extern char __init_begin[], __init_end[], __bss_start[];
}
