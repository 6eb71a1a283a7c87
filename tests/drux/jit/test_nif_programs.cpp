// NIF calls through generated code, run as processes by real schedulers.
// The test binary is the native library: its functions are installed over
// a listing's functions the way a library's loader installs them (a stub
// per function, the early-call flag and switch in the function's prologue,
// the call table that the early call looks in), and its resource type is
// opened as a load callback would.
//
// What runs: arguments and results, a raise and its stack trace, the
// reduction check before a call, a NIF that reschedules itself through its
// NIF record, sending from a NIF and from a thread that is no scheduler,
// and resources: a resource term that survives collections, a monitored
// process whose exit runs the down callback, a resource dropped while it
// monitors two processes, and monitors fired and removed at once on two
// schedulers for many rounds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_module.h"
#include "drux/jit/arm/drux_asm.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/jit/drux_jit_memory.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/nif/qrts_nif_load.h"
#include "drux/nif/qrts_nif_module.h"
#include "drux/nif/qrts_nif_resource.h"
#include "drux/proc/qrts_nfunc.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/sig/qrts_nif_select_signal.h"
#include "sys/common/qrts_check_io_nif.h"
#include "sys/common/qrts_check_io_state.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/helper_module.h"
#include "tests/support/load_support.h"
#include "tests/support/program_runner.h"
#include "tests/support/program_tell.h"
#include "tests/support/thr_progress_support.h"

// The loader's view of a function's first bytes is the code generator's.
static_assert(QRTS_NIF_ENTRY_NORMAL == DRUX_BP_SWITCH_OFF && QRTS_NIF_ENTRY_EARLY == DRUX_BP_SWITCH_ON);
static_assert(QRTS_NIF_CI_ENTRY_WORD == DRUX_FUNC_INFO_SIZE && QRTS_NIF_CI_COUNTING_BYTE == DRUX_FUNC_INFO_COUNTING_BYTE);
static_assert(QRTS_NIF_STUB_CALL_OFFSET == DRUX_FUNC_INFO_SIZE + DRUX_FUNC_PROLOGUE_SIZE);

namespace {

const char* const NIF_STUBS = R"(
module quimbo
export spawn/3

function spawn/3
    return
)";

// The functions the library replaces (add, counted, raise, resched,
// res_new, res_value, res_monitor, race, send_self) only return
// not_loaded; the others are the programs that call them.
const char* const NIFS = R"(
module nifs
export add/2
export counted/1
export raise/1
export resched/1
export res_new/1
export res_value/1
export res_monitor/3
export race/2
export send_self/2
export call_counted/1
export keep/1
export churn/1
export child/0
export watch/0
export two/0
export children/1
export race_round/1
export echo/2
export edges/3
export sel/3
export sel_custom/3
export sel_edges/2
export sel_recv/2
export sel_custom_recv/2
export io_flags/1
export reselect/2

function add/2
    move not_loaded x0
    return
; Long enough to take the stub's call sequence in place (finish_function).
function counted/1
    move not_loaded x1
    move not_loaded x2
    move not_loaded x3
    move not_loaded x4
    move not_loaded x5
    move not_loaded x1
    move not_loaded x2
    move not_loaded x3
    move not_loaded x4
    move not_loaded x5
    move not_loaded x0
    return
function raise/1
    move not_loaded x0
    return
function resched/1
    move not_loaded x0
    return
function res_new/1
    move not_loaded x0
    return
function res_value/1
    move not_loaded x0
    return
function res_monitor/3
    move not_loaded x0
    return
function race/2
    move not_loaded x0
    return
function send_self/2
    move not_loaded x0
    return
function edges/3
    move not_loaded x0
    return
function sel/3
    move not_loaded x0
    return
function sel_custom/3
    move not_loaded x0
    return
function io_flags/1
    move not_loaded x0
    return

; The edge answers of qnif_select on two descriptors (edges/3).
function sel_edges/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move #4 x0
    call 1 @res_new/1
    move y0 x1
    move y1 x2
    call_last 3 @edges/3 2

; Selects Fd with Mode (1 read, 2 write) for a new resource and waits for
; the message: {Answer, Message}.
function sel_recv/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move #5 x0
    call 1 @res_new/1
    move y0 x1
    move y1 x2
    call 3 @sel/3
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    deallocate 2
    return
@wait:
    wait @loop

