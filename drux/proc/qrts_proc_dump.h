// Text views of a process's stack and registers and of a scheduler and its
// run queue, written to a print target (crash dumps, the break menu,
// process_info(backtrace), process_display); the start of an orderly halt;
// and the walks that debugging and reference-finding tools use.
//
// The dumps read fields without locks: they run while the system is
// stopped for a crash dump, from the break menu, or for the calling process
// itself.
#pragma once

#include "base/qrts_print_target.h"
#include "drux/proc/qrts_process.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_monitor_link.h"

struct QrtsRunQueue;

// The process's backtrace: its program counter information, then every
// stack word from the stack top to the end of the heap block. Nothing for
// a process traced as sensitive.
void qrts_stack_dump(PrintTarget to, void* arg, process* p);
// "Program counter: ..." and, for a process that is not running, its live
// argument registers.
void qrts_program_counter_info(PrintTarget to, void* arg, process* p);
// The text of a code address that belongs to no loaded function (an exit
// or breakpoint continuation, "unknown function", or "invalid" for null).
const char* qrts_internal_fun_description_from_pc(QrtsCodePtr pc);
// The function a code address lies in as "M:F/A + Offset" (the offset in
// bytes from its MFA record), or the text of an internal address.
void qrts_print_function_from_pc(PrintTarget to, void* arg, QrtsCodePtr pc);

// One scheduler's section of the crash dump, and a run queue's lengths and
// flags.
void qrts_print_scheduler_info(PrintTarget to, void* arg, QrtsSchedulerData* esdp);
void qrts_print_run_queue_info(PrintTarget to, void* arg, QrtsRunQueue* rq);

// The progress of a halt: -1 until one starts, then the number of normal
// schedulers that still have to take part; and the code the first halt
// asked for.
extern qthr_atomic32 qrts_halt_progress;
extern int qrts_halt_code;
// Starts halting with halt_code; flush_timeout (ms, negative: none) bounds
// the flushing together with the -zhft setting. Only the first call does
// anything. Returns 0.
int qrts_halt(int halt_code, Sint64 flush_timeout);
// A normal scheduler's part of the halt (its REAP_PORTS aux work): its run
// queue serves only ports and misc operations from now on; the last
// scheduler ends every port, and the runtime ends with the halt code once
// the last of them is gone.
void qrts_halt_reap_ports(QrtsSchedulerData* esdp);
// A port ended by the halt is freed.
void qrts_halt_port_freed(void);

// Passes the data of every pending later operation of a normal scheduler
// whose function is func to callback (thread progress must be blocked).
void qrts_debug_later_op_foreach(void (*func)(void*), void (*callback)(void*, QrtsThrPrgrVal, void*), void* arg);
// Passes every freed process still queued on a normal run queue.
void qrts_debug_free_process_foreach(void (*callback)(process*, void*), void* arg);
// Passes the links, monitors and target monitors of p; those of an exiting
// process past its table removal come from its exit state.
void qrts_debug_proc_monitor_link_foreach(process* p, QrtsMonitorFunc mon_fn, QrtsLinkFunc lnk_fn, void* arg);
