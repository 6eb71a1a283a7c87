// Binary construction: i_bs_create_bin builds a bitstring from a segment
// list, and bs_init_writable makes an empty bitstring to append to.
//
// From the segment list and the operands' types the emitter decides at load
// time which segments can fail (and whether the instruction needs an error
// path at all), which sizes are static and a bound of the total, where the
// result lives (appended to, off the heap, or a heap bitstring of static or
// dynamic size), and how each segment is written: runs of big-endian
// integer segments of at most 64 bits in total are gathered in one register
// (CARG8, the accumulator) and stored at once, the other segments inline or
// through the term layer's routines. The result waits in TMP_MEM1 while the
// segments are written. An append to the newest view of a writable binary
// with room in its buffer and on the heap runs inline; the others call the
// runtime.
#include <algorithm>
#include <functional>
#include <numeric>
#include <vector>

#include "drux/bits/qrts_bits.h"
#include "drux/bits/qrts_bs_construct.h"
#include "drux/gc/qrts_gc.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_bits.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

static constexpr int STATE = QRTS_SCHED_REGS_BITS_STATE_OFFSET;

// An unbounded size counts this much in the estimate: more than a heap
// bitstring can hold.
static constexpr Uint64 UNBOUNDED_BITS = 520;

namespace {

enum class Role { None, Accumulate, Construct };

struct Segment {
    Term type;
    UWord error_base;  // Seg << 10 | type << 7
    UWord unit;
    UWord flags;
    ArgVal src;
    ArgVal size;
    Sint64 bits;  // the static size, -1 when known only at run time
    Role role;
    int offset;  // of an accumulated integer in the accumulator
};

DruxBsErrorType error_type(Term type)
{
    if (type == am_float)
        return DRUX_BS_TYPE_FLOAT;
    if (type == am_integer)
        return DRUX_BS_TYPE_INTEGER;
    if (type == am_utf8)
        return DRUX_BS_TYPE_UTF8;
    if (type == am_utf16)
        return DRUX_BS_TYPE_UTF16;
    if (type == am_utf32)
        return DRUX_BS_TYPE_UTF32;
    return DRUX_BS_TYPE_BINARY;
}

bool is_utf(Term type) { return type == am_utf8 || type == am_utf16 || type == am_utf32; }
bool is_append(Term type) { return type == am_append || type == am_private_append; }

// A literal size operand's value (a word or a small); false for others.
bool literal_size(const ArgVal& size, Sint64* value)
{
    if (size.isWord()) {
        *value = size.value > (UWord)MAX_SMALL ? MAX_SMALL : (Sint64)size.value;
        return true;
    }
    if (size.isSmall()) {
        *value = signed_val(size.value);
        return true;
    }
    return false;
}

// A size operand as a term (a literal word becomes its small).
ArgVal size_term(const ArgVal& size)
{
    if (!size.isWord())
        return size;
    return ArgVal(ArgValKind::Immediate, make_small(size.value > (UWord)MAX_SMALL ? MAX_SMALL : (Sint)size.value));
}

constexpr UWord low(DruxBsErrorKind kind, DruxBsErrorValue value, DruxBsErrorReason reason)
{
    return drux_bs_error_low(kind, value, reason);
}
// The failures the emitter reports.
constexpr UWord ERR_APPEND = low(DRUX_BS_KIND_FVALUE, DRUX_BS_VALUE_THIRD, DRUX_BS_REASON_BADARG);
constexpr UWord ERR_NOT_BITSTRING = low(DRUX_BS_KIND_TYPE, DRUX_BS_VALUE_FOURTH, DRUX_BS_REASON_BADARG);
constexpr UWord ERR_SIZE_LIMIT = low(DRUX_BS_KIND_SIZE, DRUX_BS_VALUE_THIRD, DRUX_BS_REASON_SYSTEM_LIMIT);
constexpr UWord ERR_BAD_SIZE = low(DRUX_BS_KIND_SIZE, DRUX_BS_VALUE_THIRD, DRUX_BS_REASON_BY_VALUE);
constexpr UWord ERR_BAD_VALUE = low(DRUX_BS_KIND_TYPE, DRUX_BS_VALUE_THIRD, DRUX_BS_REASON_BADARG);
constexpr UWord ERR_UNIT = low(DRUX_BS_KIND_UNIT, DRUX_BS_VALUE_FVALUE, DRUX_BS_REASON_BADARG);
constexpr UWord ERR_COPY = low(DRUX_BS_KIND_SHORT, DRUX_BS_VALUE_FVALUE, DRUX_BS_REASON_BADARG);
constexpr UWord ERR_FLOAT = low(DRUX_BS_KIND_FVALUE, DRUX_BS_VALUE_FOURTH, DRUX_BS_REASON_BADARG);
static_assert(ERR_APPEND == 4 && ERR_NOT_BITSTRING == 16 && ERR_SIZE_LIMIT == 37 && ERR_BAD_SIZE == 38 &&
              ERR_BAD_VALUE == 20 && ERR_UNIT == 56 && ERR_COPY == 72 && ERR_FLOAT == 0);

}  // namespace