; The same with the custom message Msg for write readiness.
function sel_custom_recv/2
    allocate 2 2
    move x0 y0
    move x1 y1
    move #6 x0
    call 1 @res_new/1
    move y0 x1
    move y1 x2
    call 3 @sel_custom/3
    move x0 y0
@loop:
    loop_rec @wait x0
    remove_message
    test_heap 3 1
    put_tuple2 x0 (y0 x0)
    deallocate 2
    return
@wait:
    wait @loop

; Selects read on Fd (always readable) for a new resource, takes the select
; message and selects again, N times, then once more: the check-I/O flags
; of Fd after that last select. The resource stops using Fd at the end.
function reselect/2
    allocate 3 2
    init_yregs (y2)
    move x0 y0
    move x1 y1
    move #7 x0
    call 1 @res_new/1
    move x0 y2
@select:
    move y2 x0
    move y0 x1
    move #1 x2
    call 3 @sel/3
    is_eq_exact @take y1 #0
    move y0 x0
    call 1 @io_flags/1
    move x0 y1
    move y2 x0
    move y0 x1
    move #4 x2
    call 3 @sel/3
    move y1 x0
    deallocate 3
    return
@take:
    loop_rec @wait x0
    remove_message
    gc_bif2 @none 0 quimbo:'-'/2 y1 #1 x0
    move x0 y1
    jump @select
@wait:
    wait @take

; N calls of counted/1.
function call_counted/1
    is_eq_exact @more x0 #0
    move ok x0
    return
@more:
    allocate 1 1
    move x0 y0
    call 1 @counted/1
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call_last 1 @call_counted/1 1

; A resource of value 42 kept in a Y slot while churn/1 makes N tuples of
; garbage; then its value.
function keep/1
    allocate 2 1
    move x0 y1
    move [] y0
    move #42 x0
    call 1 @res_new/1
    move x0 y0
    move y1 x0
    call 1 @churn/1
    move y0 x0
    call_last 1 @res_value/1 2

function churn/1
    is_eq_exact @more x0 #0
    return
@more:
    test_heap 3 1
    put_tuple2 x1 (x0 x0)
    gc_bif2 @none 1 quimbo:'-'/2 x0 #1 x0
    call_only 1 @churn/1

; Waits for one message and ends.
function child/0
@loop:
    loop_rec @wait x0
    remove_message
    move ok x0
    return
@wait:
    wait @loop

; Monitors a child from a resource (the library keeps the resource until
; the down callback), then lets the child end; the child's pid.
function watch/0
    allocate 2 0
    move [] y0
    move [] y1
    move nifs x0
    move child x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y0
    move #1 x0
    call 1 @res_new/1
    move y0 x1
    move true x2
    call 3 @res_monitor/3
    move y0 x0
    move go x1
    send
    move y0 x0
    deallocate 2
    return

; A resource that monitors two waiting children and is then dropped: the
; children's pids.
function two/0
    allocate 3 0
    move [] y0
    move [] y1
    move [] y2
    call 0 @children_2/0
    move x0 y2
    get_list x0 x1 x0
    move x1 y0
    get_list x0 x1 x0
    move x1 y1
    move #2 x0
    call 1 @res_new/1
    move x0 y2
    move y0 x1
    move false x2
    call 3 @res_monitor/3
    move y2 x0
    move y1 x1
    move false x2
    call 3 @res_monitor/3
    test_heap 3 0
    put_tuple2 x0 (y0 y1)
    deallocate 3
    return

function children_2/0
    move #2 x0
    call_only 1 @children/1

; N waiting children.
function children/1
    is_eq_exact @more x0 #0
    move [] x0
    return
@more:
    allocate 2 1
    move x0 y0
    move [] y1
    move nifs x0
    move child x1
    move [] x2
    call_ext 3 quimbo:spawn/3
    move x0 y1
    gc_bif2 @none 0 quimbo:'-'/2 y0 #1 x0
    call 1 @children/1
    test_heap 2 1
    put_list y1 x0 x0
    deallocate 2
    return

; N children monitored by one resource, released with go and demonitored
; at once: {Removed, Refused}.
function race_round/1
    allocate 2 1
    move [] y0
    move [] y1
    call 1 @children/1
    move x0 y1
    move #3 x0
    call 1 @res_new/1
    move y1 x1
    call_last 2 @race/2 2

; send_self/2 sends the message to the caller (through a message
; environment when the second argument is true); it is received here.
function echo/2
    allocate 0 2
    call 2 @send_self/2
    call_ext_last 0 drux_test:take/0 0
)";

