/* The base of the records that system calls carry: headers under tavek/abi/ are plain C, read by
   the kernel and by the user runtime alike, so that a change on one side cannot silently break
   the other. Each record sits beside the pins of its size and of the offsets that matter. */
#ifndef TAVEK_ABI_ABI_H
#define TAVEK_ABI_ABI_H

#ifdef __cplusplus
#define abi_pin(condition) static_assert(condition, #condition)
#else
#define abi_pin(condition) _Static_assert(condition, #condition)

/* A kernel address in a record: a pointer of its type to the kernel, a plain word to the user
   runtime, which only passes such addresses back or prints them. */
#ifdef __KERNEL__
#define abi_kernel_address(type) type
#else
#define abi_kernel_address(type) unsigned int
#endif

#endif
#define abi_pin_size(record, size) abi_pin(sizeof(record) == (size))
#define abi_pin_offset(record, field, offset) abi_pin(__builtin_offsetof(record, field) == (offset))

/* A record that the user runtime knows by its traditional name and the kernel by one that
   says which of several versions it is. */
#ifdef __KERNEL__
#define abi_record(kernel_name, user_name) kernel_name
#else
#define abi_record(kernel_name, user_name) user_name

/* A kernel address in a record: a pointer of its type to the kernel, a plain word to the user
   runtime, which only passes such addresses back or prints them. */
#ifdef __KERNEL__
#define abi_kernel_address(type) type
#else
#define abi_kernel_address(type) unsigned int
#endif

#endif


/* A kernel address in a record: a pointer of its type to the kernel, a plain word to the user
   runtime, which only passes such addresses back or prints them. */
#ifdef __KERNEL__
#define abi_kernel_address(type) type
#else
#define abi_kernel_address(type) unsigned int
#endif

#endif
