// The stat records as user programs see them; they are shared with the user runtime.
#pragma once
#include <tavek/abi/stat.h>
