// The scheduler loop of generated code: every normal scheduler thread enters
// it once and never leaves. Each turn switches the process that just ran out
// (its arguments and the reductions it used), asks the scheduler for the next
// one, switches that one in and jumps to where it continues. Generated code
// comes back through the inner labels context_switch,
// context_switch_simplified and do_schedule.
#include "drux/code/drux_ops.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_sched_loop.h"
#include "drux/sig/qrts_message.h"
#include "drux/term/qrts_utils.h"
#include "drux/trace/qrts_sys_monitor.h"

using namespace asmjit;

// The register block's words about this scheduler, set once at entry.
static void init_scheduler_registers(QrtsSchedulerData* esdp)
{
    QrtsSchedulerRegisters* regs = esdp->registers;
    qrts_message_ref_pool((int)esdp->no - 1, &regs->msg_ref_pool, &regs->msg_ref_pool_end);
}

// Fields of the scheduler data the loop writes.
static_assert(offsetof(QrtsSchedulerData, registers) == 0);

void DruxGlobalAssembler::emit_process_main()
{
    Label switch_out_unknown = a.newLabel(), switch_out = a.newLabel(), schedule = a.newLabel(),
          schedule_next = a.newLabel(), skip_long_schedule = a.newLabel(), not_exiting = a.newLabel(),
          no_monitor = a.newLabel(), no_args = a.newLabel(), no_psd = a.newLabel(), code_ix_known = a.newLabel();
    const Mem slice_start = getProcRef(DRUX_PROC_SLICE_START_OFFSET);
    const Mem start_time = Mem(SCHED_REGS, QRTS_SCHED_REGS_START_TIME_OFFSET);
    const Mem start_resume_pc = Mem(SCHED_REGS, QRTS_SCHED_REGS_START_RESUME_PC_OFFSET);

    // Entry from process_main(esdp): the register block is carved from this
    // thread's stack, 64-byte aligned, and stays there for good.
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    sub_imm(SCRATCH1, a64::sp, QRTS_SCHED_REGS_SIZE + 64);
    a.and_(SCRATCH1, SCRATCH1, imm(~(UWord)(QRTS_SCHED_REGS_ALIGNMENT - 1)));
    a.mov(a64::sp, SCRATCH1);
    a.mov(a64::x29, a64::sp);
    a.str(SCRATCH1, arm::ptr(CARG1, offsetof(QrtsSchedulerData, registers)));
    a.mov(SCHED_REGS, SCRATCH1);
    runtime_call((const void*)init_scheduler_registers);
    static_assert(QRTS_SCHED_REGS_START_TIME_OFFSET == QRTS_SCHED_REGS_START_RESUME_PC_OFFSET + 8);
    a.str(ZERO, start_resume_pc);
    a.str(ZERO, start_time);
    a.mov(CUR_PROC, ZERO);
    a.mov(REDS_LEFT, a64::wzr);
    a.mov(CARG3, ZERO);
    a.b(schedule_next);

    // Switch out at CARG3, the first instruction after an information
    // block: the arity and the MFA come from the block.
    a.bind(switch_out_unknown);
    comment("Context switch, unknown arity/MFA");
    a.ldurb(SCRATCH1.w(), arm::ptr(CARG3, -(int)sizeof(Uint)));
    a.strb(SCRATCH1.w(), getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.sub(SCRATCH1, CARG3, imm(sizeof(QrtsCodeMFA_)));
    a.str(SCRATCH1, getProcRef(DRUX_PROC_CURRENT_OFFSET));

    // Switch out at CARG3 with arity and MFA set.
    a.bind(switch_out);
    comment("Context switch, known arity and MFA");
    a.str(CARG3, getProcRef(DRUX_PROC_PC_OFFSET));
    a.ldr(SCRATCH1.w(), getProcRef(DRUX_PROC_STATE_OFFSET));
    a.tbz(SCRATCH1, Support::ctz(QRTS_PSFLG_EXITING), not_exiting);
    comment("Process exiting");
    a.adr(SCRATCH1, labels[(int)DruxGlobalLabel::process_exit]);
    a.str(SCRATCH1, getProcRef(DRUX_PROC_PC_OFFSET));
    a.strb(a64::wzr, getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.str(ZERO, getProcRef(DRUX_PROC_CURRENT_OFFSET));
    a.b(schedule);

    a.bind(not_exiting);
    // The reductions used, before the copy-out may overwrite the slice's
    // starting budget (it shares the sixth argument word).
    a.ldr(SCRATCH1.w(), slice_start);
    a.sub(REDS_LEFT, SCRATCH1.w(), REDS_LEFT);
    comment("Copy out X registers");
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    runtime_call((const void*)copy_out_registers);
    a.mov(CARG3.w(), REDS_LEFT);
    a.b(schedule_next);

    // Switch out with the resume state already in the process.
    a.bind(schedule);
    a.ldr(SCRATCH1.w(), slice_start);
    a.sub(CARG3.w(), SCRATCH1.w(), REDS_LEFT);

    // CARG3: the reductions the process used.
    a.bind(schedule_next);
    comment("schedule_next");
    // The native stack as the loop set it up: a fragment that leaves for
    // the scheduler with a frame of its own still pushed (a collection
    // that ended the process) must not leave those bytes for good.
    a.mov(a64::sp, SCHED_REGS);
    a.mov(a64::x29, a64::sp);
    a.ldr(SCRATCH1, start_time);
    a.cbz(SCRATCH1, no_monitor);
    a.str(CARG3, start_time);  // kept across the call
    a.mov(CARG2, SCRATCH1);
    a.mov(CARG1, CUR_PROC);
    a.ldr(CARG3, start_resume_pc);
    runtime_call((const void*)check_monitor_long_schedule);
    a.ldr(CARG3, start_time);
    a.bind(no_monitor);
    a.mov(CARG1, ZERO);
    a.mov(CARG2, CUR_PROC);
    runtime_call((const void*)qrts_schedule);
    a.mov(CUR_PROC, CARG1);
    a.str(ZERO, start_time);
    a.mov(SCRATCH1, imm((UWord)&qrts_system_monitor_long_schedule));
    a.ldr(SCRATCH1, arm::ptr(SCRATCH1));
    a.cbz(SCRATCH1, skip_long_schedule);
    runtime_call((const void*)qrts_timestamp_millis);
    a.str(CARG1, start_time);
    a.ldr(SCRATCH1, getProcRef(DRUX_PROC_PC_OFFSET));
    a.str(SCRATCH1, start_resume_pc);

    a.bind(skip_long_schedule);
    comment("skip_long_schedule");
    // A process that waited in a receive has no live arguments: no call.
    a.ldrb(SCRATCH1.w(), getProcRef(DRUX_PROC_ARITY_OFFSET));
    a.cbz(SCRATCH1.w(), no_args);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    runtime_call((const void*)copy_in_registers);
    a.bind(no_args);
    a.ldr(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    a.str(REDS_LEFT, slice_start);

    comment("check whether save calls is on");
    // The save-calls code index while the process records its calls (its
    // process-specific data holds a calls buffer), else the active one.
    // Acquire on the data pointer: the array was zeroed before it was
    // installed. The buffer slot is written by the process itself, whose
    // switch-out this switch-in is ordered after by the state word.
    add_imm(SCRATCH1, CUR_PROC, DRUX_PROC_PSD_OFFSET);
    a.ldar(SCRATCH1, arm::ptr(SCRATCH1));
    a.cbz(SCRATCH1, no_psd);
    a.ldr(SCRATCH1, arm::ptr(SCRATCH1, offsetof(QrtsPsd, data) + QRTS_PSD_SAVED_CALLS_BUF * sizeof(void*)));
    a.cbz(SCRATCH1, no_psd);
    a.mov(CODE_IX, imm(QRTS_SAVE_CALLS_CODE_IX));
    a.b(code_ix_known);
    a.bind(no_psd);
    load_active_code_index(CODE_IX);
    a.bind(code_ix_known);
    reload_after_runtime_call(DRUX_X_REGS_IN_MACHINE);

    // A native-function record continues in its dispatch fragment.
    a.ldr(CARG1, getProcRef(DRUX_PROC_PC_OFFSET));
    a.ldr(SCRATCH1, arm::ptr(CARG1));
    a.cmp(SCRATCH1, imm(DRUX_OP_call_nif_WWW));
    a.b_eq(labels[(int)DruxGlobalLabel::dispatch_nif]);
    a.cmp(SCRATCH1, imm(DRUX_OP_call_bif_W));
    a.b_eq(labels[(int)DruxGlobalLabel::dispatch_bif]);
    a.br(CARG1);

    // The entries of generated code.
    const std::pair<DruxGlobalLabel, Label> entries[] = {
        {DruxGlobalLabel::context_switch, switch_out_unknown},
        {DruxGlobalLabel::context_switch_simplified, switch_out},
        {DruxGlobalLabel::do_schedule, schedule},
    };
    for (const auto& [inner, step] : entries) {
        a.bind(labels[(int)inner]);
        spill_for_runtime_call(DRUX_X_REGS_IN_MACHINE);
        a.b(step);
    }
}
