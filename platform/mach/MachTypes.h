// Crash-time code: async-signal-safe, no allocation, no locks.
// Types, constants and message layouts of the kernel interface that the crash recorder speaks.
//
// The recorder was written against a Mach-style kernel: thread ports, exception ports, exception
// messages and thread states. On Linux this layer provides that interface itself (see Mach.h):
// a thread port is the Linux thread id, the task port is the process id, and exception messages
// are produced by the layer's own fault dispatcher. Numeric values are the x86-64 values of the
// original interface wherever it has them, so that stored reports keep their meaning.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
typedef uint32_t natural_t;
typedef int32_t integer_t;

typedef uint32_t mach_port_t;
typedef mach_port_t mach_port_name_t;
typedef mach_port_t task_t;
typedef mach_port_t ipc_space_t;
typedef mach_port_t thread_t;
typedef mach_port_t thread_act_t;
typedef thread_act_t* thread_act_array_t;
typedef uint32_t mach_port_right_t;
typedef uint32_t mach_msg_type_name_t;
typedef uint32_t mach_msg_type_number_t;

typedef uint64_t vm_address_t;
typedef uint64_t vm_size_t;
typedef uint64_t vm_offset_t;

#define MACH_PORT_NULL ((mach_port_t)0)

// Kernel return codes, in the numeric order of the original interface.
#define KERN_SUCCESS 0
#define KERN_INVALID_ADDRESS 1
#define KERN_PROTECTION_FAILURE 2
#define KERN_NO_SPACE 3
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5
#define KERN_RESOURCE_SHORTAGE 6
#define KERN_NOT_RECEIVER 7
#define KERN_NO_ACCESS 8
#define KERN_MEMORY_FAILURE 9
#define KERN_MEMORY_ERROR 10
#define KERN_ALREADY_IN_SET 11
#define KERN_NOT_IN_SET 12
#define KERN_NAME_EXISTS 13
#define KERN_ABORTED 14
#define KERN_INVALID_NAME 15
#define KERN_INVALID_TASK 16
#define KERN_INVALID_RIGHT 17
#define KERN_INVALID_VALUE 18
#define KERN_UREFS_OVERFLOW 19
#define KERN_INVALID_CAPABILITY 20
#define KERN_RIGHT_EXISTS 21
#define KERN_INVALID_HOST 22
#define KERN_MEMORY_PRESENT 23
#define KERN_MEMORY_DATA_MOVED 24
#define KERN_MEMORY_RESTART_COPY 25
#define KERN_INVALID_PROCESSOR_SET 26
#define KERN_POLICY_LIMIT 27
#define KERN_INVALID_POLICY 28
#define KERN_INVALID_OBJECT 29
#define KERN_ALREADY_WAITING 30
#define KERN_DEFAULT_SET 31
#define KERN_EXCEPTION_PROTECTED 32
#define KERN_INVALID_LEDGER 33
#define KERN_INVALID_MEMORY_CONTROL 34
#define KERN_INVALID_SECURITY 35
#define KERN_NOT_DEPRESSED 36
#define KERN_TERMINATED 37
#define KERN_LOCK_SET_DESTROYED 38
#define KERN_LOCK_UNSTABLE 39
#define KERN_LOCK_OWNED 40
#define KERN_LOCK_OWNED_SELF 41
#define KERN_SEMAPHORE_DESTROYED 42
#define KERN_RPC_SERVER_TERMINATED 43
#define KERN_RPC_TERMINATE_ORPHAN 44
#define KERN_RPC_CONTINUE_ORPHAN 45
#define KERN_NOT_SUPPORTED 46
#define KERN_NODE_DOWN 47
#define KERN_NOT_WAITING 48
#define KERN_OPERATION_TIMED_OUT 49
#define KERN_CODESIGN_ERROR 50

