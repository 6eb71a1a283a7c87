// Loading, upgrading and unloading NIF libraries (see qrts_nif_load.h).
#include "drux/nif/qrts_nif_load.h"

#include <cstdarg>
#include <cstring>

#include "drux/code/qrts_module.h"
#include "drux/code/qrts_ranges.h"
#include "drux/load/qrts_code_change.h"
#include "drux/nif/qrts_nif_env.h"
#include "drux/nif/qrts_nif_halt.h"
#include "drux/nif/qrts_nif_module.h"
#include "drux/nif/qrts_nif_resource.h"
#include "drux/nif/qrts_nif_sched.h"
#include "drux/nif/qrts_nif_taint.h"
#include "drux/nif/qrts_static_nif_list.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_filename.h"
#include "drux/term/qrts_hash.h"
#include "drux/term/qrts_term_build.h"
#include "sys/common/qrts_sys_text.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_sys_ddll.h"

// ---------------------------------------------------------------------------
// The NIF call table: the stubs of libraries whose installation has not
// finished, keyed by their function's code information. Its read/write
// mutex orders stub insertion and removal (write) against early calls
// (read); it also serialises the switching of taken-over resource types'
// callbacks against their wrappers.

void (*qrts_nif_emit_call_nif_hook)(const QrtsCodeMFA_* mfa, const void* normal_fptr, const void* lib,
                                    const void* dirty_fptr, char* buf, size_t buf_size);

static qthr_rwmutex nif_call_tab_rwmtx;
static HashTable nif_call_tab;

static HashValue stub_hash(void* tmpl) { return (HashValue)((UWord)((QrtsNifStub*)tmpl)->ci >> 3); }
static int stub_cmp(void* tmpl, void* obj) { return ((QrtsNifStub*)tmpl)->ci != ((QrtsNifStub*)obj)->ci; }
// Stubs live in their library's stub table: the table links them in place.
static void* stub_alloc(void* tmpl) { return tmpl; }
static void stub_free(void* obj) {}
static void* stub_meta_alloc(QrtsAlcType type, size_t size) { return qrts_alloc(type, size); }
static void stub_meta_free(QrtsAlcType type, void* ptr) { qrts_free(type, ptr); }

void qrts_nif_call_tab_rlock(void) { qthr_rwmutex_rlock(&nif_call_tab_rwmtx); }
void qrts_nif_call_tab_runlock(void) { qthr_rwmutex_runlock(&nif_call_tab_rwmtx); }
void qrts_nif_call_tab_rwlock(void) { qthr_rwmutex_rwlock(&nif_call_tab_rwmtx); }
void qrts_nif_call_tab_rwunlock(void) { qthr_rwmutex_rwunlock(&nif_call_tab_rwmtx); }

QrtsNifStub* qrts_nif_call_tab_get(const void* code_info)
{
    QrtsNifStub tmpl;
    tmpl.ci = (const QrtsCodeInfo*)code_info;
    qthr_rwmutex_rlock(&nif_call_tab_rwmtx);
    QrtsNifStub* stub = (QrtsNifStub*)hash_get(&nif_call_tab, &tmpl);
    qthr_rwmutex_runlock(&nif_call_tab_rwmtx);
    return stub;
}

// Takes the stubs out of "nif_call_tab" and frees the table.
static void remove_stubs(QrtsNifStubTable* tab)
{
    qthr_rwmutex_rwlock(&nif_call_tab_rwmtx);
    for (Uint i = 0; i < tab->count; i++)
        hash_remove(&nif_call_tab, &tab->stubs[i]);
    qthr_rwmutex_rwunlock(&nif_call_tab_rwmtx);
    qrts_free(QRTS_ALC_T_NIF_INTERNAL, tab);
}

// ---------------------------------------------------------------------------
// The libraries compiled into the runtime

struct QrtsStaticNif {
    const QmbNifEntry* (*nif_init)(void);
    int taint;
    Term module;               // filled at start
    const QmbNifEntry* entry;  // filled at start
};

