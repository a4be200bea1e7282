// The release this kernel reports, and the banner it prints first.
#pragma once

#define UTS_RELEASE "2.4.20-ruze"

extern "C" const char tavek_banner[];
