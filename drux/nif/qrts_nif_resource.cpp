// Resources and resource types, resource monitors and their destruction.
//
// A resource is a MagicBinary whose payload is QrtsNifResource: the type,
// the monitor block (only for types with a down callback), the user data
// and, after it, the monitor block itself. Native code holds the address
// of the user data.
#include "drux/nif/qrts_nif_resource.h"

#include <cstring>

#include "drux/bits/qrts_binary.h"
#include "drux/bits/qrts_bits.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/nif/qrts_nif_module.h"
#include "drux/proc/qrts_aux_work.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/sig/qrts_signal_senders.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_ref.h"
#include "sys/posix/qrts_exit.h"
#include "threads/include/internal/qthr_mutex.h"

struct QrtsNifResourceCallbacks {
    QmbNifResourceDtor* dtor;
    QmbNifResourceStop* stop;
    QmbNifResourceDown* down;
    int members;  // 0 here
    QmbNifResourceDynCall* dyncall;
};

// A type lives from its opening until its library is unloaded and its last
// resource is gone. The list links, owner and callbacks change only while
// a library loads (under the code modification permission, one load at a
// time); resources read the callbacks of a linked type without a lock.
struct QmbNifResourceType {
    QmbNifResourceType* next;
    QmbNifResourceType* prev;
    qmb_module_nif* owner;
    QrtsNifResourceCallbacks fn;       // in use
    QrtsNifResourceCallbacks fn_real;  // the library's own
    // 1 for the list, plus one per live resource. Release order: the last
    // drop frees the type after every other holder's last use.
    qthr_atomic refc;
    Term module;  // the identity: the owning library's module atom
    Term name;    // and the name it was opened with
};

// The global list: circular, through this head.
static QmbNifResourceType resource_type_list = {&resource_type_list, &resource_type_list, nullptr, {}, {}, {0}, NIL, NIL};

// A type opened by the load running now, applied or discarded when the
// load's callback returns.
#define QRTS_NIF_RT_CREATED 1
#define QRTS_NIF_RT_TAKEN_OVER 2
struct QrtsNifPendingType {
    QrtsNifPendingType* next;
    int op;
    QmbNifResourceType* type;
    QrtsNifResourceCallbacks fn;
};

// The monitor block: the mutex guards the tree and the count; it is taken
// alone, never while a callback runs.
#define QRTS_NIF_RES_DYING ((Uint64)1 << 63)
struct QrtsNifResMonitors {
    qthr_mutex lock;
    QrtsMonitor* root;  // origin halves of the monitors the resource set
    Uint64 count;       // monitors not yet taken down, with QRTS_NIF_RES_DYING
    size_t user_size;
};

struct QrtsNifResource {
    QmbNifResourceType* type;
    QrtsNifResMonitors* monitors;
    alignas(8) byte data[];
};

static QrtsNifResource* resource_of(void* obj)
{
    return (QrtsNifResource*)((byte*)obj - offsetof(QrtsNifResource, data));
}
static MagicBinary* magic_of(QrtsNifResource* res)
{
    return (MagicBinary*)((byte*)res - offsetof(MagicBinary, magic_bin_data));
}

// ---------------------------------------------------------------------------
// Opening types

static void empty_dtor(qnif_environment_t*, void*) {}

