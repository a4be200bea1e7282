// Level-0 socket options, IPv4 control messages, the router-alert listeners and the error
// queue.
#include <tavek/ip.h>

extern "C" {

constinit alert_listener* alert_listeners = nullptr;

}