#define QRTS_STATIC_NIF_ROW(init, taint) {init, taint, NIL, nullptr},
static QrtsStaticNif qrts_static_nif_tab[] = {QRTS_STATIC_NIF_LIST(QRTS_STATIC_NIF_ROW){nullptr, 0, NIL, nullptr}};
#undef QRTS_STATIC_NIF_ROW

const QmbNifEntry* qrts_static_nif_entry(Term module)
{
    for (QrtsStaticNif* row = qrts_static_nif_tab; row->nif_init; row++)
        if (row->module == module)
            return row->entry;
    return nullptr;
}

void qmb_nif_init(void)
{
    if (int err = qthr_rwmutex_init(&nif_call_tab_rwmtx))
        qrts_thr_fatal_error(err, "initialize rwmutex");
    const HashFunctions f = {.hash = stub_hash,
                             .cmp = stub_cmp,
                             .alloc = stub_alloc,
                             .free = stub_free,
                             .meta_alloc = stub_meta_alloc,
                             .meta_free = stub_meta_free,
                             .meta_print = qrts_print};
    hash_init(QRTS_ALC_T_NIF_INTERNAL, &nif_call_tab, "nif_call_tab", 100, f);
    for (QrtsStaticNif* row = qrts_static_nif_tab; row->nif_init; row++) {
        row->entry = row->nif_init();
        row->module = am_atom_put(row->entry->name, (Sint)strlen(row->entry->name));
        if (row->taint)
            qrts_add_taint(row->module);
    }
    qrts_nif_halt_init();
}

// ---------------------------------------------------------------------------
// Error answers

// {error, {Reason, Text}} on p's heap, Text formatted with the runtime's
// printf as a character list.
static Term load_error(process* p, Term reason, const char* format, ...)
{
    DsBuf* ds = qrts_create_tmp_dsbuf(0);
    va_list ap;
    va_start(ap, format);
    qrts_vdsprintf(ds, format, ap);
    va_end(ap);
    Uint need = 3 + 3;
    qrts_bld_string_n(nullptr, &need, (const byte*)ds->str, (Sint)ds->str_len);
    Term* hp = qrts_halloc(p, need, 0);
    Term text = qrts_bld_string_n(&hp, nullptr, (const byte*)ds->str, (Sint)ds->str_len);
    Term inner = qrts_tuple2(hp, reason, text);
    Term res = qrts_tuple2(hp + 3, am_error, inner);
    qrts_destroy_tmp_dsbuf(ds);
    return res;
}

Term load_nif_2(process* p, Term* args, QrtsCodePtr I)
{
    return load_error(p, am_bad_lib,
                      "load_nif/2 must be explicitly called from the NIF module. It cannot be called through apply/3.");
}

// ---------------------------------------------------------------------------
// Library records

// The module name of an entry spells the module atom's text: a Latin-1 byte
// of the name matches the two-byte UTF-8 form of the same character.
static bool entry_name_matches(const char* name, Term module)
{
    AtomEntry* ap = atom_tab(atom_val(module));
    const byte* text = qrts_atom_get_name(ap);
    Uint len = ap->len;
    Uint i = 0;
    for (const byte* n = (const byte*)name; *n; n++) {
        if (*n < 0x80) {
            if (i >= len || text[i] != *n)
                return false;
            i++;
        } else {
            if (i + 1 >= len || text[i] != (0xC0 | (*n >> 6)) || text[i + 1] != (0x80 | (*n & 0x3F)))
                return false;
            i += 2;
        }
    }
    return i == len;
}

// Entries of libraries older than 2.7: 24-byte function rows without flags.
struct QmbNifFuncOld {
    const char* name;
    unsigned int arity;
    QmbNifTerm (*fptr)(qnif_environment_t* env, int argc, const QmbNifTerm argv[]);
};
static_assert(sizeof(QmbNifFuncOld) == 24 && sizeof(QmbNifFunc) == 32);

