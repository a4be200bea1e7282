// The socket layer: what the boot order calls.
#pragma once

extern "C" {
void socket_layer_init();
}
