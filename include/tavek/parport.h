// The parallel-port layer: port drivers register physical ports, client drivers register
// devices on them and share a port by claiming and releasing it; the IEEE 1284 routines a
// port driver may put in its table; the dev/parport sysctl tree.
#pragma once
#include <tavek/types.h>
#include <tavek/wait.h>

struct exception_frame;
struct sysctl_table_header;

// Control bits (PC-style), status bits.
enum : u8 {
    // Control and status masks belong to different registers and overlap in value: 0x08 is SELECT
    // in a control byte but ERROR in a status byte. In the PC layout the strobe, autofeed and
    // select lines are inverted between register bit and pin, while INIT is not.
    PARPORT_CONTROL_STROBE = 0x01, PARPORT_CONTROL_AUTOFD = 0x02, PARPORT_CONTROL_INIT = 0x04,
    PARPORT_CONTROL_SELECT = 0x08, PARPORT_CONTROL_INTEN = 0x10, PARPORT_CONTROL_DIRECTION = 0x20,
    PARPORT_STATUS_ERROR = 0x08, PARPORT_STATUS_SELECT = 0x10, PARPORT_STATUS_PAPEROUT = 0x20,
    // In the PC layout BUSY is the one inverted status bit: it reads 1 while the peripheral is
    // ready and 0 while it is busy.
    PARPORT_STATUS_ACK = 0x40, PARPORT_STATUS_BUSY = 0x80,
};
// The special values are negative because 0 can be a real interrupt or channel number, so the
// fields and arrays that hold them must stay signed.
constexpr int PARPORT_IRQ_NONE = -1, PARPORT_IRQ_AUTO = -2;
constexpr int PARPORT_DMA_NONE = -1, PARPORT_DMA_AUTO = -2, PARPORT_DMA_NOFIFO = -3;
constexpr unsigned PARPORT_DEV_LURK = 1, PARPORT_DEV_EXCL = 2;
constexpr unsigned PARPORT_FLAG_EXCL = 2;
// Lies just above the eight bits of an IEEE 1284 request byte, where 0 already means nibble mode.
// Stored in a u8, 0x100 would be cut to 0 and read as nibble, so modes travel as int.
constexpr int IEEE1284_MODE_COMPAT = 0x100;
enum : unsigned {
    // A mask of what a port can do, unlike ieee1284_info's mode: a port with PCSPP and EPP has
    // modes 0x05.
    PARPORT_MODE_PCSPP = 0x01, PARPORT_MODE_TRISTATE = 0x02, PARPORT_MODE_EPP = 0x04,
    PARPORT_MODE_ECP = 0x08, PARPORT_MODE_COMPAT = 0x10, PARPORT_MODE_DMA = 0x20,
};
enum ieee1284_phase : int { IEEE1284_PH_FWD_DATA = 0, IEEE1284_PH_FWD_IDLE = 1 };

struct parport;
struct pardevice;

// The port registers a device keeps while it does not own the port; the port driver's layout.
struct parport_state {
    // The save and restore routines get no size, so whatever a port driver lays over this record
    // must fit in eight bytes.
    u8 bytes[8];
};

struct parport_operations {
    void (*put_data)(parport* p, u8 d);
    u8 (*get_data)(parport* p);
    void (*put_control)(parport* p, u8 c);
    u8 (*get_control)(parport* p);
    u8 (*change_control)(parport* p, u8 mask, u8 value);
    u8 (*get_status)(parport* p);
    void (*irq_on)(parport* p);
    void (*irq_off)(parport* p);
    void (*data_out)(parport* p);
    void (*data_in)(parport* p);
    // Starting values depend on the device, so this one takes the device; saving and restoring
    // move the port's own registers and take the port.
    void (*state_init)(pardevice* d, parport_state* s);
    void (*state_save)(parport* p, parport_state* s);
    void (*state_restore)(parport* p, parport_state* s);
    // With no port argument, these can only count users of the whole table, not of one port.
    void (*use_inc)();
    void (*use_dec)();
    // The transfer slots return an unsigned count, so a failure shows up as fewer bytes than len,
    // never as a negative error.
    size_t (*epp_data_out)(parport* p, const void* buf, size_t len, int flags);
    size_t (*epp_data_in)(parport* p, void* buf, size_t len, int flags);
    size_t (*epp_addr_out)(parport* p, const void* buf, size_t len, int flags);
    size_t (*epp_addr_in)(parport* p, void* buf, size_t len, int flags);
    size_t (*ecp_data_out)(parport* p, const void* buf, size_t len, int flags);
    size_t (*ecp_data_in)(parport* p, void* buf, size_t len, int flags);
    size_t (*ecp_addr_out)(parport* p, const void* buf, size_t len, int flags);
    size_t (*compat_out)(parport* p, const void* buf, size_t len, int flags);
    size_t (*nibble_in)(parport* p, void* buf, size_t len, int flags);
    size_t (*byte_in)(parport* p, void* buf, size_t len, int flags);
};

struct parport_device_info {
    int class_;
    const char* class_name;
    const char* mfr;
    const char* model;
    const char* cmdset;
    const char* description;
};

struct ieee1284_info {
    int mode;
    int phase;
    wait_queue_head irq_wait;
    int irq_pending;
};