static QmbNifResourceType* open_type(qnif_environment_t* env, const char* name, const QmbNifResourceTypeInit* init,
                                     int members, int flags, int* tried)
{
    qmb_module_nif* lib = env ? env->mod_nif : nullptr;
    if (!lib || !(lib->flags & QRTS_NIF_LIB_LOADING)) {
        if (tried)
            *tried = flags;
        return nullptr;
    }
    Term name_atom = qrts_atom_put((const byte*)name, (Sint)strlen(name), QRTS_ATOM_ENC_LATIN1, 1);
    QmbNifResourceType* found = nullptr;
    for (QmbNifResourceType* t = resource_type_list.next; t != &resource_type_list; t = t->next) {
        if (t->module == lib->module && t->name == name_atom) {
            found = t;
            break;
        }
    }
    int op = 0;
    QmbNifResourceType* type = nullptr;
    if (found && (flags & QMB_NIF_RT_TAKEOVER)) {
        op = QRTS_NIF_RT_TAKEN_OVER;
        type = found;
    } else if (!found && (flags & QMB_NIF_RT_CREATE)) {
        op = QRTS_NIF_RT_CREATED;
        type = (QmbNifResourceType*)qrts_alloc(QRTS_ALC_T_NIF_INTERNAL, sizeof(QmbNifResourceType));
        memset((void*)type, 0, sizeof *type);
        qthr_atomic_init(&type->refc, 1);
        type->module = lib->module;
        type->name = name_atom;
    }
    if (tried)
        *tried = op ? op : flags;
    if (!op)
        return nullptr;
    QrtsNifPendingType* pt = (QrtsNifPendingType*)qrts_alloc(QRTS_ALC_T_TMP, sizeof(QrtsNifPendingType));
    pt->op = op;
    pt->type = type;
    pt->fn = {};
    switch (members) {
    case 4: pt->fn.dyncall = init->dyncall; [[fallthrough]];
    case 3: pt->fn.down = init->down; [[fallthrough]];
    case 2: pt->fn.stop = init->stop; [[fallthrough]];
    case 1: pt->fn.dtor = init->dtor; [[fallthrough]];
    case 0: break;
    default: QRTS_ASSERT(!"Invalid number of QmbNifResourceTypeInit members");
    }
    // A type with callbacks always has a destructor.
    if (!pt->fn.dtor && (pt->fn.stop || pt->fn.down || pt->fn.dyncall))
        pt->fn.dtor = empty_dtor;
    pt->next = lib->pending_types;
    lib->pending_types = pt;
    return type;
}

QmbNifResourceType* qnif_open_resource_type(qnif_environment_t* env, const char*, const char* name,
                                             QmbNifResourceDtor* dtor, int flags, int* tried)
{
    QmbNifResourceTypeInit init = {dtor, nullptr, nullptr, 1, nullptr};
    return open_type(env, name, &init, 1, flags, tried);
}

QmbNifResourceType* qnif_open_resource_type_x(qnif_environment_t* env, const char* name,
                                               const QmbNifResourceTypeInit* init, int flags, int* tried)
{
    return open_type(env, name, init, 3, flags, tried);
}

QmbNifResourceType* qnif_init_resource_type(qnif_environment_t* env, const char* name,
                                             const QmbNifResourceTypeInit* init, int flags, int* tried)
{
    return open_type(env, name, init, init->members, flags, tried);
}

// The holds a type has on its owner: the record, and the native code when
// it has callbacks.
static void hold_owner(QmbNifResourceType* type)
{
    qthr_atomic_inc(&type->owner->refc);
    if (type->fn.dtor)
        qthr_atomic_inc(&type->owner->code_refc);
}
static void release_owner(QmbNifResourceType* type) { qrts_nif_lib_release(type->owner, type->fn.dtor != nullptr); }

void qrts_nif_finish_resource_types(qmb_module_nif* lib, bool ok)
{
    while (QrtsNifPendingType* pt = lib->pending_types) {
        lib->pending_types = pt->next;
        QmbNifResourceType* type = pt->type;
        if (!ok) {
            if (pt->op == QRTS_NIF_RT_CREATED)
                qrts_free(QRTS_ALC_T_NIF_INTERNAL, type);
        } else {
            if (pt->op == QRTS_NIF_RT_TAKEN_OVER) {
                release_owner(type);
            } else {
                type->next = resource_type_list.next;
                type->prev = &resource_type_list;
                resource_type_list.next->prev = type;
                resource_type_list.next = type;
            }
            type->fn = type->fn_real = pt->fn;
            type->owner = lib;
            hold_owner(type);
        }
        qrts_free(QRTS_ALC_T_TMP, pt);
    }
}

static void release_type(QmbNifResourceType* type)
{
    // Release: the holder's last uses of the type come before its freeing.
    if (qthr_atomic_dec_read_relb(&type->refc) != 0)
        return;
    qthr_atomic_read_acqb(&type->refc);
    release_owner(type);
    qrts_free(QRTS_ALC_T_NIF_INTERNAL, type);
}

void qrts_nif_lib_release(qmb_module_nif* lib, bool code)
{
    if (code)
        qthr_atomic_dec(&lib->code_refc);
    // Release and acquire as in release_type.
    if (qthr_atomic_dec_read_relb(&lib->refc) == 0) {
        qthr_atomic_read_acqb(&lib->refc);
        qrts_free(QRTS_ALC_T_NIF_INTERNAL, lib);
    }
}