// ---------------------------------------------------------------------------
// The library

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

struct Counters {
    std::atomic<long> counted{0};
    std::atomic<int> min_reds{1 << 30};
    std::atomic<long> resched{0};
    std::atomic<long> downs{0};
    std::atomic<long> dtors{0};
    std::atomic<Term> down_pid{NIL};
    std::atomic<Term> down_value{NIL};
    std::atomic<long> stops{0};
    std::atomic<int> stop_direct{-1};
};
Counters counters;
// The processes monitored by res_monitor without keeping the resource.
std::vector<Term> unkept_targets;
QmbNifResourceType* res_type;
qmb_module_nif* lib;

struct Res {
    long value;
    bool kept;  // the library holds a reference until the down callback
};

void res_dtor(qnif_environment_t*, void* obj) { counters.dtors++; }

void res_stop(qnif_environment_t*, void*, QmbNifEvent, int is_direct_call)
{
    counters.stop_direct = is_direct_call;
    counters.stops++;
}

void res_down(qnif_environment_t* env, void* obj, QmbNifPid* pid, QmbNifMonitor* mon)
{
    Res* r = (Res*)obj;
    counters.down_pid = pid->pid;
    counters.down_value = make_small(r->value);
    counters.downs++;
    // The monitor's reference term is a reference.
    EXPECT_TRUE(qnif_is_ref(env, qnif_make_monitor_term(env, mon)));
    if (r->kept) {
        r->kept = false;
        qnif_release_resource(obj);
    }
}

Term nif_add(qnif_environment_t* env, int argc, const Term argv[])
{
    long a, b;
    if (argc != 2 || !qnif_get_long(env, argv[0], &a) || !qnif_get_long(env, argv[1], &b))
        return qnif_make_badarg(env);
    return qnif_make_long(env, a + b);
}

Term nif_counted(qnif_environment_t* env, int, const Term argv[])
{
    counters.counted++;
    int reds = env->proc->reds_left;
    int seen = counters.min_reds.load();
    while (reds < seen && !counters.min_reds.compare_exchange_weak(seen, reds)) {
    }
    return argv[0];
}

// Raises its argument, then returns a term anyway.
Term nif_raise(qnif_environment_t* env, int, const Term argv[])
{
    qnif_raise_exception(env, argv[0]);
    return am_ok;
}

// Continues N more times through the process's NIF record, then gives done.
Term nif_resched(qnif_environment_t* env, int, const Term argv[])
{
    counters.resched++;
    Sint n = signed_val(argv[0]);
    process* p = env->proc;
    if (n == 0) {
        if (QrtsNativeFunc* nep = qrts_proc_nfunc(p))
            nep->saved_argc = -1;  // the call is over: the record is free again
        return atom("done");
    }
    Term next = make_small(n - 1);
    const QrtsCodeMFA_* mfa = p->current_mfa;
    QrtsNativeFunc* nep = qrts_nfunc_schedule(p, nullptr, qrts_proc_nfunc(p) && qrts_proc_nfunc(p)->saved_argc >= 0 ? nullptr : mfa,
                                              p->pc, DRUX_OP_call_nif_WWW, (QrtsBifFunction)(void*)nif_resched,
                                              nullptr, mfa->module, mfa->function, 1, &next);
    nep->trampoline.module_nif = env->mod_nif;
    return THE_NON_VALUE;
}

Term nif_res_new(qnif_environment_t* env, int, const Term argv[])
{
    Res* r = (Res*)qnif_alloc_resource(res_type, sizeof(Res));
    r->value = signed_val(argv[0]);
    r->kept = false;
    Term t = qnif_make_resource(env, r);
    qnif_release_resource(r);
    return t;
}

Term nif_res_value(qnif_environment_t* env, int, const Term argv[])
{
    void* obj;
    if (!qnif_get_resource(env, argv[0], res_type, &obj))
        return qnif_make_badarg(env);
    EXPECT_EQ(qnif_sizeof_resource(obj), sizeof(Res));
    return make_small(((Res*)obj)->value);
}

// res_monitor(Res, Pid, Keep): qnif_monitor_process's answer; with Keep the
// library keeps the resource until its down callback.
Term nif_res_monitor(qnif_environment_t* env, int, const Term argv[])
{
    void* obj;
    QmbNifPid pid;
    if (!qnif_get_resource(env, argv[0], res_type, &obj) || !qnif_get_local_pid(env, argv[1], &pid))
        return qnif_make_badarg(env);
    Res* r = (Res*)obj;
    if (argv[2] == am_true) {
        r->kept = true;
        qnif_keep_resource(obj);
    } else {
        unkept_targets.push_back(pid.pid);
    }
    return make_small(qnif_monitor_process(env, obj, &pid, nullptr));
}