// Exception types.
typedef int exception_type_t;
typedef int64_t mach_exception_data_type_t;
typedef uint32_t exception_mask_t;
typedef exception_mask_t* exception_mask_array_t;
typedef int exception_behavior_t;
typedef exception_behavior_t* exception_behavior_array_t;
typedef int thread_state_flavor_t;
typedef thread_state_flavor_t* exception_flavor_array_t;
typedef mach_port_t* exception_handler_array_t;
typedef natural_t* thread_state_t;

#define EXC_BAD_ACCESS 1
#define EXC_BAD_INSTRUCTION 2
#define EXC_ARITHMETIC 3
#define EXC_EMULATION 4
#define EXC_SOFTWARE 5
#define EXC_BREAKPOINT 6
#define EXC_SYSCALL 7
#define EXC_MACH_SYSCALL 8
#define EXC_RPC_ALERT 9
#define EXC_CRASH 10
#define EXC_TYPES_COUNT 14

#define EXC_MASK_BAD_ACCESS (1u << EXC_BAD_ACCESS)
#define EXC_MASK_BAD_INSTRUCTION (1u << EXC_BAD_INSTRUCTION)
#define EXC_MASK_ARITHMETIC (1u << EXC_ARITHMETIC)
#define EXC_MASK_EMULATION (1u << EXC_EMULATION)
#define EXC_MASK_SOFTWARE (1u << EXC_SOFTWARE)
#define EXC_MASK_BREAKPOINT (1u << EXC_BREAKPOINT)
#define EXC_MASK_SYSCALL (1u << EXC_SYSCALL)
#define EXC_MASK_MACH_SYSCALL (1u << EXC_MACH_SYSCALL)
#define EXC_MASK_RPC_ALERT (1u << EXC_RPC_ALERT)
#define EXC_MASK_CRASH (1u << EXC_CRASH)

#define EXCEPTION_DEFAULT 1
#define EXCEPTION_STATE 2
#define EXCEPTION_STATE_IDENTITY 3
#define MACH_EXCEPTION_CODES 0x80000000

// x86 exception codes (first code word) for the exceptions raised from faults.
#define EXC_I386_INVOP 1      // EXC_BAD_INSTRUCTION
#define EXC_I386_DIV 1        // EXC_ARITHMETIC: integer divide by zero
#define EXC_I386_INTO 2       // EXC_ARITHMETIC: integer overflow
#define EXC_I386_EXTERR 5     // EXC_ARITHMETIC: x87 floating-point error
#define EXC_I386_SSEEXTERR 8  // EXC_ARITHMETIC: SSE floating-point error
#define EXC_I386_SGL 1        // EXC_BREAKPOINT: single step
#define EXC_I386_BPT 2        // EXC_BREAKPOINT: breakpoint instruction

// EXC_SOFTWARE codes for signals that have no exception of their own.
#define EXC_UNIX_BAD_SYSCALL 0x10000
#define EXC_UNIX_BAD_PIPE 0x10001
#define EXC_UNIX_ABORT 0x10002
#define EXC_SOFT_SIGNAL 0x10003

// Thread-state flavours and their sizes in 32-bit words.
#define x86_THREAD_STATE64 4
#define x86_FLOAT_STATE64 5
#define x86_EXCEPTION_STATE64 6
#define THREAD_STATE_NONE 13

typedef struct {
  uint64_t __rax, __rbx, __rcx, __rdx, __rdi, __rsi, __rbp, __rsp;
  uint64_t __r8, __r9, __r10, __r11, __r12, __r13, __r14, __r15;
  uint64_t __rip, __rflags, __cs, __fs, __gs;
} x86_thread_state64_t;

typedef struct {
  uint16_t __trapno;
  uint16_t __cpu;
  uint32_t __err;
  uint64_t __faultvaddr;
} x86_exception_state64_t;

// The FXSAVE image of the x87/SSE state (512 bytes), as the kernel saves it in a signal frame.
typedef struct {
  uint8_t __fxsave[512];
} x86_float_state64_t;