// A record for the entry, upgraded to the current entry layout, with room
// for a converted function table when the library is older than 2.7.
static qmb_module_nif* create_lib(const QmbNifEntry* src, void* handle, Term module, QrtsModule* modp,
                                  const QrtsModuleInstance* inst)
{
    int v = src->major * 256 + src->minor;
    Uint funcs = v < 0x207 ? (Uint)src->num_of_funcs : 0;
    Uint size = sizeof(qmb_module_nif) + funcs * sizeof(QmbNifFunc);
    qmb_module_nif* lib = (qmb_module_nif*)qrts_alloc(QRTS_ALC_T_NIF_INTERNAL, size);
    memset((void*)lib, 0, size);

    // Versions to the unload callback are the same in every layout.
    memcpy((void*)&lib->entry, src, offsetof(QmbNifEntry, vm_variant));
    lib->entry.vm_variant = v < 0x201 ? QRTS_NIF_VM_VARIANT : src->vm_variant;
    if (v < 0x207) {
        const QmbNifFuncOld* old = (const QmbNifFuncOld*)src->funcs;
        for (Uint i = 0; i < funcs; i++)
            lib->converted_funcs[i] = QmbNifFunc{old[i].name, old[i].arity, old[i].fptr, 0};
        lib->entry.funcs = lib->converted_funcs;
        lib->entry.options = 0;
    } else {
        lib->entry.funcs = src->funcs;
        lib->entry.options = src->options;
    }
    lib->entry.sizeof_resource_type_init = v < 0x20C ? 0 : src->sizeof_resource_type_init;
    lib->entry.min_qrts = v < 0x20E ? "qrts-?" : src->min_qrts;

    if (int err = qthr_mutex_init(&lib->load_mtx))
        qrts_thr_fatal_error(err, "initialize mutex");
    qthr_atomic_init(&lib->refc, 2);
    qthr_atomic_init(&lib->code_refc, 1);
    qthr_atomic_init(&lib->unload_thread_pending, -1);
    lib->handle = handle;
    lib->mod = modp;
    lib->module = module;
    lib->inst = *inst;
    Uint n = (Uint)lib->entry.num_of_funcs;
    lib->stub_tab = (QrtsNifStubTable*)qrts_alloc(QRTS_ALC_T_NIF_INTERNAL,
                                                   sizeof(QrtsNifStubTable) + n * sizeof(QrtsNifStub));
    lib->stub_tab->count = 0;
    return lib;
}

static void free_lib(qmb_module_nif* lib)
{
    qthr_mutex_destroy(&lib->load_mtx);
    qrts_free(QRTS_ALC_T_NIF_INTERNAL, lib);
}

void qrts_nif_lib_code_hold(qmb_module_nif* lib)
{
    // Relaxed: the holder already holds a reference.
    qthr_atomic_inc(&lib->code_refc);
}

void qrts_nif_lib_code_release(qmb_module_nif* lib)
{
    // Full barrier: every use of the native code happens before the close.
    if (qthr_atomic_dec_read_mb(&lib->code_refc) == 0)
        qrts_nif_close(lib);
}

void qrts_nif_lib_release(qmb_module_nif* lib, bool code)
{
    if (code)
        qrts_nif_lib_code_release(lib);
    // Full barrier: everything done with the record happens before the free
    // by whoever drops the last reference.
    if (qthr_atomic_dec_read_mb(&lib->refc) == 0)
        free_lib(lib);
}

// ---------------------------------------------------------------------------
// Loading

// The information block of module:name/arity in the instance, or null.
static const QrtsCodeInfo* find_function(const QrtsModuleInstance* inst, Term name, Uint arity, Uint* index)
{
    const drux_code_header* hdr = inst->code_hdr;
    for (Uint i = 0; i < hdr->num_functions; i++) {
        const QrtsCodeInfo* ci = (const QrtsCodeInfo*)hdr->functions[i];
        if (ci->mfa.function == name && ci->mfa.arity == arity) {
            *index = i;
            return ci;
        }
    }
    return nullptr;
}

static QrtsNifFunction dirty_wrapper(unsigned flags)
{
    return flags == QMB_NIF_DIRTY_JOB_CPU_BOUND ? qrts_nif_dirty_cpu_wrapper : qrts_nif_dirty_io_wrapper;
}