// ---------------------------------------------------------------------------
// Callbacks run in a process-independent environment of their own.

struct CallbackEnv {
    qnif_environment env;
    process placeholder;
    explicit CallbackEnv(qmb_module_nif* owner) { qrts_nif_init_independent_env(&env, &placeholder, owner, nullptr); }
    ~CallbackEnv() { qnif_clear_env(&env); }
};

// ---------------------------------------------------------------------------
// Allocation and destruction

static int resource_dtor(Binary* bin);

static void free_resource(MagicBinary* mb)
{
    qrts_magic_ref_remove_bin(mb->refn);
    qrts_free((QrtsAlcType)mb->alloc_type, mb);
}

// The destruction proper, as aux work on a normal scheduler; done again by
// whoever takes down the last monitor of a dying resource.
static void destroy_resource(void* arg)
{
    MagicBinary* mb = (MagicBinary*)arg;
    QrtsNifResource* res = (QrtsNifResource*)qrts_magic_bin_data(mb);
    if (QrtsNifResMonitors* rm = res->monitors) {
        qthr_mutex_lock(&rm->lock);
        QrtsMonitor* tree = nullptr;
        if (!(rm->count & QRTS_NIF_RES_DYING)) {
            tree = rm->root;
            rm->root = nullptr;
            rm->count |= QRTS_NIF_RES_DYING;
        }
        // Decided under the lock: when monitors remain, the one that takes
        // down the last of them brings the destruction back here.
        Uint64 remaining = rm->count & ~QRTS_NIF_RES_DYING;
        qthr_mutex_unlock(&rm->lock);
        if (tree)
            qrts_monitor_tree_foreach_delete(
                &tree, [](QrtsMonitor* mon, void*, Sint) -> int {
                    qrts_proc_sig_send_demonitor(nullptr, am_system, 0, mon);
                    return 1;
                },
                nullptr);
        if (remaining != 0)
            return;
        if (qthr_mutex_destroy(&rm->lock) != 0)
            QRTS_INTERNAL_ERROR("destroy mutex");
    }
    QmbNifResourceType* type = res->type;
    if (type->fn.dtor) {
        CallbackEnv cb(type->owner);
        type->fn.dtor(&cb.env, res->data);
    }
    release_type(type);
    free_resource(mb);
}

// The MagicBinary's destructor: the destruction runs later on a normal
// scheduler (this one, or scheduler 1 for any other thread), so the binary
// stays for now.
static int resource_dtor(Binary* bin)
{
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    int ix = esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL ? (int)esdp->no : 1;
    qrts_schedule_misc_aux_work(ix, destroy_resource, bin);
    return 0;
}

static Uint round8(Uint n) { return (n + 7) & ~(Uint)7; }

void* qnif_alloc_resource(QmbNifResourceType* type, size_t size)
{
    bool monitored = type->fn.down != nullptr;
    Uint payload = offsetof(QrtsNifResource, data) + (monitored ? round8(size) + sizeof(QrtsNifResMonitors) : size);
    MagicBinary* mb = qrts_create_magic_binary(payload, resource_dtor);
    // The caller's reference; nothing else knows the binary yet.
    mb->refc.store(1, std::memory_order_relaxed);
    QrtsNifResource* res = (QrtsNifResource*)qrts_magic_bin_data(mb);
    res->type = type;
    res->monitors = nullptr;
    // Relaxed: the caller holds a reference of the type (its library's or a resource's).
    qthr_atomic_inc(&type->refc);
    if (monitored) {
        QrtsNifResMonitors* rm = (QrtsNifResMonitors*)(res->data + round8(size));
        if (qthr_mutex_init(&rm->lock) != 0)
            QRTS_INTERNAL_ERROR("initialize mutex");
        rm->root = nullptr;
        rm->count = 0;
        rm->user_size = size;
        res->monitors = rm;
    }
    return res->data;
}

void qnif_keep_resource(void* obj) { qrts_bin_inc_refc((Binary*)magic_of(resource_of(obj))); }
void qnif_release_resource(void* obj) { qrts_bin_release((Binary*)magic_of(resource_of(obj))); }

void qrts_nif_resource_type_names(void* obj, Term* module, Term* name)
{
    QmbNifResourceType* type = resource_of(obj)->type;
    *module = type->module;
    *name = type->name;
}