// race(Res, Children): monitors each child, sends each go, then
// demonitors each at once: {Removed, Refused}.
Term nif_race(qnif_environment_t* env, int, const Term argv[])
{
    void* obj;
    if (!qnif_get_resource(env, argv[0], res_type, &obj))
        return qnif_make_badarg(env);
    std::vector<QmbNifMonitor> mons;
    long refused = 0, removed = 0;
    for (Term l = argv[1]; is_list(l); l = CDR(list_val(l))) {
        QmbNifPid pid = {CAR(list_val(l))};
        QmbNifMonitor mon;
        if (qnif_monitor_process(env, obj, &pid, &mon) == 0)
            mons.push_back(mon);
        else
            refused++;
        EXPECT_EQ(qnif_send(env, &pid, nullptr, atom("go")), 1);
    }
    for (size_t i = 1; i < mons.size(); i++)
        EXPECT_NE(qnif_compare_monitors(&mons[i - 1], &mons[i]), 0);
    for (const QmbNifMonitor& mon : mons)
        removed += qnif_demonitor_process(env, obj, &mon) == 0;
    return qnif_make_tuple(env, 2, make_small(removed), make_small(refused));
}

// send_self(Msg, UseEnv): sends Msg to the caller, copied or through a
// message environment.
Term nif_send_self(qnif_environment_t* env, int, const Term argv[])
{
    QmbNifPid self;
    if (!qnif_self(env, &self))
        return qnif_make_badarg(env);
    if (argv[1] != am_true)
        return make_small(qnif_send(env, &self, nullptr, argv[0]));
    qnif_environment_t* msg_env = qnif_alloc_env();
    int sent = qnif_send(env, &self, msg_env, qnif_make_copy(msg_env, argv[0]));
    qnif_free_env(msg_env);
    return make_small(sent);
}

Term nif_edges(qnif_environment_t* env, int, const Term argv[])
{
    void* obj;
    if (!qnif_get_resource(env, argv[0], res_type, &obj))
        return qnif_make_badarg(env);
    int fd = (int)signed_val(argv[1]), never = (int)signed_val(argv[2]);
    Term tag = atom("tag");
    long stops = counters.stops.load();
    int stop_unselected = qnif_select(env, never, QMB_NIF_SELECT_STOP, obj, nullptr, tag);
    bool stopped_at_once = counters.stops.load() == stops + 1 && counters.stop_direct.load() == 1;
    int read = qnif_select(env, fd, QMB_NIF_SELECT_READ, obj, nullptr, tag);
    int cancel = qnif_select(env, fd, QMB_NIF_SELECT_READ | QMB_NIF_SELECT_CANCEL, obj, nullptr, tag);
    int error = qnif_select(env, fd, QMB_NIF_SELECT_ERROR, obj, nullptr, tag);
    int bad = qnif_select(env, -1, QMB_NIF_SELECT_READ, obj, nullptr, tag);
    int stop = qnif_select(env, fd, QMB_NIF_SELECT_STOP, obj, nullptr, tag);
    Term answers[] = {make_small(stop_unselected), stopped_at_once ? am_true : am_false, make_small(read),
                      make_small(cancel), error < 0 && (error & QMB_NIF_SELECT_NOTSUP) ? am_true : am_false,
                      bad < 0 && (bad & QMB_NIF_SELECT_INVALID_EVENT) ? am_true : am_false, make_small(stop)};
    return qnif_make_tuple_from_array(env, answers, 7);
}

// sel(Res, Fd, Mode): qnif_select with the reference tag.
Term nif_sel(qnif_environment_t* env, int, const Term argv[])
{
    void* obj;
    if (!qnif_get_resource(env, argv[0], res_type, &obj))
        return qnif_make_badarg(env);
    return make_small(qnif_select(env, (int)signed_val(argv[1]), (int)signed_val(argv[2]), obj, nullptr, atom("tag")));
}