// Registers every function of the library in "nif_call_tab" with its stub;
// the non-value, or an error answer.
static Term register_functions(process* p, qmb_module_nif* lib, const QrtsModuleInstance* inst)
{
    Term mod = lib->module;
    Term res = THE_NON_VALUE;
    qthr_rwmutex_rwlock(&nif_call_tab_rwmtx);
    for (int i = 0; i < lib->entry.num_of_funcs; i++) {
        const QmbNifFunc* f = &lib->entry.funcs[i];
        Term name;
        Uint index = 0;
        const QrtsCodeInfo* ci = nullptr;
        if (qrts_atom_get((const byte*)f->name, strlen(f->name), &name, QRTS_ATOM_ENC_LATIN1))
            ci = find_function(inst, name, f->arity, &index);
        if (!ci) {
            res = load_error(p, am_bad_lib, "Function not found %T:%s/%u", mod, f->name, f->arity);
            break;
        }
        const byte* are_nifs = inst->code_hdr->are_nifs;
        if (are_nifs && !are_nifs[index]) {
            res = load_error(p, am_bad_lib, "Function not declared as nif %T:%s/%u", mod, f->name, f->arity);
            break;
        }
        if (f->flags > QMB_NIF_DIRTY_JOB_IO_BOUND) {
            res = load_error(p, am_bad_lib, "Illegal flags field value %d for NIF %T:%s/%u", (int)f->flags, mod,
                             f->name, f->arity);
            break;
        }
        QrtsNifStub* stub = &lib->stub_tab->stubs[lib->stub_tab->count];
        stub->ci = ci;
        if (hash_put(&nif_call_tab, stub) != stub) {
            res = load_error(p, am_bad_lib, "Duplicate NIF entry for %T:%s/%u", mod, f->name, f->arity);
            break;
        }
        lib->stub_tab->count++;
        char* image = (char*)stub->image;
        if (f->flags == 0)
            qrts_nif_emit_call_nif_hook(&ci->mfa, (const void*)f->fptr, lib, nullptr, image, sizeof stub->image);
        else
            qrts_nif_emit_call_nif_hook(&ci->mfa, (const void*)dirty_wrapper(f->flags), lib, (const void*)f->fptr,
                                        image, sizeof stub->image);
    }
    qthr_rwmutex_rwunlock(&nif_call_tab_rwmtx);
    return res;
}

// Runs the load or upgrade callback in an env framed on p; the non-value,
// or an error answer. Upgrade callbacks run with thread progress blocked,
// so that no normal scheduler runs the old library's code meanwhile.
static Term run_load_callback(process* p, qmb_module_nif* lib, qmb_module_nif* prev, Term load_info)
{
    Term res = THE_NON_VALUE;
    lib->flags |= QRTS_NIF_LIB_LOADING;
    lib->priv_data = nullptr;
    qnif_environment env;
    if (prev) {
        if (!lib->entry.upgrade) {
            lib->flags &= ~QRTS_NIF_LIB_LOADING;
            return load_error(p, am_upgrade, "Upgrade not supported by this NIF library.");
        }
        // The main lock is let go while the other threads stop: a blocked
        // scheduler may need it.
        qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
        qrts_thr_progress_block();
        qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
        qrts_pre_nif(&env, p, lib, nullptr);
        void* old_priv = prev->priv_data;
        int veto = lib->entry.upgrade(&env, &lib->priv_data, &prev->priv_data, load_info);
        qrts_post_nif(&env);
        qrts_thr_progress_unblock();
        if (veto) {
            prev->priv_data = old_priv;
            res = load_error(p, am_upgrade, "Library upgrade-call unsuccessful (%d).", veto);
        }
    } else if (lib->entry.load) {
        qrts_pre_nif(&env, p, lib, nullptr);
        int veto = lib->entry.load(&env, &lib->priv_data, load_info);
        qrts_post_nif(&env);
        if (veto)
            res = load_error(p, am_load, "Library load-call unsuccessful (%d).", veto);
    }
    lib->flags &= ~QRTS_NIF_LIB_LOADING;
    return res;
}

static void first_finisher(void* arg);
static void second_finisher(void* arg);
static void third_finisher(void* arg);

