// The module auto-loader: asks user space to load a module by name.
#pragma once

extern "C" {
int request_module(const char* name);
}