// sel_custom(Res, Fd, Msg): write readiness with Msg as the message, built
// in a message environment.
Term nif_sel_custom(qnif_environment_t* env, int, const Term argv[])
{
    void* obj;
    if (!qnif_get_resource(env, argv[0], res_type, &obj))
        return qnif_make_badarg(env);
    qnif_environment_t* msg_env = qnif_alloc_env();
    int res = qnif_select_x(env, (int)signed_val(argv[1]), QMB_NIF_SELECT_WRITE | QMB_NIF_SELECT_CUSTOM_MSG, obj,
                            nullptr, qnif_make_copy(msg_env, argv[2]), msg_env);
    qnif_free_env(msg_env);
    return make_small(res);
}

// io_flags(Fd): the flags of Fd's check-I/O entry now.
Term nif_io_flags(qnif_environment_t*, int, const Term argv[])
{
    int fd = (int)signed_val(argv[0]);
    int flags = qrts_check_io_lock_entry(fd)->flags;
    qrts_check_io_unlock_entry(fd);
    return make_small(flags);
}

const QmbNifFunc nif_funcs[] = {
    {"add", 2, nif_add, 0},          {"counted", 1, nif_counted, 0},         {"raise", 1, nif_raise, 0},
    {"resched", 1, nif_resched, 0},  {"res_new", 1, nif_res_new, 0},         {"res_value", 1, nif_res_value, 0},
    {"res_monitor", 3, nif_res_monitor, 0}, {"race", 2, nif_race, 0},        {"send_self", 2, nif_send_self, 0},
    {"edges", 3, nif_edges, 0},      {"sel", 3, nif_sel, 0},                 {"sel_custom", 3, nif_sel_custom, 0},
    {"io_flags", 1, nif_io_flags, 0},
};

// The call table of the early calls: a function's information block ->
// the entry of its stub.
std::unordered_map<const void*, const void*> nif_call_tab;

// What a library's loader does for the module: the record, the resource
// type opened in its load callback, and a stub per function with the
// functions diverted to them.
void install_library(Term module)
{
    lib = (qmb_module_nif*)qrts_alloc(QRTS_ALC_T_NIF_INTERNAL, sizeof(qmb_module_nif));
    memset((void*)lib, 0, sizeof *lib);
    qthr_atomic_init(&lib->refc, 2);
    qthr_atomic_init(&lib->code_refc, 1);
    lib->module = module;

    // Outside a load no type can be opened.
    qnif_environment_t* env = qnif_alloc_env();
    const QmbNifResourceTypeInit init = {res_dtor, res_stop, res_down, 3, nullptr};
    int tried = 0;
    EXPECT_EQ(qnif_init_resource_type(env, "res", &init, QMB_NIF_RT_CREATE, &tried), nullptr);
    EXPECT_EQ(tried, QMB_NIF_RT_CREATE);
    qnif_free_env(env);
    {
        qnif_environment load_env;
        process placeholder;
        qrts_nif_init_independent_env(&load_env, &placeholder, lib, nullptr);
        lib->flags |= QRTS_NIF_LIB_LOADING;
        res_type = qnif_init_resource_type(&load_env, "res", &init, QMB_NIF_RT_CREATE, &tried);
        EXPECT_EQ(tried, QMB_NIF_RT_CREATE);
        lib->flags &= ~QRTS_NIF_LIB_LOADING;
        qrts_nif_finish_resource_types(lib, true);
        qnif_clear_env(&load_env);
    }
    ASSERT_NE(res_type, nullptr);

    unsigned ix = qrts_active_code_ix();
    QrtsModule* modp = qrts_get_module(module, ix);
    ASSERT_NE(modp, nullptr);
    std::vector<const byte*> entries;
    for (const QmbNifFunc& f : nif_funcs) {
        export_* ep = qrts_find_export_entry(module, atom(f.name), f.arity, ix);
        ASSERT_NE(ep, nullptr) << f.name;
        const byte* entry = (const byte*)ep->addresses[ix];
        const size_t size = 256;
        void *exec, *writable;
        ASSERT_EQ(drux_jit_alloc(size, &exec, &writable), 0);
        drux_jit_write_access(true);
        druxasm_emit_call_nif((const QrtsCodeMFA_*)(entry - sizeof(QrtsCodeMFA_)), (const void*)f.fptr, lib, nullptr,
                              (char*)writable, size);
        drux_jit_write_access(false);
        drux_jit_flush_icache(exec, size);
        nif_call_tab[entry - DRUX_FUNC_INFO_SIZE] = (const byte*)exec + DRUX_FUNC_INFO_SIZE;
        entries.push_back(entry);
    }
    qrts_unseal_module(&modp->curr);
    for (const byte* entry : entries) {
        byte* flags = (byte*)qrts_writable_code_ptr(&modp->curr, entry - DRUX_FUNC_INFO_SIZE + DRUX_FUNC_INFO_FLAGS_BYTE);
        if (*flags == 0)
            *(Uint32*)qrts_writable_code_ptr(&modp->curr, entry) = QRTS_NIF_ENTRY_EARLY;
        *flags |= 1;
    }
    qrts_seal_module(&modp->curr);
}