// Makes every function of the library take the early-call path.
static void enter_early(qmb_module_nif* lib)
{
    qthr_rwmutex_rwlock(&nif_call_tab_rwmtx);
    qrts_unseal_module(&lib->inst);
    for (Uint i = 0; i < lib->stub_tab->count; i++) {
        byte* w = (byte*)qrts_writable_code_ptr(&lib->inst, lib->stub_tab->stubs[i].ci);
        byte was = w[QRTS_NIF_CI_FLAGS_BYTE];
        w[QRTS_NIF_CI_FLAGS_BYTE] = was | QRTS_NIF_CI_FLAG_EARLY;
        if (was == 0) {
            Uint32 entry = QRTS_NIF_ENTRY_EARLY;
            memcpy(w + QRTS_NIF_CI_ENTRY_WORD, &entry, sizeof entry);
        }
    }
    qrts_seal_module(&lib->inst);
    qthr_rwmutex_rwunlock(&nif_call_tab_rwmtx);
}

Term qrts_load_nif(process* p, QrtsCodePtr pc, Term path, Term load_info)
{
    int encoding = qrts_get_native_filename_encoding();
    if (encoding != QRTS_NAME_ENC_LATIN1)
        encoding = QRTS_NAME_ENC_UTF8;
    Uint used;
    char* lib_name = qrts_convert_filename_to_encoding(path, nullptr, 0, QRTS_ALC_T_TMP, 1, 0, encoding, &used, 0);
    if (!lib_name)
        return THE_NON_VALUE;

    const QrtsCodeMFA_* caller = qrts_find_function_from_pc(pc);
    Term mod_atom = caller->module;
    QrtsModule* modp = qrts_get_module(mod_atom, qrts_active_code_ix());
    const QmbNifEntry* entry = qrts_static_nif_entry(mod_atom);
    void* handle = nullptr;
    qmb_module_nif* lib = nullptr;
    Term res = THE_NON_VALUE;

    const QrtsModuleInstance* old = &modp->old;
    if (old->code_hdr && (const byte*)pc >= (const byte*)old->code_hdr &&
        (const byte*)pc < (const byte*)old->code_hdr + old->code_length) {
        res = load_error(p, am_old_code, "Calling load_nif from old module '%T' not allowed", mod_atom);
        goto error;
    }
    {
        QrtsModuleInstance* inst = modp->on_load ? modp->on_load : &modp->curr;
        QrtsModuleInstance* prev_inst = modp->on_load ? (modp->curr.code_hdr ? &modp->curr : &modp->old) : &modp->old;
        if (inst->nif) {
            res = load_error(p, am_reload, "NIF library already loaded (reload disallowed since KIV 20).");
            goto error;
        }

        if (!entry) {
            char* error = nullptr;
            if (qrts_sys_ddll_open(lib_name, &handle, &error) != 0) {
                if (strstr(error, lib_name))
                    res = load_error(p, am_load_failed, "%s: '%s'", "Failed to load NIF library", error);
                else
                    res = load_error(p, am_load_failed, "%s %s: '%s'", "Failed to load NIF library", lib_name, error);
                qrts_sys_ddll_free_error(&error);
                goto error;
            }
            void* init;
            if (qrts_sys_ddll_load_nif_init(handle, &init, &error) != 0) {
                res = load_error(p, am_bad_lib, "Failed to find library init function: '%s'", error);
                qrts_sys_ddll_free_error(&error);
                goto error;
            }
            qrts_add_taint(mod_atom);
            entry = qrts_sys_ddll_call_nif_init(init);
            if (!entry) {
                res = load_error(p, am_bad_lib, "Library init-call unsuccessful");
                goto error;
            }
        }

        if (entry->major > QRTS_NIF_MAJOR || (entry->major == QRTS_NIF_MAJOR && entry->minor > QRTS_NIF_MINOR)) {
            res = load_error(p, am_bad_lib,
                             "That '%T' NIF library needs %s or newer. Either try to recompile the NIF lib or use "
                             "a newer qrts runtime.",
                             mod_atom, entry->min_qrts);
            goto error;
        }
        if (entry->major < QRTS_NIF_MAJOR || (entry->major == 2 && entry->minor == 5)) {
            res = load_error(p, am_bad_lib,
                             "That old NIF library (%d.%d) is not compatible with this qrts runtime (%d.%d). Try "
                             "recompile the NIF lib.",
                             entry->major, entry->minor, QRTS_NIF_MAJOR, QRTS_NIF_MINOR);
            goto error;
        }
        if (entry->minor >= 1 && strcmp(entry->vm_variant, QRTS_NIF_VM_VARIANT) != 0) {
            res = load_error(p, am_bad_lib, "Library (%s) not compiled for this vm variant (%s).", entry->vm_variant,
                             QRTS_NIF_VM_VARIANT);
            goto error;
        }
        if (!entry_name_matches(entry->name, mod_atom)) {
            res = load_error(p, am_bad_lib, "Library module name '%s' does not match calling module '%T'",
                             entry->name, mod_atom);
            goto error;
        }

        lib = create_lib(entry, handle, mod_atom, modp, inst);
        res = register_functions(p, lib, inst);
        if (is_value(res))
            goto error;
        res = run_load_callback(p, lib, prev_inst->nif, load_info);
        if (is_value(res))
            goto error;

        if (lib->flags & QRTS_NIF_LIB_ON_HALT)
            qrts_nif_on_halt_insert(lib);
        inst->nif = lib;
        qrts_nif_finish_resource_types(lib, true);
        enter_early(lib);
        // A reference for the finishers, dropped by the last one.
        qthr_atomic_inc(&lib->refc);
        qrts_schedule_code_barrier(&lib->barrier, first_finisher, lib);
        qrts_free(QRTS_ALC_T_TMP, lib_name);
        return am_ok;
    }

error:
    if (lib) {
        qrts_nif_finish_resource_types(lib, false);
        remove_stubs(lib->stub_tab);
        free_lib(lib);
    }
    if (handle) {
        char* error = nullptr;
        qrts_sys_ddll_close2(handle, &error);
        qrts_sys_ddll_free_error(&error);
    }
    qrts_free(QRTS_ALC_T_TMP, lib_name);
    return res;
}

