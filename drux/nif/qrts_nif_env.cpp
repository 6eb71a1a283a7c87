// NIF environments: framing of NIF calls, process-independent environments,
// allocation windows, exceptions and temporary objects.
#include "drux/nif/qrts_nif_env.h"

#include <cstring>

#include "drux/nif/qrts_nif_module.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"

// Every placeholder's heap start and top point here, its stack 3 words on:
// nothing fits, so every allocation goes to a heap fragment.
static Term dummy_heap[3];

// The spare words a new heap fragment of an environment gets.
#define QRTS_NIF_FRAG_EXTRA 200

void qrts_pre_nif(qnif_environment* env, process* p, qmb_module_nif* mod_nif, process* tracee)
{
    env->mod_nif = mod_nif;
    env->proc = p;
    env->hp = p->htop;
    // Keeps three words below the stack out of the window. If fewer are free the end would lie
    // below hp, and the unsigned subtraction in qrts_nif_env_alloc would take that for a huge
    // amount of room; the clamp makes the window empty instead.
    env->hp_end = p->stop - 3;
    if (env->hp_end < env->hp)
        env->hp_end = env->hp;
    env->heap_frag = nullptr;
    env->tmp_obj_list = nullptr;
    env->exception_thrown = 0;
    env->tracee = tracee;
    env->exiting = 0;
}

static void free_tmp_objs(qnif_environment* env)
{
    while (QrtsNifTmpObj* obj = env->tmp_obj_list) {
        // Unlinked first, because release frees the block that holds next.
        env->tmp_obj_list = obj->next;
        obj->release(obj);
    }
}

void qrts_post_nif(qnif_environment* env)
{
    qrts_nif_env_flush(env);
    free_tmp_objs(env);
    env->exiting = (int)(qrts_proc_read_state(env->proc) & QRTS_PSFLG_EXITING);
}

void qrts_nif_env_flush(qnif_environment* env)
{
    process* p = env->proc;
    if (HeapFragment* hf = env->heap_frag) {
        // The window may only lie in the process's newest fragment; a fragment added behind the
        // environment's back trips this.
        QRTS_ASSERT(hf == p->heap_frags);
        Uint used = (Uint)(env->hp - hf->mem);
        QRTS_ASSERT(used >= hf->used_size && used <= hf->alloc_size);
        // Adds only the growth since the last flush, so flushing twice counts nothing twice. With
        // used_size 10 and hp 25 words into the fragment, 15 words are added and used_size becomes
        // 25; another flush adds 0.
        p->heap_frag_words += used - hf->used_size;
        hf->used_size = used;
    } else {
        p->htop = env->hp;
    }
}

void qrts_nif_env_recache(qnif_environment* env)
{
    process* p = env->proc;
    env->heap_frag = p->heap_frags;
    if (HeapFragment* hf = env->heap_frag) {
        env->hp = hf->mem + hf->used_size;
        env->hp_end = hf->mem + hf->alloc_size;
    } else {
        // Without a fragment the window is still the heap, so only its start is read again and
        // hp_end keeps its value.
        env->hp = p->htop;
    }
}

Term* qrts_nif_env_alloc_heavy(qnif_environment* env, Uint need)
{
    // The process must know the words already used before it allocates again. What was left of the
    // old window is given up, and the new one is the rest of the newest fragment behind the words
    // returned.
    qrts_nif_env_flush(env);
    process* p = env->proc;
    Term* hp = qrts_heap_alloc(p, need, QRTS_NIF_FRAG_EXTRA);
    HeapFragment* hf = p->heap_frags;
    env->heap_frag = hf;
    env->hp = hp + need;
    env->hp_end = hf->mem + hf->alloc_size;
    return hp;
}

// ---------------------------------------------------------------------------
// Process-independent environments

void qrts_nif_init_independent_env(qnif_environment* env, process* placeholder, qmb_module_nif* mod_nif,
                                   process* tracee)
{
    memset((void*)placeholder, 0, sizeof(process));
    placeholder->id = QRTS_NIF_INVALID_PID;
    // With the stack 3 words above the top, the margin in qrts_pre_nif leaves a window of zero
    // words. The array can therefore be shared by all placeholders, as no term is ever written to
    // it.
    placeholder->heap = placeholder->htop = dummy_heap;
    placeholder->hend = placeholder->stop = dummy_heap + 3;
    placeholder->fvalue = NIL;
    placeholder->seq_token = NIL;
    placeholder->live_frag_end = QRTS_INVALID_HFRAG_PTR;
    qrts_pre_nif(env, placeholder, mod_nif, tracee);
    env->hp = env->hp_end = dummy_heap;
}

// The block of qnif_alloc_env: the environment, then its placeholder.
struct QrtsNifIndependentEnv {
    qnif_environment env;
    process placeholder;
};

qnif_environment_t* qnif_alloc_env(void)
{
    QrtsNifIndependentEnv* block =
        (QrtsNifIndependentEnv*)qrts_alloc(QRTS_ALC_T_NIF_INTERNAL, sizeof(QrtsNifIndependentEnv));
    qrts_nif_init_independent_env(&block->env, &block->placeholder, nullptr, nullptr);
    return &block->env;
}