#define x86_THREAD_STATE64_COUNT ((mach_msg_type_number_t)(sizeof(x86_thread_state64_t) / 4))
#define x86_EXCEPTION_STATE64_COUNT ((mach_msg_type_number_t)(sizeof(x86_exception_state64_t) / 4))
#define x86_FLOAT_STATE64_COUNT ((mach_msg_type_number_t)(sizeof(x86_float_state64_t) / 4))

// Ports and messages.
#define MACH_PORT_RIGHT_SEND 0
#define MACH_PORT_RIGHT_RECEIVE 1
#define MACH_MSG_TYPE_MOVE_SEND 17
#define MACH_MSG_TYPE_MOVE_SEND_ONCE 18
#define MACH_MSG_TYPE_COPY_SEND 19
#define MACH_MSG_TYPE_MAKE_SEND 20
#define MACH_MSG_TYPE_MAKE_SEND_ONCE 21
#define MACH_MSG_PORT_DESCRIPTOR 0

typedef int mach_msg_option_t;
typedef kern_return_t mach_msg_return_t;
typedef uint32_t mach_msg_bits_t;
typedef uint32_t mach_msg_size_t;
typedef int32_t mach_msg_id_t;
typedef uint32_t mach_msg_timeout_t;

#define MACH_MSG_SUCCESS 0
#define MACH_SEND_MSG 0x00000001
#define MACH_RCV_MSG 0x00000002
#define MACH_SEND_TIMEOUT 0x00000010
#define MACH_RCV_TIMEOUT 0x00000100
#define MACH_MSG_TIMEOUT_NONE ((mach_msg_timeout_t)0)

#define MACH_SEND_INVALID_DATA 0x10000002
#define MACH_SEND_INVALID_DEST 0x10000003
#define MACH_SEND_TIMED_OUT 0x10000004
#define MACH_SEND_MSG_TOO_SMALL 0x10000008
#define MACH_RCV_INVALID_NAME 0x10004002
#define MACH_RCV_TIMED_OUT 0x10004003
#define MACH_RCV_TOO_LARGE 0x10004004
#define MACH_RCV_INTERRUPTED 0x10004005

// Message id of an exception request (64-bit codes) and of its reply.
#define MACH_EXCEPTION_RAISE_ID 2405
#define MACH_EXCEPTION_RAISE_REPLY_ID 2505

#pragma pack(push, 4)
typedef struct {
  mach_msg_bits_t msgh_bits;
  mach_msg_size_t msgh_size;
  mach_port_t msgh_remote_port;  // in a received request: the reply port
  mach_port_t msgh_local_port;   // in a received request: the exception port
  mach_port_name_t msgh_voucher_port;
  mach_msg_id_t msgh_id;
} mach_msg_header_t;

typedef struct {
  uint32_t msgh_descriptor_count;
} mach_msg_body_t;

typedef struct {
  mach_port_t name;
  uint32_t pad1;
  uint16_t pad2;
  uint8_t disposition;
  uint8_t type;
} mach_msg_port_descriptor_t;

typedef struct {
  uint8_t mig_vers, if_vers, reserved1, mig_encoding, int_rep, char_rep, float_rep, reserved2;
} NDR_record_t;

// An exception request as mach_msg receives it. Codes are always 64-bit words here (whatever
// the behaviour asked for), because the second code of a bad access is a 64-bit fault address.
typedef struct {
  mach_msg_header_t Head;
  mach_msg_body_t msgh_body;
  mach_msg_port_descriptor_t thread;  // thread.name: the faulting thread's port (its thread id)
  mach_msg_port_descriptor_t task;
  NDR_record_t NDR;
  exception_type_t exception;
  mach_msg_type_number_t codeCnt;
  mach_exception_data_type_t code[2];
} mach_exception_raise_request_t;

// The reply (36 bytes): the request's header, its NDR record and the handler's return code.
// KERN_SUCCESS means "handled" (the thread resumes where it faulted); anything else passes the
// fault on.
typedef struct {
  mach_msg_header_t Head;
  NDR_record_t NDR;
  kern_return_t RetCode;
} mach_exception_raise_reply_t;
#pragma pack(pop)

#ifdef __cplusplus
}
#endif