// What a loader's finisher does once the library is in place: the stub's
// call sequence goes into the function itself behind its prologue, and the
// function no longer takes the early path.
void finish_function(Term module, const char* name, unsigned arity)
{
    unsigned ix = qrts_active_code_ix();
    QrtsModule* modp = qrts_get_module(module, ix);
    const byte* entry = (const byte*)qrts_find_export_entry(module, atom(name), arity, ix)->addresses[ix];
    const byte* stub = (const byte*)nif_call_tab.at(entry - DRUX_FUNC_INFO_SIZE);
    const size_t call_sequence = QRTS_NIF_STUB_CALL_SIZE;
    // The function must have room for it before the next one begins.
    for (int i = 0; i < export_list_size(ix); i++) {
        const export_* ep = export_list(i, ix);
        const byte* other = (const byte*)ep->addresses[ix];
        if (ep->info.module == module && other > entry) {
            ASSERT_GE(other - DRUX_FUNC_INFO_SIZE, entry + DRUX_FUNC_PROLOGUE_SIZE + call_sequence) << name;
        }
    }
    qrts_unseal_module(&modp->curr);
    memcpy(qrts_writable_code_ptr(&modp->curr, entry + DRUX_FUNC_PROLOGUE_SIZE), stub + DRUX_FUNC_PROLOGUE_SIZE,
           call_sequence);
    *(Uint32*)qrts_writable_code_ptr(&modp->curr, entry) = QRTS_NIF_ENTRY_NORMAL;
    *(byte*)qrts_writable_code_ptr(&modp->curr, entry - DRUX_FUNC_INFO_SIZE + DRUX_FUNC_INFO_COUNTING_BYTE) = 0;
    *(byte*)qrts_writable_code_ptr(&modp->curr, entry - DRUX_FUNC_INFO_SIZE + DRUX_FUNC_INFO_FLAGS_BYTE) = 0;
    qrts_seal_module(&modp->curr);
}

void start(int max_processes = 4096)
{
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_listing(RUNNER, "drux_run");
    test_load_helper_module();
    load_listing(NIF_STUBS, "quimbo");
    load_listing(NIFS, "nifs");
    install_library(atom("nifs"));
    finish_function(atom("nifs"), "counted", 1);
    program_engine_start(2, max_processes);
}

struct Program {
    ProgramCollector collector;
    std::string run(const char* module, const char* function, const std::string& args)
    {
        Term pid = program_tell(collector.pid(), module, function, args);
        if (!program_wait_gone(pid))
            return "still running";
        std::vector<std::string> got = collector.take();
        return got.size() == 1 ? got[0] : "told " + std::to_string(got.size()) + " times";
    }
};