size_t qnif_sizeof_resource(void* obj)
{
    QrtsNifResource* res = resource_of(obj);
    if (res->monitors)
        return res->monitors->user_size;
    return magic_of(res)->apparent_size - offsetof(QrtsNifResource, data);
}

// ---------------------------------------------------------------------------
// Resource terms

Term qrts_bld_resource_ref(Term** hpp, OffHeap* oh, void* obj) { return qrts_mk_magic_ref(hpp, oh, magic_of(resource_of(obj))); }

Term qnif_make_resource(qnif_environment_t* env, void* obj)
{
    Term* hp = qrts_nif_env_alloc(env, MAGIC_REF_THING_SIZE);
    return qrts_bld_resource_ref(&hp, &env->proc->off_heap, obj);
}

Term qnif_make_resource_binary(qnif_environment_t* env, void* obj, const void* data, size_t size)
{
    MagicBinary* mb = magic_of(resource_of(obj));
    Term* hp = qrts_nif_env_alloc(env, QRTS_REFC_BITS_SIZE);
    qrts_bin_inc_refc((Binary*)mb);
    OffHeap* oh = &env->proc->off_heap;
    return qrts_wrap_refc_bitstring(&oh->first, &oh->overhead, &hp, (Binary*)mb, (byte*)data, 0, size * 8);
}

// The resource a resource term or resource binary refers to, or null.
static QrtsNifResource* term_resource(Term t, bool binaries)
{
    MagicBinary* mb = nullptr;
    if (is_internal_magic_ref(t)) {
        mb = qrts_magic_ref_binary(t);
    } else if (binaries && is_sub_bits(t)) {
        Term orig = sub_bits_val(t)->orig;
        if (is_boxed(orig) && header_subtag(*ptr_val(orig)) == BIN_REF_SUBTAG) {
            Binary* b = ((BinRef*)ptr_val(orig))->val;
            if (b->flags & QRTS_BIN_MAGIC)
                mb = qrts_binary_as_magic(b);
        }
    }
    if (!mb || mb->destructor != resource_dtor)
        return nullptr;
    return (QrtsNifResource*)qrts_magic_bin_data(mb);
}

int qnif_get_resource(qnif_environment_t*, Term t, QmbNifResourceType* type, void** objp)
{
    QrtsNifResource* res = term_resource(t, true);
    if (!res || res->type != type)
        return 0;
    *objp = res->data;
    return 1;
}

int qnif_dynamic_resource_call(qnif_environment_t* env, Term module, Term name, Term rsrc, void* call_data)
{
    QrtsNifResource* res = term_resource(rsrc, false);
    if (!res)
        return 1;
    QmbNifResourceType* type = res->type;
    if (type->module != module || type->name != name || !type->fn.dyncall)
        return 1;
    type->fn.dyncall(env, res->data, call_data);
    return 0;
}

void qrts_resource_stop(void* obj, QmbNifEvent event, int direct)
{
    QrtsNifResource* res = resource_of(obj);
    QmbNifResourceType* type = res->type;
    if (!type->fn.stop)
        return;
    CallbackEnv cb(type->owner);
    type->fn.stop(&cb.env, res->data, event, direct);
}

// ---------------------------------------------------------------------------
// Monitors

static_assert(sizeof(QmbNifMonitor) == REF_THING_SIZE * sizeof(Term));

int qnif_monitor_process(qnif_environment_t*, void* obj, const QmbNifPid* target, QmbNifMonitor* mon)
{
    QrtsNifResource* res = resource_of(obj);
    QrtsNifResMonitors* rm = res->monitors;
    if (!rm)
        return -1;
    Term pid = target->pid;
    if (!is_internal_pid(pid))
        return 1;
    Term ref_words[REF_THING_SIZE];
    Term ref = qrts_make_ref_in_buffer(ref_words);
    QrtsMonitorData* md = qrts_monitor_create(QRTS_MON_TYPE_RESOURCE, ref, (Term)res, pid, NIL, 0);
    qthr_mutex_lock(&rm->lock);
    qrts_monitor_tree_insert(&rm->root, &md->origin);
    rm->count++;
    qthr_mutex_unlock(&rm->lock);
    if (!qrts_proc_sig_send_monitor(nullptr, am_system, &md->target, pid)) {
        qthr_mutex_lock(&rm->lock);
        if (md->origin.node.flags & QRTS_MLF_IN_TREE)
            qrts_monitor_tree_delete(&rm->root, &md->origin);
        rm->count--;
        qthr_mutex_unlock(&rm->lock);
        qrts_monitor_release(&md->target);
        qrts_monitor_release(&md->origin);
        return 1;
    }
    if (mon)
        memcpy(mon->data, ref_words, sizeof mon->data);
    return 0;
}

