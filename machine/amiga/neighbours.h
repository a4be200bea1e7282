// Routines and words of other layers that the Amiga set-up hands out or fills; a hook left
// empty means "not supported" to everyone who reads it.
#pragma once
#include <tavek/vt.h>
#include <tavek/seq_file.h>
#include <tavek/amiflop.h>
#include <tavek/amikeyb.h>
#include <amiga/amiga_hooks.h>
#include <amiga/amigachip.h>
#include <tavek/ioport.h>

#include <tavek/console_struct.h>

// The CIA B claim (config.cpp), the parent of the tick timer's claim.
extern resource* amiga_ciab_resource;
