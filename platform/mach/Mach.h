// Crash-time code: async-signal-safe, no allocation, no locks.
// The kernel interface of the crash recorder, provided on Linux by this layer.
//
//  - Threads: a thread port is the Linux thread id. task_threads lists /proc/self/task.
//    thread_suspend / thread_resume stop a thread by a real-time signal whose handler parks it
//    (its registers saved) until it is resumed; thread_get_state reads the saved registers of a
//    stopped thread (suspended, or waiting in an exception).
//  - Memory: vm_read_overwrite on the own task copies with process_vm_readv, which fails
//    instead of faulting.
//  - Exception ports: the layer owns the process's handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE,
//    SIGTRAP and SIGSYS (sigaction and signal are interposed, see Interpose.h). A fault raised by
//    the kernel whose exception type is registered on a port becomes an exception message on that
//    port, and the faulting thread waits for the reply. A reply other than KERN_SUCCESS, or no
//    port, passes the fault on to the handler the program installed with sigaction, and finally
//    to the default action. Signals sent by raise, kill or tgkill go straight to the program's
//    handlers.
//
// Everything marked "crash-safe" allocates nothing, takes no locks and makes only
// async-signal-safe calls.
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>

#include "platform/mach/MachTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Task and threads (crash-safe) ----

// The own task (the process id) and the calling thread (its thread id).
task_t mach_task_self(void);
thread_t mach_thread_self(void);

// Ports carry no reference counts here: releasing a thread port does nothing and succeeds.
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);

// The task's threads. The list is mapped memory (mmap), to be released with vm_deallocate
// (address = the list, size = count * sizeof(thread_act_t)). Only the own task is supported.
kern_return_t task_threads(task_t task, thread_act_array_t* threads, mach_msg_type_number_t* count);
kern_return_t vm_deallocate(task_t task, vm_address_t address, vm_size_t size);

// Suspend counts nest as on the original platform: a thread runs again when every suspend has
// been matched by a resume. A thread may suspend itself (it then waits until another thread
// resumes it). A stop is awaited for at most MACH_SUSPEND_ACK_TIMEOUT_MS; a thread that has not
// acknowledged it by then is left running and the call answers KERN_OPERATION_TIMED_OUT. That
// answer comes at once (within about half a millisecond), not at the end of the budget, for a
// thread that blocks the stop signal or is stopped or traced; a thread that no longer exists, or
// exits before it answers, gives KERN_INVALID_ARGUMENT as soon as that is seen. Resuming a thread
// that is not suspended gives KERN_FAILURE.
//
// The budget is only spent on a thread that could answer but is not given the processor (or
// sleeps uninterruptibly in the kernel). On a loaded machine a runnable thread can wait a few
// scheduling periods for its turn: with four busy threads on two loaded cores, stops took up to
// 28 ms. 100 ms leaves room for that and still never holds a crash up noticeably, where the
// budget per thread used to be 250 ms.
#define MACH_SUSPEND_ACK_TIMEOUT_MS 100
kern_return_t thread_suspend(thread_act_t thread);
// thread_suspend for count threads at once: every stop is requested before any acknowledgement
// is awaited, so that the threads stop in parallel and one budget covers them all. results[i] is
// what thread_suspend(threads[i]) would answer; scratch holds count pointers of the caller's (no
// allocation here). The caller itself must not be in the list. Crash-safe.
void mach_suspend_threads(const thread_act_t* threads, int count, kern_return_t* results,
                          void** scratch);
kern_return_t thread_resume(thread_act_t thread);

// Registers of a stopped thread: x86_THREAD_STATE64 (count 42), x86_EXCEPTION_STATE64 (count
// 4) or x86_FLOAT_STATE64. A thread waiting in an exception answers with its fault context
// (trapno, err and the fault address in the exception state); a suspended thread with the
// context it was stopped in. A running thread, or the caller itself, gives KERN_FAILURE; a too
// small count gives KERN_INVALID_ARGUMENT.
kern_return_t thread_get_state(thread_act_t thread, thread_state_flavor_t flavor,
                               thread_state_t state, mach_msg_type_number_t* count);

// Linux cannot end one thread from outside. The thread is marked: if it is the caller it exits
// now (pthread_exit); otherwise it exits when it next waits in mach_msg (a thread blocked there
// is woken for it), and a suspended thread is resumed so that it can get there.
kern_return_t thread_terminate(thread_act_t thread);

// The thread id of a thread handle and back. Handles of threads started before this layer saw
// them are found by reading the thread's id from the C library's thread descriptor (checked at
// start-up against the calling thread); 0 when it cannot be found.
thread_t pthread_mach_thread_np(pthread_t thread);
// 0 when the thread is not known to the layer.
pthread_t pthread_from_mach_thread_np(thread_t thread);

// Human-readable text of a kernel return code (never NULL).
const char* mach_error_string(kern_return_t code);

// ---- Memory (crash-safe) ----

// Copies size bytes at address of the own task into data. All or nothing: a range that is not
// wholly readable gives KERN_INVALID_ADDRESS and *outsize 0. The copy is made by the kernel
// (process_vm_readv), or, where a sandbox denies that call, through a pipe (write of the range,
// which fails with EFAULT rather than faulting, then read); never by touching the memory.
kern_return_t vm_read_overwrite(task_t task, vm_address_t address, vm_size_t size,
                                vm_address_t data, vm_size_t* outsize);

// ---- Exception ports ----

// A receive right with a send right made from it (mach_port_insert_right with
// MACH_MSG_TYPE_MAKE_SEND). At most MACH_MAX_PORTS ports exist in a process; they are never
// destroyed.
#define MACH_MAX_PORTS 16
kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right, mach_port_name_t* name);
kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t polyPoly);