void DruxModuleAssembler::emit_bs_init_writable()
{
    a.mov(CARG1, CUR_PROC);
    a.mov(CARG2, XREG0);
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.str(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    emit_fragment_call((const void*)qrts_bs_init_writable);
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.ldr(REDS_LEFT, getProcRef(DRUX_PROC_REDS_LEFT_OFFSET));
    a.mov(XREG0, CARG1);
    cache.forget(XREG0);
}

// The layouts the in-place append reads and writes (drux/qmb_term.h,
// drux/bits/qrts_binary.h); qrts_bs_append_checked's in-place path does the
// same in C.
static_assert(offsetof(SubBits, base_flags) == 8 && offsetof(SubBits, start) == 16 && offsetof(SubBits, end) == 24 &&
              offsetof(SubBits, orig) == 32 && sizeof(SubBits) == 40);
static_assert(offsetof(BinRef, val) == 8 && offsetof(Binary, flags) == 0 && offsetof(Binary, apparent_size) == 8);
static_assert(QRTS_SUB_BITS_APPENDABLE == 3 && QRTS_SUB_BITS_VOLATILE == 2 && QRTS_BIN_APPENDING == 8);
static_assert((DRUX_SUB_BITS_HEADER & QRTS_SUB_BITS_FLAGS_MASK) == 0 && TAG_PRIMARY_BOXED > 0 && TAG_PRIMARY_BOXED < 8);
// A Binary's bytes are word-aligned, so its views start at bit 0 of them.
static_assert(offsetof(Binary, orig_bytes) % 8 == 0);
// The old heap's bounds and the off-heap words it refers to: the growth of
// a Binary counts against the heap of its BinRef.
static constexpr int PROC_OLD_TOP = offsetof(process, old_top);
static constexpr int PROC_OLD_HEAP = offsetof(process, old_heap);
static constexpr int PROC_OLD_VHEAP = offsetof(process, bin_old_vheap);
static_assert(PROC_OLD_HEAP == PROC_OLD_TOP + 8);
static_assert(sizeof(process::bin_old_vheap) == 8 && sizeof(OffHeap::overhead) == 8);
// What the reuse of an appendable view looks at (reuse_test below): the
// high-water mark, the stack's end; the live X registers and the stack words
// compared at most.
static constexpr int DRUX_PROC_HIGH_MARK = offsetof(process, high_mark);
static constexpr int DRUX_PROC_HEND = offsetof(process, hend);
static constexpr int DRUX_PROC_MSGQ_FIRST = offsetof(process, priv_queues) + offsetof(QrtsSigPrivQueues, msgq_first);
static constexpr int DRUX_PROC_MIDDLE_FIRST =
    offsetof(process, priv_queues) + offsetof(QrtsSigPrivQueues, middle_first);
static constexpr int DRUX_PROC_EXT_STATE = offsetof(process, ext_state);
// The flags share one load with the exception's value.
static_assert(DRUX_PROC_FLAGS_OFFSET == DRUX_PROC_FVALUE_OFFSET + 12 && sizeof(process::flags) == 4);
static_assert(sizeof(process::ext_state) == 4);
static constexpr int REUSE_MAX_LIVE = 8;
static constexpr int REUSE_MAX_STACK = 32;
// Where a Binary's bytes start in it: the skew of the direct address.
static constexpr Sint64 DIRECT_SKEW = offsetof(Binary, orig_bytes);

// The growth counts against the old heap's binaries when the BinRef is
// there (between old_heap and old_top; both null without an old heap), else
// against the process's overhead. The bounds are word-aligned and the
// tagged BinRef 2 past its word: old_heap <= address < old_top is old_heap
// < tagged < old_top.
void DruxModuleAssembler::count_binary_growth(const Gp& binref, const Gp& minus_words)
{
    a.ldp(CARG2, CARG1, getProcRef(PROC_OLD_TOP));
    a.cmp(binref, CARG1);
    a.ccmp(binref, CARG2, imm(2), imm((int)arm::CondCode::kHI));
    add_imm(CARG1, CUR_PROC, DRUX_PROC_OVERHEAD_OFFSET);
    add_imm(CARG2, CUR_PROC, PROC_OLD_VHEAP);
    a.csel(CARG1, CARG2, CARG1, arm::CondCode::kLO);
    a.ldr(CARG2, arm::ptr(CARG1));
    if (minus_words == ZERO)
        a.add(CARG2, CARG2, imm(1));
    else
        a.sub(CARG2, CARG2, minus_words);
    a.str(CARG2, arm::ptr(CARG1));
}

void DruxModuleAssembler::emit_i_bs_create_bin(const ArgLabel& fail, const ArgWord& alloc, const ArgWord& live,
                                               const ArgRegister& dst, std::span<const ArgVal> operands)
{
    const int nlive = (int)live.value;
    const arm::Mem state(SCHED_REGS, STATE);

    // The type of a segment's value (a string's is a position in the
    // string table).
    auto type_of = [&](const ArgVal& src) { return src.isSource() ? getTypeUnion(src) : (Uint32)DRUX_TYPE_ANY; };
    // What the type table proves of a bitstring operand: its unit divides
    // by unit (and it is a bitstring).
    auto units_compatible = [&](const ArgVal& src, UWord unit) {
        if (type_of(src) != DRUX_TYPE_BITSTRING)
            return false;
        if (unit <= 1)
            return true;
        if (src.isLiteral()) {
            Term t = druxfile_get_literal(druxFile, (Sint)src.value);
            byte* base;
            Uint offset, size;
            qrts_get_bitstring(t, &base, &offset, &size);
            return size % unit == 0;
        }
        if (!src.isRegister())
            return false;
        UWord type_unit = typeEntry(src)->unit ? typeEntry(src)->unit : 1;
        return std::gcd(unit, type_unit) == unit;
    };
    // Whether the data appended to ends on a byte boundary: by its type, or
    // by the unit the append checks (it fails when the size does not fit).
    auto aligned_after_append = [&](const ArgVal& src, UWord unit) {
        return (unit != 0 && unit % 8 == 0) || (src.isRegister() && type_of(src) == DRUX_TYPE_BITSTRING &&
                                 typeEntry(src)->unit % 8 == 0 && typeEntry(src)->unit != 0);
    };

    // Whether the appendable view (tagged in term, untagged in addr), taken
    // from X register src, is referred to by nothing but that register; to
    // fresh when it may be. Generated code builds terms only at the heap top
    // and a term refers only to older ones, so when the view is the newest
    // object of the heap (it ends at the heap top) and was made after the
    // last collection (at or above the high-water mark, below which a
    // collection leaves its copies in any order), no heap term refers to it
    // unless one was changed in place since: the instructions that store
    // into an existing tuple set F_HEAP_STORED, which a collection clears.
    // The other roots are looked at: the other live X registers, the stack
    // (at most REUSE_MAX_STACK words, else no reuse), the last exception's
    // value and stack trace, heap fragments (whose terms may refer to the
    // heap: none may exist) and messages, which a process sends itself
    // without a copy: the message queue and the middle queue must be empty
    // and no signal from the process itself in its signal queue
    // (QRTS_XSFLG_SELF_SIGNAL). The dictionary needs no look: a value put
    // there that is not an immediate goes into a new tuple.
    auto reuse_test = [&](int src, const Gp& term, const Gp& addr, Label fresh) {
        comment("is the old view referred to by the source register alone?");
        // The newest object, made since the last collection: not at the
        // heap top leaves the flags clear, which reads as lower.
        a.add(SCRATCH1, addr, imm(8 * SUB_BITS_SIZE));
        a.ldr(SCRATCH2, getProcRef(DRUX_PROC_HIGH_MARK));
        a.cmp(SCRATCH1, HTOP);
        a.ccmp(addr, SCRATCH2, imm(0), imm((int)arm::CondCode::kEQ));
        a.b_lo(fresh);
        // No heap fragment, nothing in the message or middle queue.
        a.ldr(SCRATCH1, getProcRef(DRUX_PROC_MBUF_OFFSET));
        a.ldr(SCRATCH2, getProcRef(DRUX_PROC_MSGQ_FIRST));
        a.orr(SCRATCH1, SCRATCH1, SCRATCH2);
        a.ldr(SCRATCH2, getProcRef(DRUX_PROC_MIDDLE_FIRST));
        a.orr(SCRATCH1, SCRATCH1, SCRATCH2);
        a.cbnz(SCRATCH1, fresh);
        // CARG4 = the last exception's value; the flags come in the high
        // half of the word after it.
        a.ldp(CARG4, SCRATCH1, getProcRef(DRUX_PROC_FVALUE_OFFSET));
        a.tbnz(SCRATCH1, imm(32 + Support::ctz((Uint32)F_HEAP_STORED)), fresh);
        // Only the process itself reads the flag (a plain load).
        a.ldr(SCRATCH1.w(), getProcRef(DRUX_PROC_EXT_STATE));
        a.tbnz(SCRATCH1, imm(Support::ctz((Uint32)QRTS_XSFLG_SELF_SIGNAL)), fresh);
        // CARG1 = the stack's end, CARG3 = its bytes in use.
        a.ldr(CARG1, getProcRef(DRUX_PROC_HEND));
        a.sub(CARG3, CARG1, STOP);
        cmp_imm(CARG3, 8 * REUSE_MAX_STACK);
        a.b_hi(fresh);
        // The other roots compared in one chain of conditional compares:
        // equal (EQ) once any holds the view.
        a.ldr(SCRATCH2, getProcRef(DRUX_PROC_FTRACE_OFFSET));
        a.cmp(CARG4, term);
        a.ccmp(SCRATCH2, term, imm(4), imm((int)arm::CondCode::kNE));
        for (int x = 0; x < nlive; x++) {
            if (x == src)
                continue;
            FetchedArg other = fetch_arg(ArgVal(ArgValKind::XReg, (UWord)x));
            a.ccmp(other.reg, term, imm(4), imm((int)arm::CondCode::kNE));
        }
        // The stack, two words a step down from its end, entered at the
        // step that holds its top word: an odd count also compares the
        // word below the top, a heap word that at worst denies the reuse.
        // A step is three instructions, 12 bytes: the entry is the end
        // less steps * 8 + steps * 4.
        Label scanned = a.newLabel();
        a.add(CARG3, CARG3, imm(8));
        a.lsr(CARG3, CARG3, imm(4));
        a.adr(SCRATCH1, scanned);
        a.sub(SCRATCH1, SCRATCH1, CARG3, arm::lsl(3));
        a.sub(SCRATCH1, SCRATCH1, CARG3, arm::lsl(2));
        a.br(SCRATCH1);
        const Sint64 steps_start = offset();
        for (int step = REUSE_MAX_STACK / 2; step >= 1; step--) {
            a.ldp(CARG3, SCRATCH2, arm::ptr(CARG1, -16 * step));
            a.ccmp(CARG3, term, imm(4), imm((int)arm::CondCode::kNE));
            a.ccmp(SCRATCH2, term, imm(4), imm((int)arm::CondCode::kNE));
        }
        QRTS_ASSERT_ALWAYS(offset() - steps_start == 12 * (REUSE_MAX_STACK / 2));
        a.bind(scanned);
        a.b_eq(fresh);
    };

    // Direct: after an append ending on a byte boundary only integer
    // segments of static sizes follow, which need no runtime routine, so the
    // construction state is left alone: CARG7 holds the byte address where
    // the appended bits go less DIRECT_SKEW (the Binary's data offset, which
    // the stores take in their offsets), and the positions count from
    // there.
    bool direct = false;
    // In_dst: direct, and the result overwrites the source's machine
    // register, which no later segment reads and no failure to a fail label
    // finds changed: the result goes straight there (an old view reused is
    // already there) instead of waiting in TMP_MEM1.
    bool in_dst = false;
    // In a loop clone, an append of static size over its source register
    // takes the function's own copy of it for every path but the reused
    // view (the runtime's append and the errors): the same instruction with
    // the same registers live, emitted just before, whose paths go on
    // through the function's own copy of the loop's tail, and from its self
    // tail call back into the clone. The clone's pass then has no branch
    // over those paths (set below).
    bool loop_cold = false;
    // A segment behind the first may fail, when the first has written to
    // the data and its view already.
    bool later_can_fail = false;
    const bool raises = fail.value == 0;

    // The common append, inline: src is the newest (appendable) view of a
    // writable Binary with room for bits more (-1: the count, not 0, is in
    // CARG8), and the heap has room for extra words (and the new view unless
    // the old one is reused). Then CARG1 = the view to write into, the
    // construction state (or CARG7) is set and the code goes on at done (or
    // falls through); else to slow with nothing changed.
    //
    // With a label cold_over (valid), the paths that do not reuse the old
    // view come first, in the gap that the error path's branch jumps over:
    // the fresh view, then the runtime's append (runtime_append, which
    // ends at done). The checks start at cold_over and the reused view
    // falls through to done, one branch fewer on the path a loop takes.
    // A failure that goes to a fail label leaves the source register as it
    // was, so a segment that may fail behind the append denies the reuse
    // there (a raised error leaves nothing that refers to the view).
    auto may_reuse = [&](const ArgVal& src) {
        return src.isXRegister() && dst.isXRegister() && src.regNumber() == dst.regNumber() &&
               src.regNumber() < nlive && nlive <= REUSE_MAX_LIVE && (raises || !later_can_fail);
    };
    auto append_in_place = [&](const ArgVal& src, UWord unit, Sint64 bits, UWord extra, Label slow, Label done,
                               Label cold_over, const std::function<void()>& runtime_append) {
        const bool cold_first = cold_over.isValid();
        // term = the view (in its X register or CARG2), CARG5 = its address.
        // A view that goes first stays in its machine register: no code.
        const Sint64 before_fetch = offset();
        const Gp term = fetch_arg_into(src, CARG2).reg;
        QRTS_ASSERT_ALWAYS(!cold_first || offset() == before_fetch);
        Label fresh = loop_cold ? slow : a.newLabel();
        const bool unit_mask = unit >= 2 && (unit & (unit - 1)) == 0;
        // In a loop clone (appendSourceAlone) the source is what this same
        // append left in the register on the pass before, for an append of
        // a static size above 0: the appendable view of a writable Binary
        // (every path of the append makes one), its size a multiple of the
        // unit when the size appended is. Nothing else refers to the view,
        // so only a collection can have touched it since: it moves the view
        // (the register follows), may move and shrink the Binary (both read
        // again below) and clears its appending flag (set again in the
        // commit); the flags of the view and the Binary's writable flag
        // stay. A writable Binary has no flags but writable and appending.
        const bool own_view = appendSourceAlone && bits > 0;
        const bool unit_test = unit >= 2 && !(own_view && bits % (Sint64)unit == 0);
        auto checks = [&] {
            if (own_view) {
                comment("append in place to the view this append made on the pass before");
            } else {
                comment("append in place to the latest view of a writable binary");
                if (!(src.isRegister() && getTypeUnion(src) == DRUX_TYPE_BITSTRING))
                    branch_if_not_boxed(slow, term);
            }
            a.sub(CARG5, term, imm(TAG_PRIMARY_BOXED));
            if (!own_view) {
                // The view: SubBits, appendable (its flags put in the
                // header's primary tag, 0, compare as one word).
                a.ldp(SCRATCH1, SCRATCH2, arm::ptr(CARG5));
                a.bfi(SCRATCH1, SCRATCH2, imm(0), imm(2));
                cmp_imm(SCRATCH1, DRUX_SUB_BITS_HEADER | QRTS_SUB_BITS_APPENDABLE);
                a.b_ne(slow);
            }
            // SCRATCH3 = the view's size u, SCRATCH4 = its BinRef (tagged),
            // SCRATCH5 = the Binary.
            a.ldp(SCRATCH3, SCRATCH4, arm::ptr(CARG5, offsetof(SubBits, end)));
            a.ldur(SCRATCH5, arm::ptr(SCRATCH4, offsetof(BinRef, val) - TAG_PRIMARY_BOXED));
            if (!own_view) {
                // SCRATCH6 = the Binary's flags: still writable.
                a.ldr(SCRATCH6, arm::ptr(SCRATCH5, offsetof(Binary, flags)));
                a.tbz(SCRATCH6, imm(Support::ctz(QRTS_BIN_WRITABLE)), slow);
            }
            // A misfit unit is the runtime's failure to report (a power of
            // two is tested with the room below).
            if (unit_test && !unit_mask) {
                a.mov(CARG1, imm(unit));
                a.udiv(SCRATCH1, SCRATCH3, CARG1);
                a.msub(SCRATCH1, SCRATCH1, CARG1, SCRATCH3);
                a.cbnz(SCRATCH1, slow);
            }
            // CARG6 = v = u + bits, CARG7 = n = its bytes; the Binary holds
            // them (the runtime grows it, and reports totals that do not
            // fit).
            if (bits < 0) {
                a.cbz(CARG8, slow);
                a.adds(CARG6, SCRATCH3, CARG8);
                a.b_cs(slow);
                a.adds(CARG7, CARG6, imm(7));
                a.b_cs(slow);
                a.lsr(CARG7, CARG7, imm(3));
            } else if (unit_mask && unit % 8 == 0 && bits % 8 == 0) {
                // v is whole bytes unless u misfits, which the room test
                // below sends to the runtime before n is used.
                add_imm(CARG6, SCRATCH3, bits);
                a.lsr(CARG7, CARG6, imm(3));
            } else {
                add_imm(CARG6, SCRATCH3, bits);
                a.add(CARG7, CARG6, imm(7));
                a.lsr(CARG7, CARG7, imm(3));
            }
            a.ldr(SCRATCH1, arm::ptr(SCRATCH5, offsetof(Binary, orig_size)));
            if (unit_test && unit_mask) {
                // A misfit leaves the flags clear, which reads as lower.
                a.tst(SCRATCH3, imm(unit - 1));
                a.ccmp(SCRATCH1, CARG7, imm(0), imm((int)arm::CondCode::kEQ));
            } else {
                a.cmp(SCRATCH1, CARG7);
            }
            a.b_lo(slow);
        };

        // Committed: the Binary's accounting and flags, and the state.
        auto commit = [&](bool reused) {
            // The words the Binary grew by, ((v + 7) >> 6) - ((u + 7) >> 6),
            // mostly 0.
            Label counted = a.newLabel();
            // u whole bytes: (u + 7) >> 6 is u >> 6, and (v + 7) >> 6 is
            // (8 * n) >> 6. When 8 * n - u is below 64 as well, the words
            // grow by one exactly when bit 6 of u and 8 * n differ.
            const bool whole_u = unit_mask && unit % 8 == 0;
            const bool one_word = whole_u && bits > 0 && bits <= 56;
            if (one_word) {
                a.eor(SCRATCH1, SCRATCH3, CARG7, arm::lsl(3));
                a.tbz(SCRATCH1, imm(6), counted);
            } else {
                if (whole_u) {
                    a.lsr(SCRATCH1, SCRATCH3, imm(6));
                } else {
                    a.add(SCRATCH1, SCRATCH3, imm(7));
                    a.lsr(SCRATCH1, SCRATCH1, imm(6));
                }
                // SCRATCH1 = minus the words grown.
                a.subs(SCRATCH1, SCRATCH1, CARG7, arm::lsr(3));
                a.b_eq(counted);
            }
            count_binary_growth(SCRATCH4, one_word ? Gp(ZERO) : Gp(SCRATCH1));
            a.bind(counted);
            // The Binary: appended to, its first n bytes in use.
            if (own_view)
                a.mov(SCRATCH6, imm(QRTS_BIN_WRITABLE | QRTS_BIN_APPENDING));
            else
                a.orr(SCRATCH6, SCRATCH6, imm(QRTS_BIN_APPENDING));
            a.stp(SCRATCH6, CARG7, arm::ptr(SCRATCH5, offsetof(Binary, flags)));
            // The construction goes on at bit u of the data (SCRATCH2, which
            // a new view needs): in the state, or at the byte address in
            // CARG7 (direct).
            if (!direct || !reused)
                add_imm(SCRATCH2, SCRATCH5, offsetof(Binary, orig_bytes));
            if (direct)
                a.add(CARG7, SCRATCH5, SCRATCH3, arm::lsr(3));
            else
                a.stp(SCRATCH2, SCRATCH3, state);
        };

        // The heap: the new view and the words the instruction promises (the
        // test changes CARG3).
        auto fresh_view = [&] {
            Label room = a.newLabel();
            a.bind(fresh);
            emit_heap_room_test(SUB_BITS_SIZE + extra, room);
            a.b(slow);
            a.bind(room);
            commit(false);
            // The old view stays a view of the writable data (its base is the
            // data address); only the new one may be appended to in place.
            a.orr(SCRATCH1, SCRATCH2, imm(QRTS_SUB_BITS_VOLATILE));
            a.str(SCRATCH1, arm::ptr(CARG5, offsetof(SubBits, base_flags)));
            // The new view, appendable, of bits 0 .. v.
            a.mov(SCRATCH1, imm(DRUX_SUB_BITS_HEADER));
            a.orr(SCRATCH2, SCRATCH2, imm(QRTS_SUB_BITS_APPENDABLE));
            a.stp(SCRATCH1, SCRATCH2, arm::ptr(HTOP));
            a.stp(ZERO, CARG6, arm::ptr(HTOP, offsetof(SubBits, end) - 8));
            a.str(SCRATCH4, arm::ptr(HTOP, offsetof(SubBits, orig)));
            a.add(in_dst ? term : CARG1, HTOP, imm(TAG_PRIMARY_BOXED));
            add_imm(HTOP, HTOP, 8 * (Sint64)SUB_BITS_SIZE);
        };

        // The old view itself becomes the new one when the result
        // overwrites the source register and nothing else refers to the
        // view: reuse_test, or the loader's proof in a loop clone
        // (own_view), which holds for an append of a static size above 0
        // alone: one that may append nothing answers its source.
        auto reused_view = [&] {
            if (own_view)
                comment("the old view is referred to by the source register alone (loop clone)");
            else
                reuse_test(src.regNumber(), term, CARG5, fresh);
            if (extra > 0) {
                Label room = a.newLabel();
                emit_heap_room_test(extra, room);
                a.b(fresh);
                a.bind(room);
            }
            commit(true);
            comment("the old view, referred to by nothing else, now covers bits 0 .. v");
            a.str(CARG6, arm::ptr(CARG5, offsetof(SubBits, end)));
            if (!in_dst)
                a.add(CARG1, CARG5, imm(TAG_PRIMARY_BOXED));
        };

        if (loop_cold) {
            checks();
            reused_view();
            return;
        }
        if (cold_first) {
            comment("append in place: a fresh view");
            fresh_view();
            a.b(done);
            a.bind(slow);
            runtime_append();
            a.b(done);
            a.bind(cold_over);
            checks();
            reused_view();
            return;
        }
        checks();
        if (may_reuse(src)) {
            reused_view();
            a.b(done);
        }
        fresh_view();
    };

    // 1. The segments: what can fail, the static sizes and the estimate.
    std::vector<Segment> segs;
    bool can_fail = false, dynamic = false;
    Uint64 static_total = 0, estimate = 0;
    for (size_t i = 0; i + 6 <= operands.size(); i += 6) {
        Segment s{operands[i].value, 0, operands[i + 2].value, operands[i + 3].value, operands[i + 4],
                  operands[i + 5], -1, Role::None, 0};
        s.error_base = operands[i + 1].value << DRUX_BS_ERR_SEG_SHIFT | error_type(s.type) << DRUX_BS_ERR_TYPE_SHIFT;
        const bool all = s.size.isAtom() && s.size.value == am_all;
        bool fails = false;
        if (s.type == am_integer)
            fails = type_of(s.src) != DRUX_TYPE_INTEGER;
        else if ((s.type == am_binary && all) || s.type == am_append)
            fails = !units_compatible(s.src, s.unit);
        else if (s.type != am_string && s.type != am_private_append)
            fails = true;

        Sint64 v;
        if (is_append(s.type)) {
            s.bits = 0;
        } else if (s.unit != 0 && literal_size(s.size, &v) && v >= 0 && v < ((Sint64)1 << 56) &&
                   (Uint64)v <= (Uint64)INT64_MAX / s.unit) {
            s.bits = v * (Sint64)s.unit;
            static_total += (Uint64)s.bits;
            estimate += (Uint64)s.bits;
        } else {
            dynamic = fails = true;
            if (s.unit != 0 && s.unit % 8 != 0) {
                estimate += UNBOUNDED_BITS;
            } else if (s.unit != 0) {
                Sint64 max = has_upper_bound(s.size) ? getIntRange(s.size).second : -1;
                estimate += s.unit * (max >= 0 && max < 521 ? (Uint64)max : UNBOUNDED_BITS);
            } else {
                estimate += is_utf(s.type) ? 32 : UNBOUNDED_BITS;
            }
        }
        can_fail |= fails;
        later_can_fail |= fails && !segs.empty();
        segs.push_back(s);
    }
    QRTS_ASSERT_ALWAYS(!segs.empty());
    // A pass of an append run (emit_append_run): the run has checked the
    // room and set the view and the Binary; the unit divides the bits the
    // view had and the fields are smalls, so nothing fails.
    if (appendRun) {
        QRTS_ASSERT_ALWAYS(segs[0].type == am_append && segs[0].src.isXRegister() && dst.isXRegister() &&
                           segs[0].src.regNumber() == dst.regNumber() && !dynamic && !later_can_fail &&
                           alloc.value == 0 && static_total > 0 && static_total % 8 == 0);
        can_fail = false;
    }

    loop_cold = appendSourceAlone && segs[0].type == am_append && !dynamic && static_total > 0 &&
                may_reuse(segs[0].src) && loopAppendSlow.isValid();
    const bool records_cold = !appendSourceAlone && !appendRun && segs[0].type == am_append && !dynamic && static_total > 0 &&
                              may_reuse(segs[0].src);

    // 2. The error path: inline, ahead of the code, without a fail label.
    Label error, cold_over;
    if (!can_fail) {
        comment("(cannot fail)");
    } else if (raises && loop_cold) {
        comment("errors raised by the function's own copy of this append");
        error = loopAppendError;
    } else if (raises) {
        Label over = a.newLabel();
        error = a.newLabel();
        a.b(over);
        a.bind(error);
        comment("handle error");
        emit_fragment_call(fragment(DruxGlobalLabel::bs_create_bin_error_shared));
        lastErrorOffset = offset();
        // An append of static size that may reuse its view in a machine
        // register puts its other paths behind the error path
        // (append_in_place); the sizes known only at run time would be
        // computed in between.
        const Segment& first = segs[0];
        if (first.type == am_append && !dynamic && static_total > 0 && may_reuse(first.src) &&
            first.src.isRegisterBacked())
            cold_over = over;
        else
            a.bind(over);
    }
    auto fail_to = [&](Displacement disp) {
        return raises ? resolve_label(error, disp, nullptr) : resolve_drux_label(fail, disp);
    };
    auto report = [&](const Segment& s, UWord low_part) {
        if (raises)
            a.mov(CARG4, imm(s.error_base | low_part));
    };
    auto call = [&](const void* routine) { emit_fragment_call(routine); };

    // 3. The total size in CARG8 when some size is known only at run time.
    if (dynamic) {
        comment("calculate sizes");
        mov_small_imm(CARG8, static_total);
        for (const Segment& s : segs) {
            if (s.bits >= 0)
                continue;
            const Uint32 src_type = type_of(s.src);
            if (s.size.isAtom() && s.size.value == am_all) {
                comment("size of an entire bitstring");
                load_into(CARG1, s.src);
                if (src_type != DRUX_TYPE_BITSTRING) {
                    report(s, ERR_NOT_BITSTRING);
                    if (union_inside(src_type, DRUX_ALWAYS_BOXED))
                        comment("skipped box test since argument is always boxed");
                    else
                        a.tbnz(CARG1, imm(0), fail_to(disp32K));
                }
                a.and_(SCRATCH4, CARG1, imm(~(Uint64)7));
                a.ldp(SCRATCH1, SCRATCH2, arm::ptr(SCRATCH4));
                if (boxed_part(src_type) == DRUX_TYPE_BITSTRING) {
                    comment("optimized size code because the value is always a bitstring when boxed");
                } else {
                    a.and_(SCRATCH3, SCRATCH1, imm(DRUX_HEADER_KIND_BITS));
                    a.cmp(SCRATCH3, imm(HEAP_BITS_SUBTAG));
                    a.b_ne(fail_to(disp1MB));
                }
                Label sized = a.newLabel();
                a.cmp(SCRATCH1, imm(DRUX_SUB_BITS_HEADER));
                a.b_ne(sized);
                a.ldp(SCRATCH2, SCRATCH3, arm::ptr(SCRATCH4, offsetof(SubBits, start)));
                a.sub(SCRATCH2, SCRATCH3, SCRATCH2);
                a.bind(sized);
                a.add(CARG8, CARG8, SCRATCH2);
            } else if (s.unit != 0) {
                comment("size binary/integer/float/string");
                const ArgVal size = size_term(s.size);
                load_into(CARG3, size);
                const bool non_negative = size.isSmall() ? signed_val(size.value) >= 0
                                                         : always_small(size) && getIntRange(size).first >= 0;
                if (!non_negative)
                    report(s, ERR_BAD_SIZE);
                if (size.isSmall() || always_small(size)) {
                    comment("skipped test for small size since it is always small");
                } else if (union_inside(getTypeUnion(size), DRUX_TYPE_INTEGER | DRUX_TYPE_FLOAT)) {
                    comment("simplified test for small size since it is a number");
                    a.tbz(CARG3, imm(0), fail_to(disp32K));
                } else {
                    a.and_(SCRATCH1, CARG3, imm(0xF));
                    a.cmp(SCRATCH1, imm(make_small(0)));
                    a.b_ne(fail_to(disp1MB));
                }
                if (!non_negative)
                    a.tbnz(CARG3, imm(63), fail_to(disp32K));
                if (s.unit == 1) {
                    a.add(CARG8, CARG8, CARG3, arm::asr(4));
                } else {
                    a.asr(SCRATCH1, CARG3, imm(4));
                    report(s, ERR_SIZE_LIMIT);
                    a.tst(SCRATCH1, imm(0xfff0000000000000ULL));
                    a.b_ne(fail_to(disp1MB));
                    a.mov(SCRATCH2, imm(s.unit));
                    a.madd(CARG8, SCRATCH1, SCRATCH2, CARG8);
                }
            } else if (s.type == am_utf32) {
                comment("size utf32");
                Label ok = a.newLabel();
                load_into(CARG3, s.src);
                report(s, ERR_BAD_VALUE);
                a.add(CARG8, CARG8, imm(32));
                a.and_(SCRATCH1, CARG3, imm(0xF));
                a.cmp(SCRATCH1, imm(make_small(0)));
                a.b_ne(fail_to(disp1MB));
                a.mov(SCRATCH1, imm(make_small(0xD800)));
                a.cmp(CARG3, SCRATCH1);
                a.b_lo(ok);
                a.mov(SCRATCH1, imm(make_small(0xDFFF)));
                a.cmp(CARG3, SCRATCH1);
                a.b_ls(fail_to(disp1MB));
                a.mov(SCRATCH1, imm(make_small(0x10FFFF)));
                a.cmp(CARG3, SCRATCH1);
                a.b_hi(fail_to(disp1MB));
                a.bind(ok);
            } else if (s.type == am_utf16) {
                comment("size utf16");
                FetchedArg v = fetch_arg(s.src);
                a.asr(SCRATCH1, v.reg, imm(4));
                a.mov(SCRATCH2, imm(16));
                a.mov(SCRATCH3, imm(32));
                a.cmp(SCRATCH1, imm(0x10000));
                a.csel(SCRATCH2, SCRATCH2, SCRATCH3, arm::CondCode::kLO);
                a.add(CARG8, CARG8, SCRATCH2);
            } else if (s.type == am_utf8) {
                comment("size utf8");
                Label sized = a.newLabel();
                load_into(CARG3, s.src);
                report(s, ERR_BAD_VALUE);
                if (s.src.isSmall() || always_small(s.src)) {
                    comment("skipped test for small value since it is always small");
                } else if (is_integer_or_boxed(s.src)) {
                    comment("simplified test for small operand since other types are boxed");
                    a.tbz(CARG3, imm(0), fail_to(disp32K));
                } else {
                    a.and_(SCRATCH1, CARG3, imm(0xF));
                    a.cmp(SCRATCH1, imm(make_small(0)));
                    a.b_ne(fail_to(disp1MB));
                }
                a.asr(SCRATCH1, CARG3, imm(4));
                a.mov(SCRATCH2, imm(1));
                a.cmp(SCRATCH1, imm(127));
                a.b_ls(sized);
                a.mov(SCRATCH2, imm(2));
                a.cmp(SCRATCH1, imm(2047));
                a.b_ls(sized);
                a.lsr(SCRATCH3, SCRATCH1, imm(11));
                a.cmp(SCRATCH3, imm(0x1B));
                a.b_eq(fail_to(disp1MB));
                a.mov(SCRATCH2, imm(3));
                a.cmp(SCRATCH1, imm(0x10000));
                a.cinc(SCRATCH2, SCRATCH2, arm::CondCode::kHS);
                auto [min, max] = getIntRange(s.src);
                if ((s.src.isSmall() || always_small(s.src)) && min >= 0 && max <= 0x10FFFF) {
                    comment("skipped range check for unicode code point");
                } else {
                    a.mov(SCRATCH3, imm(0x110000));
                    a.cmp(SCRATCH1, SCRATCH3);
                    a.b_hs(fail_to(disp1MB));
                }
                a.bind(sized);
                a.add(CARG8, CARG8, SCRATCH2, arm::lsl(3));
            }
            check_pending_stubs();
        }
    }
    auto total_to = [&](const Gp& reg) {
        if (dynamic)
            a.mov(reg, CARG8);
        else
            a.mov(reg, imm(static_total));
    };

    // 4. The target, by the first segment; the term goes to TMP_MEM1.
    const Segment& first = segs[0];
    Sint64 position = 0, allocated = -1;  // bits from the start known to be allocated
    bool aligned = true;
    if (appendRun) {
        comment("append run: the fields at the data address in CARG7");
        direct = in_dst = true;
    } else if (first.type == am_private_append) {
        comment("private append to binary");
        add_imm(CARG1, SCHED_REGS, STATE);
        a.mov(CARG2, CUR_PROC);
        load_into(CARG3, first.src);
        total_to(CARG4);
        save_x45(live);
        call((const void*)qrts_bs_private_append_checked);
        reload_x45(live);
        position = -1;
        aligned = aligned_after_append(first.src, 1);
    } else if (first.type == am_append) {
        Label slow = loop_cold ? loopAppendSlow : a.newLabel(), appended_in_place = a.newLabel();
        const bool in_place = dynamic || static_total > 0;
        direct = in_place && !dynamic && aligned_after_append(first.src, first.unit) &&
                 std::all_of(segs.begin() + 1, segs.end(),
                             [](const Segment& s) { return s.type == am_integer && s.bits >= 1 && s.bits <= 64; });
        in_dst = direct && (raises || !later_can_fail) && dst.isRegisterBacked() && first.src.isXRegister() &&
                 first.src.regNumber() == dst.regNumber() &&
                 std::none_of(segs.begin() + 1, segs.end(), [&](const Segment& s) {
                     return s.src.isXRegister() && s.src.regNumber() == dst.regNumber();
                 });
        // The runtime's append, which ends at appended_in_place. Branches
        // alone lead here, from a loop clone's copy of the append as well
        // (loop_cold): the register cache holds nothing.
        auto runtime_append = [&] {
            cache.reset(-1);
            comment("append to binary");
            const ArgXRegister appended(ArgVal(ArgValKind::XReg, live.value));
            copy_to_register(appended, first.src);
            mov_small_imm(CARG3, live.value);
            total_to(CARG4);
            mov_small_imm(CARG5, alloc.value);
            mov_small_imm(CARG6, first.unit);
            a.mov(CARG1, CUR_PROC);
            add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
            spill_for_runtime_call_with_reductions(nlive + 1);
            call((const void*)qrts_bs_append_checked);
            reload_after_runtime_call_with_reductions(nlive + 1);
            cache.reset(-1);
            if (units_compatible(first.src, first.unit)) {
                comment("skipped test for success because units are compatible");
                a.cbz(CARG1, resolve_fragment(fragment(DruxGlobalLabel::do_schedule), disp1MB));
            } else {
                Label ok = a.newLabel();
                a.cbnz(CARG1, ok);
                if (raises) {
                    load_into(CARG3, appended);
                    report(first, ERR_APPEND);
                }
                a.ldr(SCRATCH1.w(), getProcRef(DRUX_PROC_STATE_OFFSET));
                a.tst(SCRATCH1, imm(QRTS_PSFLG_EXITING));
                a.b_eq(fail_to(disp1MB));
                emit_fragment_jump(fragment(DruxGlobalLabel::do_schedule));
                a.bind(ok);
            }
            if (direct) {
                a.ldp(SCRATCH1, SCRATCH2, state);
                a.add(CARG7, SCRATCH1, SCRATCH2, arm::lsr(3));
                sub_imm(CARG7, CARG7, DIRECT_SKEW);
            }
            if (in_dst)
                store_to_register(dst, CARG1);
        };
        if (in_place) {
            append_in_place(first.src, first.unit, dynamic ? -1 : (Sint64)static_total, alloc.value, slow,
                            appended_in_place, cold_over, runtime_append);
            if (!cold_over.isValid() && !loop_cold) {
                a.b(appended_in_place);
                a.bind(slow);
                runtime_append();
            }
            a.bind(appended_in_place);
            // The paths meet here with their own register contents.
            cache.reset(-1);
            if (records_cold) {
                loopAppendSlow = slow;
                loopAppendError = error;
            }
        } else {
            runtime_append();
        }
        if (in_dst)
            cache.forget(XREG[dst.regNumber()]);
        position = direct ? 0 : -1;
        aligned = aligned_after_append(first.src, first.unit);
    } else if (estimate > QRTS_HEAP_BITS_LIMIT) {
        comment("allocate binary");
        if (dynamic)
            comment("(size in bits)");
        total_to(CARG4);
        mov_small_imm(CARG5, alloc.value);
        mov_small_imm(CARG6, live.value);
        emit_fragment_call(fragment(DruxGlobalLabel::bs_init_bits_shared));
        if (!dynamic)
            allocated = (Sint64)((static_total + 7) & ~(Uint64)7);
    } else if (dynamic) {
        comment("allocate heap bitstring of dynamic size (=< %ld bits)", (long)estimate);
        Label room = a.newLabel();
        a.add(SCRATCH3, CARG8, imm(63));
        a.and_(SCRATCH3, SCRATCH3, imm(~(Uint64)63));
        add_imm(SCRATCH1, SCRATCH3, 64 * (Sint64)(alloc.value + 6));
        a.add(CARG3, HTOP, SCRATCH1, arm::lsr(3));
        if (!qrts_test_gc_torture) {
            a.cmp(CARG3, STOP);
            a.b_ls(room);
        }
        a.str(CARG8, TMP_MEM1);
        a.str(SCRATCH3, TMP_MEM2);
        mov_small_imm(CARG4, live.value);
        emit_fragment_call(fragment(DruxGlobalLabel::garbage_collect));
        a.ldr(CARG8, TMP_MEM1);
        a.ldr(SCRATCH3, TMP_MEM2);
        a.bind(room);
        a.add(SCRATCH1, SCRATCH3, imm(header_heap_bits(0)));
        a.add(CARG1, HTOP, imm(TAG_PRIMARY_BOXED));
        a.stp(SCRATCH1, CARG8, arm::ptr_post(HTOP, 16));
        a.stp(HTOP, ZERO, state);
        a.add(HTOP, HTOP, SCRATCH3, arm::lsr(3));
    } else {
        comment("allocate heap bitstring of static size");
        const Uint words = heap_bits_data_words(static_total);
        emit_gc_test(ArgWord(ArgVal(ArgValKind::Word, 0)), ArgWord(ArgVal(ArgValKind::Word, words + alloc.value + 2)),
                     live);
        a.mov(SCRATCH1, imm(header_heap_bits(static_total)));
        a.mov(SCRATCH2, imm(static_total));
        a.add(CARG1, HTOP, imm(TAG_PRIMARY_BOXED));
        a.stp(SCRATCH1, SCRATCH2, arm::ptr_post(HTOP, 16));
        a.stp(HTOP, ZERO, state);
        add_imm(HTOP, HTOP, 8 * (Sint64)words);
        allocated = 64 * (Sint64)words;
    }
    if (!in_dst)
        a.str(CARG1, TMP_MEM1);

    // 5. Integer segments of static sizes of 1 .. 64 bits gathered in the
    // accumulator: a group of big-endian ones fills its top bits, the first
    // segment highest.
    std::vector<Segment> recs;
    for (const Segment& s : segs) {
        if (s.type != am_integer || s.bits < 1 || s.bits > 64) {
            recs.push_back(s);
            continue;
        }
        Segment acc = s, group = s;
        acc.role = Role::Accumulate;
        group.role = Role::Construct;
        if (!(s.flags & QRTS_BSF_LITTLE) && !recs.empty() && recs.back().role == Role::Construct &&
            !(recs.back().flags & QRTS_BSF_LITTLE) && recs.back().bits + s.bits <= 64) {
            group = recs.back();
            group.bits += s.bits;
            recs.pop_back();
        }
        recs.push_back(acc);
        recs.push_back(group);
    }
    int running = 0;
    for (size_t k = recs.size(); k-- > 0;) {
        if (recs[k].role == Role::Construct) {
            running = 64 - (int)recs[k].bits;
        } else if (recs[k].role == Role::Accumulate) {
            recs[k].offset = running;
            running += (int)recs[k].bits;
        }
    }

    // 6. The segments.
    auto state_to = [&](const Gp& reg) { add_imm(reg, SCHED_REGS, STATE); };
    for (size_t k = 0; k < recs.size(); k++) {
        const Segment& s = recs[k];
        const Uint32 src_type = type_of(s.src);
        const bool all = s.size.isAtom() && s.size.value == am_all;
        auto runtime_size_to = [&](const Gp& reg, bool arithmetic) {
            load_into(reg, size_term(s.size));
            if (arithmetic)
                a.asr(reg, reg, imm(4));
            else
                a.lsr(reg, reg, imm(4));
            if (s.unit != 1) {
                if (!arithmetic && (s.unit & (s.unit - 1)) == 0) {
                    a.lsl(reg, reg, imm(__builtin_ctzll(s.unit)));
                } else {
                    a.mov(SCRATCH1, imm(s.unit));
                    a.mul(reg, reg, SCRATCH1);
                }
            }
        };
        if (s.role == Role::Accumulate) {
            comment("accumulate value for integer segment at offset %ld", (long)s.offset);
            const int o = s.offset, n = (int)s.bits;
            // The value in its X register or CARG2, which the fragment
            // leaves alone.
            const Gp value = fetch_arg_into(s.src, CARG2).reg;
            Label small = a.newLabel(), done = a.newLabel();
            if (!(s.src.isSmall() || always_small(s.src))) {
                if (!is_integer_or_boxed(s.src)) {
                    a.and_(SCRATCH1, value, imm(0xF));
                    a.cmp(SCRATCH1, imm(make_small(0)));
                    a.b_eq(small);
                } else if (union_inside(src_type, DRUX_ALWAYS_BOXED)) {
                    comment("skipped box test since argument is always boxed");
                } else {
                    comment("simplified small test since all other types are boxed");
                    a.tbnz(value, imm(0), small);
                }
                a.mov(CARG1, value);
                emit_fragment_call(fragment(DruxGlobalLabel::get_sint64_shared));
                if (n == 64)
                    a.mov(CARG8, CARG1);
                else
                    a.bfi(CARG8, CARG1, imm(o), imm(n));
                if (src_type != DRUX_TYPE_INTEGER) {
                    a.b_ne(done);
                    report(s, ERR_NOT_BITSTRING);
                    a.b(fail_to(disp128MB));
                } else {
                    a.b(done);
                }
            }
            a.bind(small);
            if (n == 64) {
                a.asr(CARG8, value, imm(4));
            } else if (o < 4) {
                if (o > 0 || n > 60) {
                    a.asr(SCRATCH1, value, imm(4));
                    a.bfi(CARG8, SCRATCH1, imm(o), imm(n));
                } else {
                    a.bfxil(CARG8, value, imm(4), imm(n));
                }
            } else {
                // The tag lands in bits that later segments of the group
                // write or that are not stored.
                a.bfi(CARG8, value, imm(o - 4), imm(n + 4));
            }
            a.bind(done);
            check_pending_stubs();
            continue;
        }

        if (s.role == Role::Construct) {
            comment("construct integer segment from accumulator");
            const Sint64 n = s.bits;
            if (s.flags & QRTS_BSF_LITTLE) {
                if (n < 64)
                    a.lsr(CARG8, CARG8, imm(64 - n));
                if (n % 8) {
                    const Sint64 whole = n - n % 8, r = n % 8;
                    a.ubfx(SCRATCH1, CARG8, imm(whole), imm(r));
                    a.bfi(CARG8, SCRATCH1, imm(whole + 8 - r), imm(r));
                }
            } else {
                a.rev(CARG8, CARG8);
            }
            // base + disp = the address of the segment's first byte.
            Gp base = SCRATCH1;
            Sint64 disp = 0;
            if (!direct) {
                update_bin_state(CARG3, position, n, ZERO);
            } else if (position % 8 == 0 && position / 8 + DIRECT_SKEW + 8 <= 255) {
                base = CARG7;
                disp = position / 8 + DIRECT_SKEW;
            } else {
                add_imm(SCRATCH1, CARG7, position / 8 + DIRECT_SKEW);
            }
            // A store of size bytes at base + disp + at, unscaled unless the
            // offset is a multiple of the size.
            auto store = [&](const Gp& reg, Sint64 size, Sint64 at) {
                const arm::Mem m = arm::ptr(base, disp + at);
                const bool scaled = (disp + at) % size == 0;
                if (size == 1)
                    a.strb(reg.w(), m);
                else if (size == 2)
                    scaled ? a.strh(reg.w(), m) : a.sturh(reg.w(), m);
                else if (size == 4)
                    scaled ? a.str(reg.w(), m) : a.stur(reg.w(), m);
                else
                    scaled ? a.str(reg, m) : a.stur(reg, m);
            };
            // The bytes of the accumulator at base + disp, lowest first.
            auto byte_stores = [&] {
                Sint64 count = (n + 7) / 8;
                Sint64 room = position >= 0 && allocated >= 0 ? allocated - position : 0;
                if (count == 3 && room >= 32) {
                    comment("simplified complicated store");
                    count = 4;
                } else if (count >= 5 && count <= 7 && room >= 64) {
                    comment("simplified complicated store");
                    count = 8;
                }
                auto small_store = [&](Sint64 c, Sint64 at) {
                    if (c == 1) {
                        store(CARG8, 1, at);
                    } else if (c == 2) {
                        store(CARG8, 2, at);
                    } else if (c == 3) {
                        store(CARG8, 2, at);
                        a.lsr(CARG8, CARG8, imm(16));
                        store(CARG8, 1, at + 2);
                    } else {
                        store(CARG8, 4, at);
                    }
                };
                if (count == 8) {
                    store(CARG8, 8, 0);
                } else if (count <= 4) {
                    small_store(count, 0);
                } else {
                    store(CARG8, 4, 0);
                    a.lsr(CARG8, CARG8, imm(32));
                    small_store(count - 4, 4);
                }
            };
            if (position >= 0 && position % 8 == 0) {
                byte_stores();
            } else if (position >= 0) {
                mov_small_imm(CARG3, (UWord)(position % 8));
                mov_small_imm(CARG4, (UWord)n);
                emit_fragment_call(fragment(DruxGlobalLabel::store_unaligned));
            } else if (aligned) {
                byte_stores();
            } else {
                Label bytes = a.newLabel(), stored = a.newLabel();
                a.ands(CARG3, CARG3, imm(7));
                a.b_eq(bytes);
                a.mov(CARG4, imm(n));
                emit_fragment_call(fragment(DruxGlobalLabel::store_unaligned));
                a.b(stored);
                a.bind(bytes);
                byte_stores();
                a.bind(stored);
            }
        } else if (s.type == am_binary) {
            comment("construct a binary segment");
            state_to(CARG1);
            a.mov(CARG2, CUR_PROC);
            load_into(CARG3, s.src);
            if (all) {
                spill_for_segment_copy(live);
                if (units_compatible(s.src, s.unit)) {
                    call((const void*)drux_jit_bs_put_binary_all);
                    reload_after_segment_copy(live);
                    comment("skipped test for success because units are compatible");
                } else {
                    mov_small_imm(CARG4, s.unit);
                    call((const void*)qrts_bs_put_binary_all);
                    reload_after_segment_copy(live);
                    report(s, ERR_UNIT);
                    a.cbz(CARG1, fail_to(disp1MB));
                }
            } else {
                if (s.bits < 0)
                    runtime_size_to(CARG4, true);
                else
                    a.mov(CARG4, imm(s.bits));
                spill_for_segment_copy(live);
                call((const void*)qrts_bs_put_binary);
                reload_after_segment_copy(live);
                report(s, ERR_COPY);
                a.cbz(CARG1, fail_to(disp1MB));
            }
        } else if (s.type == am_integer) {
            comment("construct integer segment");
            if (s.bits < 0)
                runtime_size_to(CARG3, false);
            else
                a.mov(CARG3, imm(s.bits));
            if (aligned && s.src.isSmall() && signed_val(s.src.value) == 0) {
                comment("optimized setting segment to 0");
                set_zero(s.bits);
            } else {
                state_to(CARG1);
                load_into(CARG2, s.src);
                save_x45(live);
                call(s.flags & QRTS_BSF_LITTLE ? (const void*)qrts_bs_put_integer_le
                                               : (const void*)qrts_bs_put_integer_be);
                reload_x45(live);
                if (src_type == DRUX_TYPE_INTEGER) {
                    comment("skipped test for success because construction can't fail");
                } else {
                    load_into(CARG3, s.src);
                    report(s, ERR_BAD_VALUE);
                    a.cbz(CARG1, fail_to(disp1MB));
                }
            }
        } else if (s.type == am_float) {
            comment("construct float segment");
            if (s.bits < 0)
                runtime_size_to(CARG4, true);
            else
                a.mov(CARG4, imm(s.bits));
            state_to(CARG1);
            a.mov(CARG2, CUR_PROC);
            load_into(CARG3, s.src);
            mov_small_imm(CARG5, s.flags);
            save_x45(live);
            call((const void*)qrts_bs_put_float);
            reload_x45(live);
            report(s, ERR_FLOAT);
            a.cbnz(CARG1, fail_to(disp1MB));
        } else if (s.type == am_utf8) {
            emit_construct_utf8(s.src, position, aligned);
        } else if (s.type == am_utf16) {
            comment("construct utf16 segment");
            load_into(CARG2, s.src);
            mov_small_imm(CARG3, s.flags);
            state_to(CARG1);
            save_x45(live);
            call((const void*)qrts_bs_put_utf16);
            reload_x45(live);
            load_into(CARG3, s.src);
            report(s, ERR_BAD_VALUE);
            a.cbz(CARG1, fail_to(disp1MB));
        } else if (s.type == am_utf32) {
            state_to(CARG1);
            load_into(CARG2, s.src);
            a.mov(CARG3, imm(32));
            save_x45(live);
            call(s.flags & QRTS_BSF_LITTLE ? (const void*)qrts_bs_put_integer_le
                                           : (const void*)qrts_bs_put_integer_be);
            reload_x45(live);
            load_into(CARG3, s.src);
            report(s, ERR_BAD_VALUE);
            a.cbz(CARG1, fail_to(disp1MB));
        } else if (s.type == am_string) {
            comment("insert string");
            state_to(CARG1);
            load_into(CARG2, ArgVal(ArgValKind::BytePtr, s.src.value));
            a.mov(CARG3, imm(s.bits / 8));
            save_x45(live);
            call((const void*)qrts_bs_put_string);
            reload_x45(live);
        }

        // Where the next segment starts, and whether on a byte boundary.
        if (is_append(s.type)) {
            if (k > 0) {
                position = -1;
                aligned = aligned_after_append(s.src, 1);
            }
        } else {
            const UWord unit = s.unit == 0 ? 1 : s.unit;
            const bool keeps = s.bits >= 0 ? s.bits % 8 == 0 : unit % 8 == 0;
            position = position >= 0 && s.bits >= 0 ? position + s.bits : -1;
            aligned = position >= 0 ? position % 8 == 0 : aligned && keeps;
        }
        check_pending_stubs();
    }

    // 8. The result.
    if (appendRun) {
        add_imm(CARG7, CARG7, static_total / 8);
        return;
    }
    comment("done");
    if (!in_dst)
        load_memory_to_register(dst, TMP_MEM1);
}