// ---------------------------------------------------------------------------
// Finishers: each runs after a code barrier, as aux work under the
// code-modification permission, and retries once granted when it is busy.

// Patches the function of every stub under the load mutex, then lets go of
// the permission; false, with the finishers' reference dropped, when the
// library was unloaded meanwhile. *size gets the stub table's size.
static bool patch_functions(qmb_module_nif* lib, void (*patch)(byte* fn, const QrtsNifStub* stub), Uint* size)
{
    qthr_mutex_lock(&lib->load_mtx);
    QrtsNifStubTable* tab = lib->stub_tab;
    if (tab) {
        qrts_unseal_module(&lib->inst);
        for (Uint i = 0; i < tab->count; i++)
            patch((byte*)qrts_writable_code_ptr(&lib->inst, tab->stubs[i].ci), &tab->stubs[i]);
        qrts_seal_module(&lib->inst);
        *size = sizeof(QrtsNifStubTable) + tab->count * sizeof(QrtsNifStub);
    }
    qthr_mutex_unlock(&lib->load_mtx);
    qrts_release_code_mod_permission();
    if (!tab)
        qrts_nif_lib_release(lib, false);
    return tab != nullptr;
}

// The NIF call goes into the function's body, which then has no reduction
// count of its entry for the switch to stand in for.
static void copy_call(byte* fn, const QrtsNifStub* stub)
{
    memcpy(fn + QRTS_NIF_STUB_CALL_OFFSET, stub->image + QRTS_NIF_STUB_CALL_OFFSET, QRTS_NIF_STUB_CALL_SIZE);
    fn[QRTS_NIF_CI_COUNTING_BYTE] = 0;
}

// Calls no longer take the early path; the prologue's switch goes off
// unless a breakpoint still wants it.
static void normal_entry(byte* fn, const QrtsNifStub* stub)
{
    fn[QRTS_NIF_CI_FLAGS_BYTE] &= ~QRTS_NIF_CI_FLAG_EARLY;
    if (fn[QRTS_NIF_CI_FLAGS_BYTE] == 0) {
        Uint32 entry = QRTS_NIF_ENTRY_NORMAL;
        memcpy(fn + QRTS_NIF_CI_ENTRY_WORD, &entry, sizeof entry);
    }
}

