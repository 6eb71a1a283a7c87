// Binaries: reference-counted byte buffers outside every heap, reached from
// heaps through BinRefs, and the magic binaries that carry native data with a
// destructor.
//
// A Binary lives while its reference count is positive: one count per BinRef,
// MagicRefThing or other holder. The count is the only field that several
// threads change; everything else belongs to whoever created the Binary, or,
// for a writable Binary, to the one process that appends to it.
#pragma once

#include <atomic>
#include <cstddef>

#include "drux/mem/qrts_alloc.h"
#include "drux/qmb_term.h"

// Flags of a Binary.
#define QRTS_BIN_MAGIC 0x1      // a MagicBinary
#define QRTS_BIN_DRIVER 0x2     // made for the driver interface (memory type drv_binary)
#define QRTS_BIN_WRITABLE 0x4   // appends may write in place
#define QRTS_BIN_APPENDING 0x8  // set by every append, cleared by the garbage collector

// Sizes of 2^61 bytes and more are treated as out of memory.
#define QRTS_BIN_MAX_SIZE (Uint(1) << 61)

struct Binary {
    Uint flags;
    // The bytes in use: of a writable Binary, the appended total (a fresh one
    // records its whole allocation); of a MagicBinary, the payload size.
    Uint apparent_size;
    std::atomic<Sint64> refc;
    // Allocated bytes. The driver interface's view of a binary begins here.
    Uint orig_size;
    byte orig_bytes[];
};

// Generated code reads a binary's bytes and size at these offsets (read by
// the JIT: drux/jit/), and the driver interface's binary overlays them.
static_assert(offsetof(Binary, orig_size) == 24 && offsetof(Binary, orig_bytes) == 32);

#define QRTS_BINARY_HEAD_SIZE offsetof(Binary, orig_bytes)
// A driver binary is allocated with this many bytes more.
#define QRTS_DRV_BINARY_EXTRA 7

// Runs when the last reference to a MagicBinary goes. A zero result keeps the
// binary alive (the destructor took it back); otherwise it is freed.
typedef int (*QrtsMagicBinDestructor)(Binary* bin);

// A Binary whose bytes hold the destructor, the reference numbers of its
// MagicRefThing, the memory type to free it with, then the payload (allocated
// size = payload size + 24).
struct MagicBinary {
    Uint flags;
    Uint apparent_size;
    std::atomic<Sint64> refc;
    Uint orig_size;
    QrtsMagicBinDestructor destructor;
    Uint32 refn[QRTS_REF_NUMBERS];
    Uint32 alloc_type;
    alignas(8) byte magic_bin_data[];
};

#define QRTS_MAGIC_BIN_EXTRA (offsetof(MagicBinary, magic_bin_data) - QRTS_BINARY_HEAD_SIZE)
static_assert(QRTS_MAGIC_BIN_EXTRA == 24);
static_assert(offsetof(MagicBinary, refc) == offsetof(Binary, refc) &&
              offsetof(MagicBinary, orig_size) == offsetof(Binary, orig_size));

QRTS_FORCE_INLINE Binary* qrts_magic_binary_as_binary(MagicBinary* mb) { return (Binary*)mb; }
QRTS_FORCE_INLINE MagicBinary* qrts_binary_as_magic(Binary* bin) { return (MagicBinary*)bin; }

// A new Binary of size bytes with reference count 1 and flags 0 (memory type
// binary), or with QRTS_BIN_DRIVER (memory type drv_binary). The bytes are
// uninitialised.
Binary* qrts_bin_nrml_alloc(Uint size);
Binary* qrts_bin_drv_alloc(Uint size);
// As qrts_bin_drv_alloc, but null when the memory cannot be had.
Binary* qrts_bin_drv_alloc_fnf(Uint size);
// Reallocates to exactly size bytes (the memory type by the driver flag);
// updates the allocated size. Returns the Binary's new address.
Binary* qrts_bin_realloc(Binary* bin, Uint size);
// Frees the memory of a Binary that is not magic.
void qrts_bin_free(Binary* bin);

// One more holder. Relaxed: whoever hands the Binary over already holds a
// count, so the Binary cannot go away meanwhile and nothing is published.
QRTS_FORCE_INLINE void qrts_bin_inc_refc(Binary* bin) { bin->refc.fetch_add(1, std::memory_order_relaxed); }

// One holder less; the last one frees the Binary (running a MagicBinary's
// destructor first).
void qrts_bin_release(Binary* bin);

// Frees a Binary whose count reached 0: a MagicBinary runs its destructor,
// then (unless the destructor kept it) leaves the magic-reference table and is
// freed with its stored memory type; any other Binary is freed with memory
// type drv_binary or binary by its driver flag.
void qrts_ref_bin_free(Binary* bin);

// Removes the table entry of a MagicBinary's reference numbers, if any. Owned
// by the reference module (magic-reference tables).
void qrts_magic_ref_remove_bin(Uint32 refn[QRTS_REF_NUMBERS]);
// Fills refn with new reference numbers carrying the magic-reference flag.
// Owned by the reference module.
void qrts_make_magic_ref_in_array(Uint32 refn[QRTS_REF_NUMBERS]);

// ---------------------------------------------------------------------------
// Magic binaries

// A new MagicBinary (memory type binary) with payload_size bytes of
// uninitialised payload, the destructor and new magic reference numbers. Its
// count starts at 0: the first MagicRefThing made for it takes the first one.
MagicBinary* qrts_create_magic_binary(Uint payload_size, QrtsMagicBinDestructor destructor);
// The same of memory type `type`.
MagicBinary* qrts_create_magic_binary_type(QrtsAlcType type, Uint payload_size, QrtsMagicBinDestructor destructor);

QRTS_FORCE_INLINE void* qrts_magic_bin_data(MagicBinary* mb) { return mb->magic_bin_data; }

// Writes a MagicRefThing for mb at *hpp (MAGIC_REF_THING_SIZE words), links
// it first into oh, counts the reference and advances *hpp.
Term qrts_mk_magic_ref(Term** hpp, OffHeap* oh, MagicBinary* mb);

QRTS_FORCE_INLINE MagicBinary* qrts_magic_ref_binary(Term magic_ref) { return ((MagicRefThing*)boxed_val(magic_ref))->mb; }

// The payload of the MagicBinary t refers to when t is a magic reference and
// the binary has this destructor (which tells its kind), else null.
QRTS_FORCE_INLINE void* qrts_magic_ref_data_of(Term t, QrtsMagicBinDestructor destructor)
{
    if (!is_internal_magic_ref(t))
        return nullptr;
    MagicBinary* mb = qrts_magic_ref_binary(t);
    return mb->destructor == destructor ? qrts_magic_bin_data(mb) : nullptr;
}
