// What the character devices call of the frame-buffer layer.
#pragma once

extern "C" void fb_boot_init();