static void first_finisher(void* arg)
{
    qmb_module_nif* lib = (qmb_module_nif*)arg;
    if (!qrts_try_seize_code_mod_permission_aux(first_finisher, arg))
        return;
    Uint size;
    if (patch_functions(lib, copy_call, &size))
        qrts_schedule_code_barrier(&lib->barrier, second_finisher, lib);
}

static void second_finisher(void* arg)
{
    qmb_module_nif* lib = (qmb_module_nif*)arg;
    if (!qrts_try_seize_code_mod_permission_aux(second_finisher, arg))
        return;
    Uint size;
    if (patch_functions(lib, normal_entry, &size))
        qrts_schedule_code_barrier_cleanup(&lib->barrier, third_finisher, lib, size);
}

// Takes the stub table (null when already taken).
static QrtsNifStubTable* take_stubs(qmb_module_nif* lib)
{
    qthr_mutex_lock(&lib->load_mtx);
    QrtsNifStubTable* tab = lib->stub_tab;
    lib->stub_tab = nullptr;
    qthr_mutex_unlock(&lib->load_mtx);
    return tab;
}

static void third_finisher(void* arg)
{
    qmb_module_nif* lib = (qmb_module_nif*)arg;
    if (QrtsNifStubTable* tab = take_stubs(lib))
        remove_stubs(tab);
    qrts_nif_lib_release(lib, false);
}

// ---------------------------------------------------------------------------
// Unloading

static void unload_work(void* arg);

// Runs the unload callback, closes the native code and lets go of the
// permission and the record.
static void unload_now(qmb_module_nif* lib)
{
    if (lib->entry.unload) {
        qnif_environment_t* env = qnif_alloc_env();
        env->mod_nif = lib;
        lib->entry.unload(env, lib->priv_data);
        qnif_free_env(env);
    }
    if (lib->handle) {
        char* error = nullptr;
        qrts_sys_ddll_close2(lib->handle, &error);
        qrts_sys_ddll_free_error(&error);
    }
    qrts_release_code_mod_permission();
    qrts_nif_lib_release(lib, false);
}

static void unload_thread_call(void* arg)
{
    qmb_module_nif* lib = (qmb_module_nif*)arg;
    lib->on_unload_thread(lib->priv_data);
    // Full barrier: every scheduler's call happens before the unload.
    if (qthr_atomic_dec_read_mb(&lib->unload_thread_pending) == 0)
        unload_now(lib);
}

static void unload_work(void* arg)
{
    qmb_module_nif* lib = (qmb_module_nif*)arg;
    if (!qrts_try_seize_code_mod_permission_aux(unload_work, arg))
        return;
    if (!lib->on_unload_thread) {
        unload_now(lib);
        return;
    }
    // The permission stays held until the last scheduler's call unloads.
    qthr_atomic_set_mb(&lib->unload_thread_pending, qrts_no_schedulers);
    for (int ix = 1; ix <= qrts_no_schedulers; ix++)
        qrts_schedule_misc_aux_work(ix, unload_thread_call, lib);
}

void qrts_nif_close(qmb_module_nif* lib)
{
    if (lib->flags & QRTS_NIF_LIB_ON_HALT)
        qrts_nif_on_halt_remove(lib);
    QrtsSchedulerData* esdp = qrts_get_scheduler_data();
    int ix = esdp && esdp->type == QRTS_SCHED_TYPE_NORMAL ? (int)esdp->no : 1;
    qrts_schedule_misc_aux_work(ix, unload_work, lib);
}

void qrts_unload_nif(qmb_module_nif* lib)
{
    qrts_tracer_nif_clear();
    if (QrtsNifStubTable* tab = take_stubs(lib))
        remove_stubs(tab);
    qrts_nif_unlink_resource_types(lib);
    lib->mod = nullptr;
    qrts_nif_lib_release(lib, true);
}

int qrts_nif_get_funcs(qmb_module_nif* lib, QmbNifFunc** funcs)
{
    *funcs = lib->entry.funcs;
    return lib->entry.num_of_funcs;
}

QrtsModule* qrts_nif_get_module(qmb_module_nif* lib) { return lib->mod; }
