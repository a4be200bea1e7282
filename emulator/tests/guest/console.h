/* Custom-chip registers the guest test programs use. */
#define CUSTOM   0x00dff000
#define SERDATR  0x018
#define SERDAT   0x030
#define INTENA   0x09a
#define INTREQ   0x09c

