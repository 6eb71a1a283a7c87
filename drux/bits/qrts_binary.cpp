// Binaries: allocation, reference counts and freeing.
#include "drux/bits/qrts_binary.h"

static Binary* bin_init(Binary* bin, Uint size, Uint flags)
{
    bin->flags = flags;
    bin->apparent_size = size;
    // Not shared yet: the creator is the only holder.
    bin->refc.store(1, std::memory_order_relaxed);
    bin->orig_size = size;
    return bin;
}

static Binary* qrts_bin_alloc(QrtsAlcType type, Uint size, Uint extra, Uint flags)
{
    if (size >= QRTS_BIN_MAX_SIZE)
        qrts_alloc_enomem(type, size);
    return bin_init((Binary*)qrts_alloc(type, QRTS_BINARY_HEAD_SIZE + size + extra), size, flags);
}

Binary* qrts_bin_drv_alloc_fnf(Uint size)
{
    if (size >= QRTS_BIN_MAX_SIZE)
        return nullptr;
    void* mem = qrts_try_alloc(QRTS_ALC_T_DRV_BINARY, QRTS_BINARY_HEAD_SIZE + size + QRTS_DRV_BINARY_EXTRA);
    return mem ? bin_init((Binary*)mem, size, QRTS_BIN_DRIVER) : nullptr;
}

Binary* qrts_bin_nrml_alloc(Uint size) { return qrts_bin_alloc(QRTS_ALC_T_BINARY, size, 0, 0); }

Binary* qrts_bin_drv_alloc(Uint size)
{
    return qrts_bin_alloc(QRTS_ALC_T_DRV_BINARY, size, QRTS_DRV_BINARY_EXTRA, QRTS_BIN_DRIVER);
}

Binary* qrts_bin_realloc(Binary* bin, Uint size)
{
    bool driver = bin->flags & QRTS_BIN_DRIVER;
    QrtsAlcType type = driver ? QRTS_ALC_T_DRV_BINARY : QRTS_ALC_T_BINARY;
    if (size >= QRTS_BIN_MAX_SIZE)
        qrts_realloc_enomem(type, bin, size);
    bin = (Binary*)qrts_realloc(type, bin, QRTS_BINARY_HEAD_SIZE + size + (driver ? QRTS_DRV_BINARY_EXTRA : 0));
    bin->orig_size = size;
    return bin;
}

void qrts_bin_free(Binary* bin)
{
    QRTS_ASSERT(!(bin->flags & QRTS_BIN_MAGIC));
    qrts_free(bin->flags & QRTS_BIN_DRIVER ? QRTS_ALC_T_DRV_BINARY : QRTS_ALC_T_BINARY, bin);
}

void qrts_ref_bin_free(Binary* bin)
{
    if (bin->flags & QRTS_BIN_MAGIC) {
        MagicBinary* mb = qrts_binary_as_magic(bin);
        if (!mb->destructor(bin))
            return;
        qrts_magic_ref_remove_bin(mb->refn);
        qrts_free(mb->alloc_type, mb);
        return;
    }
    qrts_bin_free(bin);
}

void qrts_bin_release(Binary* bin)
{
    // acq_rel: the release half publishes this holder's use of the bytes to
    // whoever drops the last count; the acquire half makes the last holder
    // see every other holder's use before it frees.
    if (bin->refc.fetch_sub(1, std::memory_order_acq_rel) == 1)
        qrts_ref_bin_free(bin);
}

MagicBinary* qrts_create_magic_binary(Uint payload_size, QrtsMagicBinDestructor destructor)
{
    return qrts_create_magic_binary_type(QRTS_ALC_T_BINARY, payload_size, destructor);
}

MagicBinary* qrts_create_magic_binary_type(QrtsAlcType type, Uint payload_size, QrtsMagicBinDestructor destructor)
{
    Binary* bin = qrts_bin_alloc(type, QRTS_MAGIC_BIN_EXTRA + payload_size, 0, QRTS_BIN_MAGIC);
    MagicBinary* mb = qrts_binary_as_magic(bin);
    mb->apparent_size = payload_size;
    // No holder yet; nothing is shared before the first reference is made.
    mb->refc.store(0, std::memory_order_relaxed);
    mb->destructor = destructor;
    qrts_make_magic_ref_in_array(mb->refn);
    mb->alloc_type = type;
    return mb;
}

Term qrts_mk_magic_ref(Term** hpp, OffHeap* oh, MagicBinary* mb)
{
    MagicRefThing* mrt = (MagicRefThing*)*hpp;
    mrt->header = MAGIC_REF_THING_HEADER;
    mrt->mb = mb;
    qrts_offheap_link(oh, (Term*)mrt);
    // Relaxed: the caller owns the binary (or a count of it) while it adds one.
    mb->refc.fetch_add(1, std::memory_order_relaxed);
    *hpp += MAGIC_REF_THING_SIZE;
    return make_boxed((Term*)mrt);
}