// The reference term of a monitor, in words the caller provides.
static Term monitor_ref(const QmbNifMonitor* mon, Term words[REF_THING_SIZE])
{
    memcpy(words, mon->data, sizeof mon->data);
    return make_boxed(words);
}

int qnif_demonitor_process(qnif_environment_t*, void* obj, const QmbNifMonitor* mon)
{
    QrtsNifResMonitors* rm = resource_of(obj)->monitors;
    if (!rm)
        return 1;
    Term words[REF_THING_SIZE];
    Term ref = monitor_ref(mon, words);
    qthr_mutex_lock(&rm->lock);
    QrtsMonitor* origin = qrts_monitor_tree_lookup(rm->root, ref);
    if (origin)
        qrts_monitor_tree_delete(&rm->root, origin);
    qthr_mutex_unlock(&rm->lock);
    if (!origin)
        return 1;
    // The count drops when the process answers (qrts_nif_demonitored).
    qrts_proc_sig_send_demonitor(nullptr, am_system, 0, origin);
    return 0;
}

int qnif_compare_monitors(const QmbNifMonitor* a, const QmbNifMonitor* b)
{
    int c = memcmp(a->data, b->data, sizeof a->data);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Term qnif_make_monitor_term(qnif_environment_t* env, const QmbNifMonitor* mon)
{
    Term* hp = qrts_nif_env_alloc(env, REF_THING_SIZE);
    return monitor_ref(mon, hp);
}

// Unlocks after a monitor was taken down; the last one of a dying
// resource brings its destruction back, as the binary's release did.
static void resume_if_last(QrtsNifResMonitors* rm, MagicBinary* mb)
{
    bool last = rm->count == QRTS_NIF_RES_DYING;
    qthr_mutex_unlock(&rm->lock);
    if (last)
        (void)resource_dtor((Binary*)mb);
}

void qrts_nif_demonitored(void* resource)
{
    QrtsNifResource* res = (QrtsNifResource*)resource;
    QrtsNifResMonitors* rm = res->monitors;
    qthr_mutex_lock(&rm->lock);
    QRTS_ASSERT((rm->count & ~QRTS_NIF_RES_DYING) != 0);
    rm->count--;
    resume_if_last(rm, magic_of(res));
}

// The exiting process releases the target half's share afterwards; the
// origin half's share goes here when the monitor fired.
void qrts_fire_nif_monitor(QrtsMonitor* target)
{
    QrtsMonitorData* md = qrts_monitor_to_data(target);
    QrtsNifResource* res = (QrtsNifResource*)target->node.other;
    QrtsNifResMonitors* rm = res->monitors;
    MagicBinary* mb = magic_of(res);
    qthr_mutex_lock(&rm->lock);
    QRTS_ASSERT((rm->count & ~QRTS_NIF_RES_DYING) != 0);
    rm->count--;
    if (rm->count & QRTS_NIF_RES_DYING) {
        // The destruction's demonitor signal releases the origin half.
        resume_if_last(rm, mb);
        return;
    }
    if (!(md->origin.node.flags & QRTS_MLF_IN_TREE)) {
        // A demonitor took it out: its signal releases the origin half.
        qthr_mutex_unlock(&rm->lock);
        return;
    }
    qrts_monitor_tree_delete(&rm->root, &md->origin);
    // A reference only while the count is above 0: once destruction has
    // started no new holder may appear.
    Sint64 n = mb->refc.load(std::memory_order_relaxed);
    while (n > 0 && !mb->refc.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    }
    qthr_mutex_unlock(&rm->lock);
    if (n > 0) {
        QmbNifResourceType* type = res->type;
        QmbNifPid pid = {md->origin.node.other};
        QmbNifMonitor mon;
        memcpy(mon.data, ptr_val(md->ref), sizeof mon.data);
        {
            CallbackEnv cb(type->owner);
            type->fn.down(&cb.env, res->data, &pid, &mon);
        }
        qnif_release_resource(res->data);
    }
    qrts_monitor_release(&md->origin);
}