// Waits (bounded by a count of looks) until cond holds.
bool eventually(const std::function<bool()>& cond)
{
    for (long i = 0; i < 20000000; i++) {
        if (cond())
            return true;
        program_pause();
    }
    return false;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

const void* qrts_call_nif_early(process*, const void* code_info) { return nif_call_tab.at(code_info); }

TEST(NifPrograms, CallsResultsRaisesAndReductions)
{
    drux_test_in_own_process([] {
        start();
        Program prog;
        struct Row {
            const char* function;
            const char* args;
            const char* told;  // the whole answer, or its start
        } rows[] = {
            {"add", "[1, 2]", "{ok,3}"},
            {"add", "[576460752303423487, 1]", "{ok,576460752303423488}"},
            {"add", "[1, a]", "{error,badarg,[{nifs,add,[1,a],"},
            // A NIF that returns a term after raising still fails.
            {"raise", "[oops]", "{error,oops,[{nifs,raise,[oops],"},
            {"echo", "[{hello, [1, 2]}, false]", "{ok,{hello,[1,2]}}"},
            {"echo", "[{hello, <<\"env\">>}, true]", "{ok,{hello,<<\"env\">>}}"},
        };
        for (const Row& r : rows) {
            std::string told = prog.run("nifs", r.function, r.args);
            EXPECT_TRUE(starts_with(told, r.told)) << r.function << r.args << ": " << told;
        }
        // Every call of 200 000 runs the NIF once, across many time slices:
        // a stub reached without reductions yields before the call, so the
        // NIF never runs with fewer than one left.
        EXPECT_EQ(prog.run("nifs", "call_counted", "[200000]"), "{ok,ok}");
        EXPECT_EQ(counters.counted.load(), 200000);
        EXPECT_GE(counters.min_reds.load(), 1);
        // A NIF that reschedules itself 50 times runs 51 times and its last
        // result returns to the caller.
        EXPECT_EQ(prog.run("nifs", "resched", "[50]"), "{ok,done}");
        EXPECT_EQ(counters.resched.load(), 51);
    });
}

TEST(NifPrograms, ResourcesAndTheirMonitors)
{
    drux_test_in_own_process([] {
        start(1 << 14);
        Program prog;
        // Kept in a stack slot over collections, then released with the
        // process's heap.
        EXPECT_EQ(prog.run("nifs", "keep", "[20000]"), "{ok,42}");
        EXPECT_TRUE(eventually([] { return counters.dtors.load() == 1; }));

        // A monitored process that exits runs the down callback once; the
        // reference the library kept goes with it.
        std::string watched = prog.run("nifs", "watch", "[]");
        ASSERT_TRUE(starts_with(watched, "{ok,<")) << watched;
        EXPECT_TRUE(eventually([] { return counters.dtors.load() == 2; }));
        EXPECT_EQ(counters.downs.load(), 1);
        EXPECT_EQ(counters.down_value.load(), make_small(1));
        EXPECT_EQ(program_term_text(counters.down_pid.load()), watched.substr(4, watched.size() - 5));

        // Dropped while it monitors two live processes: destroyed once both
        // monitors are taken down, without down callbacks, even when the
        // processes end afterwards.
        std::string pair = prog.run("nifs", "two", "[]");
        ASSERT_TRUE(starts_with(pair, "{ok,{<")) << pair;
        EXPECT_TRUE(eventually([] { return counters.dtors.load() == 3; }));
        EXPECT_EQ(counters.downs.load(), 1);
        // The children end on a message sent from this thread, which is no
        // scheduler, through a message environment; their exits find no
        // monitor.
        ASSERT_EQ(unkept_targets.size(), 2u);
        for (Term pid : unkept_targets) {
            qnif_environment_t* msg_env = qnif_alloc_env();
            QmbNifPid to = {pid};
            EXPECT_EQ(qnif_send(nullptr, &to, msg_env, qnif_make_tuple(msg_env, 1, am_ok)), 1);
            qnif_free_env(msg_env);
            EXPECT_TRUE(program_wait_gone(pid));
            EXPECT_EQ(qnif_send(nullptr, &to, nullptr, am_ok), 0) << "a dead process";
        }
        EXPECT_EQ(counters.downs.load(), 1);
    });
}

TEST(NifPrograms, MonitorsFiredAndRemovedAtOnce)
{
    drux_test_in_own_process([] {
        start(1 << 14);
        Program prog;
        // Each round: 100 children get go and are demonitored at once while
        // they exit on the other scheduler; each monitor is either removed
        // (no down callback) or fired (its down callback once).
        const int rounds = DRUX_TEST_EMULATED ? 20 : 100, n = 100;
        for (int round = 0; round < rounds; round++) {
            long downs_before = counters.downs.load(), dtors_before = counters.dtors.load();
            std::string told = prog.run("nifs", "race_round", "[" + std::to_string(n) + "]");
            long removed = 0, refused = 0;
            ASSERT_EQ(sscanf(told.c_str(), "{ok,{%ld,%ld}}", &removed, &refused), 2) << told;
            EXPECT_TRUE(eventually([&] { return counters.dtors.load() == dtors_before + 1; })) << round;
            EXPECT_EQ(counters.downs.load() - downs_before + removed + refused, n) << round;
        }
    });
}

TEST(NifPrograms, SelectOnPipes)
{
    drux_test_in_own_process([] {
        start();
        Program prog;
        int a[2], b[2];
        ASSERT_EQ(pipe(a), 0);
        ASSERT_EQ(pipe(b), 0);
        // Stop of a descriptor never selected: the stop callback at once
        // (1); a read select (0) cancelled before the descriptor is ready
        // (16); error selection is not supported (negative, 128); a bad
        // descriptor (negative, 4); the stop of the selected one (1).
        std::string args = "[" + std::to_string(a[0]) + ", " + std::to_string(b[0]) + "]";
        EXPECT_EQ(prog.run("nifs", "sel_edges", args), "{ok,{1,true,0,16,true,true,1}}");
        // A readable descriptor's message reaches the process that selected it.
        ASSERT_EQ(write(a[1], "x", 1), 1);
        std::string told = prog.run("nifs", "sel_recv", "[" + std::to_string(a[0]) + ", 1]");
        EXPECT_TRUE(starts_with(told, "{ok,{0,{select,")) << told;
        EXPECT_NE(told.find(",tag,ready_input}}}"), std::string::npos) << told;
        // A custom message for write readiness, built in a message environment.
        told = prog.run("nifs", "sel_custom_recv", "[" + std::to_string(b[1]) + ", {custom, [7]}]");
        EXPECT_EQ(told, "{ok,{0,{custom,[7]}}}");
        for (int fd : {a[0], a[1], b[0], b[1]})
            close(fd);
    });
}

// A process that takes each read-ready message of a descriptor that stays
// readable and selects it again at once finds the message's input handle
// still held: its twelfth re-select in a row (the first one names it as
// the selector, eleven more count) moves the descriptor's input to the
// scheduler poll set, which serves the rest. Fewer re-selects leave it in
// its kernel poll set; every message arrives either way.
TEST(NifPrograms, ReselectsMoveBusyInputToTheSchedulerPollSet)
{
    drux_test_in_own_process([] {
        start();
        Program prog;
        const int moved = QRTS_EV_FLG_SCHD | QRTS_EV_FLG_IN_SCHD;
        const struct {
            int reselects;
            int flags;
        } cases[] = {{11, 0}, {12, moved}, {200, moved}};
        for (const auto& c : cases) {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            ASSERT_EQ(write(p[1], "x", 1), 1);
            std::string told = prog.run("nifs", "reselect", "[" + std::to_string(p[0]) + ", " +
                                                               std::to_string(c.reselects) + "]");
            ASSERT_TRUE(starts_with(told, "{ok,")) << told;
            int flags = std::stoi(told.substr(4));
            EXPECT_EQ(flags & (moved | QRTS_EV_FLG_FLBK), c.flags) << c.reselects;
            close(p[0]);
            close(p[1]);
        }
    });
}

// A process can take its select message on one scheduler and select again on
// another; the first scheduler's slot then names a handle already released,
// and when that scheduler next waits it must not release the handle of the
// descriptor's next message. Each take is numbered, and a release names the
// take it is for.
TEST(NifPrograms, AReleaseOfAnEarlierInputHandleLeavesTheLaterOneHeld)
{
    drux_test_in_own_process([] {
        start();
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_TRUE(qrts_check_io_ensure_entry(p[0]));
        auto signal = [&] {
            Term* hp;
            qmb_mesg* m = qrts_alloc_message(QRTS_NIF_SELECT_SIGNAL_WORDS, &hp);
            qrts_msg_inline_frag(m)->used_size = 0;
            qrts_proc_sig_nif_select_data(m)->fd = p[0];
            return m;
        };
        auto take = [&](qmb_mesg* m) {
            QrtsDrvEventState* st = qrts_check_io_lock_entry(p[0]);
            Uint n = qrts_check_io_take_nif_handle(st, m);
            qrts_check_io_unlock_entry(p[0]);
            return n;
        };
        auto held = [&] {
            QrtsDrvEventState* st = qrts_check_io_lock_entry(p[0]);
            bool h = st->flags & QRTS_EV_FLG_NIF_SELECT;
            qrts_check_io_unlock_entry(p[0]);
            return h;
        };
        qmb_mesg* first = signal();
        qmb_mesg* next = signal();
        Uint n1 = take(first);
        EXPECT_EQ(qrts_proc_sig_nif_select_data(first)->handle, n1);
        EXPECT_EQ(take(first), n1) << "a held handle serves another message";
        qrts_check_io_release_nif_handle_of(p[0], n1);
        EXPECT_FALSE(held());
        Uint n2 = take(next);
        EXPECT_NE(n2, n1);
        qrts_io_drop_nif_select(first);
        EXPECT_TRUE(held()) << "the earlier take's release";
        qrts_io_drop_nif_select(next);
        EXPECT_FALSE(held());
        qrts_free_message(first);
        qrts_free_message(next);
        close(p[0]);
        close(p[1]);
    });
}
