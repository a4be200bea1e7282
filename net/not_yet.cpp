// Network services that later work builds; until then each refuses plainly.
#include <tavek/etherdevice.h>
#include <tavek/arp.h>
#include <tavek/rtnetlink.h>
#include <tavek/dst.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/kernel.h>
#include <tavek/net.h>
#include <tavek/sock.h>
#include <tavek/scm.h>
#include <tavek/skbuff.h>
#include <tavek/inet.h>


extern "C" {





}