// Registers port (MACH_PORT_NULL: none) for every exception type in mask. Only EXCEPTION_DEFAULT
// messages are produced (with 64-bit codes); behaviour and flavour are stored and given back.
kern_return_t task_set_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                       exception_behavior_t behavior, thread_state_flavor_t flavor);
// The handlers for the types in mask, one entry per distinct (port, behaviour, flavour) with the
// mask of the types it handles. *count: capacity on entry, entries on return.
kern_return_t task_get_exception_ports(task_t task, exception_mask_t mask,
                                       exception_mask_array_t masks, mach_msg_type_number_t* count,
                                       exception_handler_array_t ports,
                                       exception_behavior_array_t behaviors,
                                       exception_flavor_array_t flavors);

// MACH_RCV_MSG on an exception port: waits (MACH_RCV_TIMEOUT: at most timeout ms) for an
// exception request and copies it into msg (rcvSize must hold a mach_exception_raise_request_t).
// MACH_SEND_MSG with a mach_exception_raise_reply_t whose Head.msgh_remote_port is the request's
// reply port: ends the faulting thread's wait with RetCode. The receive wait is a cancellation
// point (pthread_cancel ends a thread blocked in it). Sending is crash-safe.
mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option,
                           mach_msg_size_t sendSize, mach_msg_size_t rcvSize,
                           mach_port_name_t rcvName, mach_msg_timeout_t timeout,
                           mach_port_name_t notify);

// ---- Extensions of this layer ----

// The real-time signal that parks threads for thread_suspend.
int mach_suspend_signal(void);

// The stack pointer and instruction address of a thread that is blocked in the kernel (in a
// system call, or sleeping there otherwise), read from /proc/self/task/<tid>/syscall without the
// thread's help: what can be learnt of a thread that cannot be stopped. *syscallNumber is the
// call's number, -1 when the thread sleeps in the kernel outside a system call. False for a
// running thread, one that does not exist, or where the kernel does not tell. Any output may be
// null. Crash-safe (open, read and close into a stack buffer).
bool mach_thread_blocked_state(thread_t thread, uint64_t* stackPointer,
                               uint64_t* instructionAddress, long* syscallNumber);

// The signal the kernel delivered for the fault a thread waits in (an exception message is
// pending or being handled for it), and its si_code in *sigcode (may be null). 0 when the thread
// does not wait in an exception. Crash-safe.
int mach_thread_exception_signal(thread_t thread, int* sigcode);

// How vm_read_overwrite copies: "process_vm_readv", or "pipe" where that call is denied. The
// method is chosen at start-up by mach_choose_memory_copy, and switched to the pipe for good if
// the call is denied later (a sandbox entered after start-up). mach_choose_memory_copy tries the
// call once more and chooses again; it is crash-safe.
const char* mach_memory_copy_method(void);
void mach_choose_memory_copy(void);

// The task's threads into a caller's buffer, without any allocation. Returns the number of
// threads the task has (which may exceed capacity; only capacity entries are written), or -1 with
// errno set. Crash-safe.
int mach_list_threads(thread_t* buffer, int capacity);

// Full thread names (Linux keeps only 15 bytes). pthread_setname_np is interposed to record
// them; mach_set_thread_name records a name for any thread id. mach_get_thread_name copies the
// recorded name, or else the kernel's (/proc/self/task/<tid>/comm), NUL-terminated and cut to
// fit; false when there is none. Getting is crash-safe.
#define MACH_THREAD_NAME_MAX 128
void mach_set_thread_name(thread_t thread, const char* name);
// Names the calling thread: the layer keeps the whole name, the kernel its first 15 bytes. What
// pthread_setname_np does for the calling thread, also in builds where that call is not
// interposed (the sanitizer build).
void mach_set_current_thread_name(const char* name);
// The register sets of a signal's user context (a ucontext_t), as thread_get_state gives them for
// a stopped thread. Any of the outputs may be null. Async-signal-safe.
void mach_state_from_ucontext(const void* userContext, x86_thread_state64_t* threadState,
                              x86_exception_state64_t* exceptionState,
                              x86_float_state64_t* floatState);
bool mach_get_thread_name(thread_t thread, char* buffer, size_t size);

// Gives the calling thread an alternate signal stack of the layer's own (unless it already has
// one), so that a stack overflow still reaches the fault dispatcher. Threads started with
// pthread_create and the main thread get one automatically.
#define MACH_ALTSTACK_SIZE (128 * 1024)
bool mach_ensure_alternate_stack(void);

// Whether a debugger traces the process (TracerPid in /proc/self/status). On failure answers
// false and stores the errno value in *error (when error is not NULL). Crash-safe.
bool mach_task_is_traced(int* error);

// Memory statistics in bytes: total (sysinfo), free (MemFree) and usable (MemAvailable) from
// /proc/meminfo. Crash-safe; false when they cannot be read.
bool mach_memory_info(uint64_t* total, uint64_t* freeBytes, uint64_t* usable);

// Signal <-> exception mapping used by the fault dispatcher: the exception type and codes a
// kernel-raised signal becomes. False for signals the dispatcher does not own.
bool mach_exception_for_signal(int signo, int sigcode, const void* faultAddress,
                               exception_type_t* type, mach_exception_data_type_t codes[2]);

// True when sigaction, signal and pthread_create are interposed in this build (false in
// sanitizer builds, whose runtime interposes them itself: there the dispatcher is installed when
// an exception port is registered, and a later sigaction for the same signal replaces it).
bool mach_interposition_active(void);

#ifdef __cplusplus
}
#endif