// Invalidates every term built in the environment but leaves it ready for use. Off-heap objects
// are cleaned up while the fragments still exist, and only then are the fragments freed.
void qnif_clear_env(qnif_environment_t* env)
{
    free_tmp_objs(env);
    process* p = env->proc;
    QRTS_ASSERT(qrts_nif_env_is_independent(env));
    if (p->heap_frags) {
        qrts_cleanup_offheap(&p->off_heap);
        p->off_heap = OffHeap{};
        free_message_buffer(p->heap_frags);
        p->heap_frags = nullptr;
        p->heap_frag_words = 0;
        env->heap_frag = nullptr;
    }
    p->htop = dummy_heap;
    env->hp = env->hp_end = dummy_heap;
    env->exception_thrown = 0;
}

void qnif_free_env(qnif_environment_t* env)
{
    qnif_clear_env(env);
    // env is the first member of the block from qnif_alloc_env, so its address is also the
    // block's.
    qrts_free(QRTS_ALC_T_NIF_INTERNAL, env);
}

Term qrts_nif_call_function(process* p, process* tracee, qmb_module_nif* mod_nif, const QmbNifFunc* fn, int argc,
                            const Term* argv)
{
    qnif_environment env;
    if (!p) {
        process placeholder;
        qrts_nif_init_independent_env(&env, &placeholder, mod_nif, tracee);
        Term result = fn->fptr(&env, argc, argv);
        // A raised exception wins even if the function went on to return an ordinary term.
        if (env.exception_thrown)
            result = THE_NON_VALUE;
        // Must happen before the placeholder goes out of scope, since it holds the only link to
        // the fragments.
        qnif_clear_env(&env);
        return result;
    }
    // What the call builds stays apart from the process's own fragments and
    // off-heap objects, and goes when it returns.
    HeapFragment* saved_frags = p->heap_frags;
    Uint saved_frag_words = p->heap_frag_words;
    OffHeap saved_off_heap = p->off_heap;
    Term* saved_htop = p->htop;
    p->heap_frags = nullptr;
    p->heap_frag_words = 0;
    p->off_heap = OffHeap{};
    qrts_pre_nif(&env, p, mod_nif, tracee);
    Term result = fn->fptr(&env, argc, argv);
    if (env.exception_thrown)
        result = THE_NON_VALUE;
    // Flushes the window and releases temporary objects first; after that the process's fragment
    // list and off-heap list hold just what this call built, and both can be freed before the
    // saved ones return.
    qrts_post_nif(&env);
    qrts_cleanup_offheap(&p->off_heap);
    free_message_buffer(p->heap_frags);
    p->heap_frags = saved_frags;
    p->heap_frag_words = saved_frag_words;
    p->off_heap = saved_off_heap;
    // Gives back the words the call took directly from the process's heap.
    p->htop = saved_htop;
    return result;
}

// ---------------------------------------------------------------------------
// Exceptions

Term qnif_raise_exception(qnif_environment_t* env, Term reason)
{
    // The reason is kept in the process, not in the environment, so a second raise replaces the
    // first.
    env->exception_thrown = 1;
    env->proc->fvalue = reason;
    env->proc->fail_reason = QRTS_FREASON_ERROR;
    return THE_NON_VALUE;
}

Term qnif_make_badarg(qnif_environment_t* env) { return qnif_raise_exception(env, am_badarg); }

// Writes *reason only when an exception is pending; otherwise the caller's variable is left as it
// was.
int qnif_has_pending_exception(qnif_environment_t* env, Term* reason)
{
    if (env->exception_thrown && reason)
        *reason = env->proc->fvalue;
    return env->exception_thrown;
}

int qnif_is_exception(qnif_environment_t* env, Term term) { return term == THE_NON_VALUE && env->exception_thrown; }

void* qnif_priv_data(qnif_environment_t* env) { return env->mod_nif ? env->mod_nif->priv_data : nullptr; }

// ---------------------------------------------------------------------------
// Memory

void* qnif_alloc(size_t size) { return qrts_try_alloc(QRTS_ALC_T_NIF_INTERNAL, size); }
void* qnif_realloc(void* ptr, size_t size) { return qrts_try_realloc(QRTS_ALC_T_NIF_INTERNAL, ptr, size); }
void qnif_free(void* ptr)
{
    // Null is accepted here and never reaches qrts_free.
    if (ptr)
        qrts_free(QRTS_ALC_T_NIF_INTERNAL, ptr);
}

static void release_tmp_obj(QrtsNifTmpObj* obj) { qrts_free((QrtsAlcType)obj->alloc_type, obj); }

void* qrts_nif_env_tmp_alloc(qnif_environment* env, Uint size)
{
    // The type is stored in the block because release_tmp_obj must free with the type used to
    // allocate.
    QrtsAlcType type = env->mod_nif ? QRTS_ALC_T_TMP : QRTS_ALC_T_NIF_INTERNAL;
    QrtsNifTmpObj* obj = (QrtsNifTmpObj*)qrts_alloc(type, sizeof(QrtsNifTmpObj) + size);
    obj->next = env->tmp_obj_list;
    obj->release = release_tmp_obj;
    obj->alloc_type = (Uint32)type;
    // Pushed at the front, so free_tmp_objs releases the newest object first.
    env->tmp_obj_list = obj;
    return obj->data;
}