struct parport {
    unsigned long base;
    unsigned long base_hi;
    unsigned int size;
    const char* name;
    unsigned int modes;
    int irq;
    int dma;
    int muxport;
    int portnum;
    parport* physport;
    // Linked through pardevice's next and prev; the waiting queue below uses waitnext and
    // waitprev, so one device can be on both lists at once and must leave both before its memory
    // goes.
    pardevice* devices;
    pardevice* cad;
    int daisy;
    int muxsel;
    pardevice* waithead;
    pardevice* waittail;
    parport* next;
    unsigned int flags;
    void* sysctl_table;
    parport_device_info probe_info[5];
    ieee1284_info ieee1284;
    parport_operations* ops;
    void* private_data;
    int number;
    int spintime;
    int ref_count;
};

struct pardevice {
    const char* name;
    parport* port;
    int daisy;
    // The three callbacks share the single handle given at registration.
    int (*preempt)(void* handle);
    void (*wakeup)(void* handle);
    void* private_;
    void (*irq_func)(int irq, void* handle, exception_frame* regs);
    unsigned int flags;
    pardevice* next;
    pardevice* prev;
    parport_state* state;
    wait_queue_head wait_q;
    unsigned long time;
    unsigned long timeslice;
    unsigned long timeout;
    // Volatile forces a fresh load at each read, since the value can change while a waiter looks
    // at it; it does not make an update atomic.
    volatile long waiting;
    pardevice* waitprev;
    pardevice* waitnext;
    void* sysctl_table;
};

struct parport_driver {
    const char* name;
    void (*attach)(parport* p);
    void (*detach)(parport* p);
    // The list runs through the client's own record, which must therefore stay in place until it
    // is unregistered.
    parport_driver* next;
};

extern "C" {
extern unsigned long parport_default_timeslice;
extern int parport_default_spintime;

// Takes only addresses, lines and the table. The port driver fills in the rest, such as modes and
// private_data, before parport_announce_port shows the port to client drivers.
parport* parport_register_port(unsigned long base, int irq, int dma, parport_operations* ops);
void parport_announce_port(parport* port);
void parport_unregister_port(parport* port);
parport* parport_get_port(parport* port);
void parport_put_port(parport* port);
int parport_register_driver(parport_driver* driver);
void parport_unregister_driver(parport_driver* driver);
parport* parport_enumerate();
parport* parport_find_number(int number);
parport* parport_find_base(unsigned long base);
pardevice* parport_register_device(parport* port, const char* name, int (*preempt)(void*), void (*wakeup)(void*),
                                   void (*irq_func)(int, void*, exception_frame*), int flags, void* handle);
void parport_unregister_device(pardevice* dev);
int parport_claim(pardevice* dev);
// May sleep until the port is free, so it is not for interrupt handlers.
int parport_claim_or_block(pardevice* dev);
void parport_release(pardevice* dev);
long parport_set_timeout(pardevice* dev, long inactivity);

int parport_negotiate(parport* port, int mode);
ssize_t parport_write(parport* port, const void* buffer, size_t len);
ssize_t parport_read(parport* port, void* buffer, size_t len);
int parport_wait_event(parport* port, long timeout);
// Waits for (status & mask) == result, so result may hold only bits that are in mask. Mask 0xc0
// with result 0x80 asks for the BUSY bit set and the ACK bit clear.
int parport_poll_peripheral(parport* port, u8 mask, u8 result, int usec);
int parport_wait_peripheral(parport* port, u8 mask, u8 result);
void parport_ieee1284_interrupt(int irq, void* handle, exception_frame* regs);
void parport_ieee1284_wakeup(parport* port);

// These match the table's slots in type: this one fits compat_out, the EPP data writer
// epp_data_out, the nibble reader nibble_in.
size_t parport_ieee1284_write_compat(parport* port, const void* buffer, size_t len, int flags);
size_t parport_ieee1284_epp_write_data(parport* port, const void* buffer, size_t len, int flags);
size_t parport_ieee1284_epp_read_data(parport* port, void* buffer, size_t len, int flags);
size_t parport_ieee1284_epp_write_addr(parport* port, const void* buffer, size_t len, int flags);
size_t parport_ieee1284_epp_read_addr(parport* port, void* buffer, size_t len, int flags);
size_t parport_ieee1284_read_nibble(parport* port, void* buffer, size_t len, int flags);
size_t parport_ieee1284_read_byte(parport* port, void* buffer, size_t len, int flags);
size_t parport_ieee1284_ecp_write_data(parport* port, const void* buffer, size_t len, int flags);
size_t parport_ieee1284_ecp_read_data(parport* port, void* buffer, size_t len, int flags);
size_t parport_ieee1284_ecp_write_addr(parport* port, const void* buffer, size_t len, int flags);

// Both arrays arrive as bare pointers, so each must have room for nports elements.
int parport_parse_irqs(int nports, const char* irqstr[], int irqval[]);
int parport_parse_dmas(int nports, const char* dmastr[], int dmaval[]);

int parport_proc_register(parport* port);
int parport_proc_unregister(parport* port);
int parport_device_proc_register(pardevice* device);
int parport_device_proc_unregister(pardevice* device);
int parport_default_proc_register();
int parport_default_proc_unregister();

// The GVP IO-Extender's ports (the only port driver), probed by the layer's set-up.
int parport_gvpio_init();
void parport_gvpio_exit();
}
