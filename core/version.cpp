// The version banner, with the build's own user, host, compiler and time.
#include <tavek/kernel.h>
#include <tavek/version.h>

#ifndef TAVEK_COMPILE_BY
#define TAVEK_COMPILE_BY "builder"
#endif
#ifndef TAVEK_COMPILE_HOST
#define TAVEK_COMPILE_HOST "localhost"
#endif

extern "C" const char tavek_banner[] = "Tavek version " UTS_RELEASE " (" TAVEK_COMPILE_BY "@"
    TAVEK_COMPILE_HOST ") (" __VERSION__ ") #1 " __DATE__ " " __TIME__ "\n";
