// The A2232 serial board: the set-up the terminal layer runs at boot.
#pragma once

extern "C" int a2232_board_setup();
