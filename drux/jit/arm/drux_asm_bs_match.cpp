// Binary matching: a bs_match command list becomes one straight sequence of
// a single heap test, bit-count checks and loads of up to 64 bits from which
// the segments are extracted in registers; the instructions that are
// command lists (tail tests, all-remaining-bits segments); and the fragment
// that takes the tail of a match context.
//
// A match context is a SubBits whose base word has bit 0 set; its start
// word is the current bit position. Generated code addresses it through its
// untagged address, kept in SCRATCH6 while a sequence runs.
#include <vector>

#include "drux/bits/qrts_bits.h"
#include "drux/bits/qrts_bs_construct.h"
#include "drux/bits/qrts_bs_match.h"
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/term/qrts_atom_list.h"

using namespace asmjit;

// Match context fields, from its untagged address.
static constexpr int CTX_BASE = offsetof(SubBits, base_flags);
static constexpr int CTX_START = offsetof(SubBits, start);
static constexpr int CTX_END = offsetof(SubBits, end);
static constexpr int CTX_ORIG = offsetof(SubBits, orig);
static_assert(CTX_END == CTX_START + 8, "start and end load as one pair");

// Heap words a segment builds: a tail or a sub-bitstring (a HeapBits copy of
// at most 512 bits, else a SubBits), an integer of more than 59 bits.
static constexpr Uint TAIL_WORDS = 10;
static Uint binary_words(Uint bits) { return bits <= QRTS_HEAP_BITS_LIMIT ? heap_bits_size(bits) : SUB_BITS_SIZE; }
static Uint integer_words(Uint bits) { return bits > 59 ? (bits - 1) / 64 + 2 : 0; }

// A plain-word operand of a command: a word, or a small.
static UWord command_word(const ArgVal& arg) { return arg.isImmed() ? (UWord)signed_val(arg.value) : arg.value; }

UWord DruxModuleAssembler::bs_get_flags(const ArgVal& flags) const
{
    if (flags.isWord())
        return flags.value;
    if (!flags.isLiteral())
        return 0;
    UWord word = 0;
    for (Term list = druxfile_get_literal(druxFile, (Sint)flags.value); is_list(list);
         list = CDR(list_val(list))) {
        Term atom = CAR(list_val(list));
        if (atom == am_little || atom == am_native)
            word |= QRTS_BSF_LITTLE;
        else if (atom == am_signed)
            word |= QRTS_BSF_SIGNED;
    }
    return word;
}

// ---------------------------------------------------------------------------
// Reading and extracting bits

// out = count bytes (1 .. 8) at SCRATCH2 + skew as a little-endian number,
// then byte-reversed: the first byte in bits 63 .. 56, zeros below the last.
static void load_bytes_reversed(a64::Assembler& a, Uint count, const a64::Gp& out, const a64::Gp& at,
                                const a64::Gp& tmp, Sint64 skew)
{
    // The loads take the skew in their offset, unscaled where it is
    // negative or no multiple of the access size.
    auto mem = [&](Sint64 offset) { return arm::ptr(at, offset + skew); };
    auto unscaled = [&](Sint64 offset, Sint64 size) { return offset + skew < 0 || (offset + skew) % size != 0; };
    auto ldrb = [&](const a64::Gp& r, Sint64 offset) {
        unscaled(offset, 1) ? a.ldurb(r.w(), mem(offset)) : a.ldrb(r.w(), mem(offset));
    };
    auto ldrh = [&](const a64::Gp& r, Sint64 offset) {
        unscaled(offset, 2) ? a.ldurh(r.w(), mem(offset)) : a.ldrh(r.w(), mem(offset));
    };
    auto ldr_w = [&](const a64::Gp& r, Sint64 offset) {
        unscaled(offset, 4) ? a.ldur(r.w(), mem(offset)) : a.ldr(r.w(), mem(offset));
    };
    switch (count) {
    case 1:
        ldrb(out, 0);
        break;
    case 2:
        ldrh(out, 0);
        break;
    case 3:
        ldrh(out, 0);
        ldrb(tmp, 2);
        a.orr(out, out, tmp, arm::lsl(16));
        break;
    case 4:
        ldr_w(out, 0);
        break;
    case 5:
        ldr_w(out, 0);
        ldrb(tmp, 4);
        a.orr(out, out, tmp, arm::lsl(32));
        break;
    case 6:
        ldr_w(out, 0);
        ldrh(tmp, 4);
        a.orr(out, out, tmp, arm::lsl(32));
        break;
    case 7:
        // The byte before the field lies in the object that holds the data
        // (its header or size word, or earlier data).
        a.ldur(out, mem(-1));
        a.lsr(out, out, imm(8));
        break;
    default:
        unscaled(0, 8) ? a.ldur(out, mem(0)) : a.ldr(out, mem(0));
        break;
    }
    a.rev(out, out);
}

void DruxModuleAssembler::emit_read_bits(Uint bits, const Gp& data, const Gp& position, const Gp& out,
                                         Sint64 skew, bool aligned)
{
    QRTS_ASSERT(bits >= 1 && bits <= 64);
    const Uint bytes = (bits + 7) / 8, rest = bits % 8;
    a.add(SCRATCH2, data, position, arm::lsr(3));
    if (aligned) {
        load_bytes_reversed(a, bytes, out, SCRATCH2, SCRATCH3, skew);
        return;
    }
    a.ands(SCRATCH4, position, imm(7));
    if (bits == 64)
        comment("simplified reading of 64-bit word");

    // One byte more than the field's own count when the offset pushes its
    // end into the next byte.
    auto wide = [&] {
        if (bytes < 8) {
            load_bytes_reversed(a, bytes + 1, out, SCRATCH2, SCRATCH3, skew);
            a.lsl(out, out, SCRATCH4);
        } else {
            load_bytes_reversed(a, 8, out, SCRATCH2, SCRATCH3, skew);
            a.lsl(out, out, SCRATCH4);
            a.ldurb(SCRATCH3.w(), arm::ptr(SCRATCH2, 8 + skew));
            a.lsl(SCRATCH3, SCRATCH3, SCRATCH4);
            a.orr(out, out, SCRATCH3, arm::lsr(8));
        }
    };
    auto narrow = [&] {
        load_bytes_reversed(a, bytes, out, SCRATCH2, SCRATCH3, skew);
        a.lsl(out, out, SCRATCH4);
    };

    Label done = a.newLabel();
    if (rest == 1) {
        // A field of 8k + 1 bits never reaches a byte further at any offset.
        narrow();
    } else if (rest == 0) {
        // The byte-aligned read, the common one, ends the sequence.
        Label aligned = a.newLabel();
        a.b_eq(aligned);
        wide();
        a.b(done);
        a.bind(aligned);
        load_bytes_reversed(a, bytes, out, SCRATCH2, SCRATCH3, skew);
    } else {
        Label extra = a.newLabel();
        a.cmp(SCRATCH4, imm(8 - rest));
        a.b_hi(extra);
        narrow();
        a.b(done);
        a.bind(extra);
        wide();
    }
    a.bind(done);
}

void DruxModuleAssembler::emit_extract_integer(const Gp& bits, const Gp& c15, UWord flags, int shift, Uint size,
                                               const Gp& dst)
{
    bool little = (flags & QRTS_BSF_LITTLE) && size >= 9;
    bool is_signed = flags & QRTS_BSF_SIGNED;
    if (size >= 1 && size <= 59 && shift + (int)size == 64 && !little && !is_signed) {
        // The field is the top of the read: shifted down it is the small's
        // value, the bits below it covered by the tag.
        a.orr(dst, c15, bits, arm::lsr(shift - 4));
        return;
    }

    const Gp value = SCRATCH2;
    if (size == 64)
        a.mov(value, bits);
    else if (size == 0)
        a.mov(value, ZERO);
    else if (is_signed && !little)
        a.sbfx(value, bits, imm(shift), imm(size));
    else
        a.ubfx(value, bits, imm(shift), imm(size));

    if (little) {
        comment("reverse endian for a little-endian segment");
        if (size == 32) {
            a.rev(value.w(), value.w());
        } else if (size == 16) {
            a.rev16(value.w(), value.w());
        } else if (size % 8) {
            // The last size % 8 bits are the top of the value; the whole
            // bytes before them come least significant first.
            Uint whole = size - size % 8, r = size % 8;
            a.ubfiz(SCRATCH3, value, imm(whole), imm(r));
            a.lsr(value, value, imm(r));
            a.rev(value, value);
            a.lsr(value, value, imm(64 - whole));
            a.orr(value, value, SCRATCH3);
        } else {
            a.rev(value, value);
            if (size < 64)
                a.lsr(value, value, imm(64 - size));
        }
        if (is_signed && size < 64) {
            comment("sign extend extracted value");
            a.sbfx(value, value, imm(0), imm(size));
        }
    }

    if (size < 60) {
        a.orr(dst, c15, value, arm::lsl(4));
        return;
    }
    Label big = a.newLabel(), done = a.newLabel();
    comment("test whether it fits in a small");
    if (is_signed) {
        a.asr(SCRATCH3, value, imm(59));
        a.add(SCRATCH3, SCRATCH3, imm(1));
        a.cmp(SCRATCH3, imm(1));
        a.b_hi(big);
    } else {
        a.lsr(SCRATCH3, value, imm(59));
        a.cbnz(SCRATCH3, big);
    }
    a.orr(dst, c15, value, arm::lsl(4));
    a.b(done);

    a.bind(big);
    comment("store extracted integer as a bignum");
    a.add(dst, HTOP, imm(TAG_PRIMARY_BOXED));
    a.mov(SCRATCH3, imm(make_pos_bignum_header(1)));
    if (is_signed) {
        Label positive = a.newLabel();
        a.tbz(value, imm(63), positive);
        a.mov(SCRATCH3, imm(make_neg_bignum_header(1)));
        a.neg(value, value);
        a.bind(positive);
    }
    a.stp(SCRATCH3, value, arm::ptr_post(HTOP, 16));
    a.bind(done);
}

void DruxModuleAssembler::emit_extract_bitstring(const Gp& bits, int end, Uint size, const Gp& dst)
{
    // The field's first bit to bit 63, the bits behind it cleared.
    if (end == 64)
        a.mov(SCRATCH4, bits);
    else if (end == 0)
        a.mov(SCRATCH4, ZERO);
    else
        a.ror(SCRATCH4, bits, imm(end));
    if (size > 0 && size < 64)
        a.and_(SCRATCH4, SCRATCH4, imm(~(Uint64)0 << (64 - size)));
    a.add(dst, HTOP, imm(TAG_PRIMARY_BOXED));
    a.mov(SCRATCH2, imm(header_heap_bits(size)));
    a.mov(SCRATCH3, imm(size));
    a.stp(SCRATCH2, SCRATCH3, arm::ptr_post(HTOP, 16));
    if (size > 0) {
        a.rev(SCRATCH4, SCRATCH4);
        a.str(SCRATCH4, arm::ptr_post(HTOP, 8));
    }
}

// ---------------------------------------------------------------------------
// Command lists

namespace {

// One step of a match plan.
struct MatchStep {
    enum Kind {
        TestHeap,
        EnsureAtLeast,
        EnsureExactly,
        Read,
        ExtractBinary,
        ExtractInteger,
        GetInteger,
        GetBinary,
        Skip,
        Drop,
        GetTail,
        EqExact,
    } kind;
    bool has_live;  // the command's Live operand is a plain word
    UWord live;
    Uint size;    // in bits
    UWord unit;   // for =:= the value
    UWord flags;
    ArgVal dst;
};

MatchStep step(MatchStep::Kind kind, Uint size, UWord unit = 1)
{
    return {kind, false, 0, size, unit, 0, ArgVal(ArgValKind::Word, 0)};
}

}  // namespace

void DruxModuleAssembler::emit_i_bs_match(const ArgLabel& fail, const ArgRegister& ctx,
                                          std::span<const ArgVal> commands)
{
    ArgWord none(ArgVal(ArgValKind::Word, 0));
    emit_i_bs_match_test_heap(fail, ctx, none, none, commands);
}

void DruxModuleAssembler::emit_i_bs_match_test_heap(const ArgLabel& fail, const ArgRegister& ctx,
                                                    const ArgWord& need, const ArgWord& live,
                                                    std::span<const ArgVal> commands)
{
    // The commands in order; the loader has refused any other command and
    // any list cut short.
    std::vector<MatchStep> steps;
    Uint heap = need.value;
    for (size_t i = 0; i < commands.size();) {
        const Term name = commands[i].value;
        auto at = [&](size_t k) { return commands[i + k]; };
        if (name == am_ensure_at_least) {
            steps.push_back(step(MatchStep::EnsureAtLeast, command_word(at(1)), command_word(at(2))));
            i += 3;
        } else if (name == am_ensure_exactly) {
            steps.push_back(step(MatchStep::EnsureExactly, command_word(at(1))));
            i += 2;
        } else if (name == am_integer || name == am_binary) {
            Uint size = command_word(at(3)) * command_word(at(4));
            MatchStep s = step(name == am_integer ? MatchStep::ExtractInteger : MatchStep::ExtractBinary, size);
            s.has_live = at(1).isWord();
            s.live = at(1).value;
            s.flags = bs_get_flags(at(2));
            if (s.flags & 16)
                s.flags = (s.flags & ~(UWord)16) | QRTS_BSF_LITTLE;
            s.dst = at(5);
            if (size > 64)
                s.kind = name == am_integer ? MatchStep::GetInteger : MatchStep::GetBinary;
            heap += name == am_integer ? integer_words(size) : binary_words(size);
            steps.push_back(s);
            i += 6;
        } else if (name == am_skip) {
            steps.push_back(step(MatchStep::Skip, command_word(at(1))));
            i += 2;
        } else if (name == am_get_tail) {
            MatchStep s = step(MatchStep::GetTail, 0);
            s.has_live = at(1).isWord();
            s.live = at(1).value;
            s.dst = at(3);
            heap += TAIL_WORDS;
            steps.push_back(s);
            i += 4;
        } else {
            QRTS_ASSERT_ALWAYS(name == am_eq_exact && "bs_match command");
            steps.push_back(step(MatchStep::EqExact, command_word(at(2)), command_word(at(3))));
            i += 4;
        }
    }

    // The plan: one heap test before the first step that builds a term, and
    // runs of small segments sharing reads of up to 64 bits.
    std::vector<MatchStep> plan;
    int open = -1;  // the read that later segments may join
    auto room = [&](Uint size) { return open >= 0 && plan[open].size + size <= 64; };
    for (const MatchStep& s : steps) {
        if (heap > 0 && s.has_live) {
            MatchStep t = step(MatchStep::TestHeap, heap);
            t.live = s.live;
            plan.push_back(t);
            heap = 0;
        }
        switch (s.kind) {
        case MatchStep::ExtractInteger:
        case MatchStep::ExtractBinary:
            if (!(s.flags & QRTS_BSF_LITTLE) && room(s.size)) {
                plan[open].size += s.size;
            } else {
                plan.push_back(step(MatchStep::Read, s.size));
                open = (int)plan.size() - 1;
            }
            plan.push_back(s);
            break;
        case MatchStep::Skip:
            if (room(s.size)) {
                plan[open].size += s.size;
                plan.push_back(step(MatchStep::Drop, s.size));
            } else {
                open = -1;
                plan.push_back(s);
            }
            break;
        case MatchStep::EqExact:
            if (room(s.size)) {
                plan[open].size += s.size;
                MatchStep& last = plan.back();
                if (last.kind == MatchStep::EqExact && last.size + s.size <= 64) {
                    last.unit = s.size == 64 ? s.unit : (last.unit << s.size) | s.unit;
                    last.size += s.size;
                } else {
                    plan.push_back(s);
                }
            } else {
                plan.push_back(step(MatchStep::Read, s.size));
                open = (int)plan.size() - 1;
                plan.push_back(s);
            }
            break;
        default:
            open = -1;
            plan.push_back(s);
            break;
        }
    }
    if (heap > 0) {
        MatchStep t = step(MatchStep::TestHeap, heap);
        t.live = live.value;
        plan.push_back(t);
    }

    // The code. pos (CARG3, or CARG6 after the read or skip that ends
    // where an ensure_at_least checked) holds the position once a check,
    // read or skip has loaded it, CARG5 the small tag once an integer was
    // extracted, SCRATCH6 the context's address, CARG2 its data address
    // (with the context flag) once a read loaded it; a call loses them
    // all. After an ensure_at_least of a unit of 1, CARG6 holds the
    // position that many bits further (checked bits): the read or skip
    // that ends there, advanced bits after the check, stores it as it is.
    //
    // In a match loop's clone (matchLoopContext names ctx) pos is
    // MATCH_LOOP_POS throughout and the loop's limit and data address are
    // in the loop's registers; the loader let no step that calls or builds
    // into the plan, and only its first step checks. The check moves
    // MATCH_LOOP_POS to its end at once, and its unit was tested at the
    // loop's entry: the register is then lag bits ahead of the position,
    // and a read takes the lag in its load offset while it is whole bytes.
    // The position is not stored: the copy's ways out store it.
    const bool in_loop = ctx.isXRegister() && matchLoopContext == ctx.regNumber();
    // A loop copy keeps the small tag in CARG5 across passes (emit_match_pass).
    bool position_held = in_loop, tag_held = in_loop, address_held = false, data_held = in_loop;
    Gp pos = in_loop ? Gp(MATCH_LOOP_POS) : Gp(CARG3);
    const Gp end = in_loop ? Gp(MATCH_LOOP_END) : Gp(CARG4), data = in_loop ? Gp(MATCH_LOOP_DATA) : Gp(CARG2);
    Uint checked = 0, advanced = 0, lag = 0;
    int cursor = 64;  // the bits of the current read not yet consumed
    auto forget = [&] {
        QRTS_ASSERT(!in_loop);
        position_held = tag_held = address_held = data_held = false;
        checked = advanced = 0;
    };
    // MATCH_LOOP_POS back on the position.
    auto settle = [&] {
        if (lag != 0)
            sub_imm(pos, pos, (Sint64)lag);
        lag = 0;
    };
    // pos moved by size bits: CARG6 when that ends where the check ended.
    Uint pass_advanced = 0;  // in a loop: the bits the pass moved so far
    auto advance = [&](Uint size) {
        if (in_loop) {
            pass_advanced += size;
            if (lag >= size) {
                lag -= size;
            } else {
                add_imm(pos, pos, (Sint64)(size - lag));
                lag = 0;
            }
            return;
        }
        advanced += size;
        if (checked != 0 && advanced == checked) {
            pos = CARG6;
            checked = 0;
        } else {
            add_imm(pos, pos, size);
        }
    };
    auto address = [&] {
        if (!address_held) {
            FetchedArg c = fetch_arg(ctx);
            a.sub(SCRATCH6, c.reg, imm(TAG_PRIMARY_BOXED));
            address_held = true;
        }
    };
    auto position = [&] {
        if (!position_held) {
            address();
            a.ldr(CARG3, arm::ptr(SCRATCH6, CTX_START));
            pos = CARG3;
            position_held = true;
        }
    };
    // In a loop, a way out of the copy that works out the reductions and
    // stores the position first.
    auto fail_label = [&] {
        if (!in_loop)
            return resolve_drux_label(fail, disp1MB);
        matchLoopFails.push_back({a.newLabel(), lag, pass_advanced});
        return matchLoopFails.back().label;
    };
    if (in_loop)
        matchLoopFailLabel = (Uint)fail.value;
    auto store_result = [&](const ArgVal& dst, const Gp& reg) {
        store_to_register(ArgRegister(dst), reg);
    };

    // The position a read or skip moved to is stored once, before the
    // first step that may leave the sequence or look at the context (and
    // at its end), not after each read of a run: extracting and dropping
    // bits do neither.
    bool store_pending = false;
    auto store_position = [&] {
        if (store_pending && !in_loop)
            a.str(pos, arm::ptr(SCRATCH6, CTX_START));
        store_pending = false;
    };
    // A length check starts from the position: in a loop, the one held in
    // its register; else the context's, loaded with its end.
    auto begin_check = [&] {
        if (in_loop) {
            settle();
            return;
        }
        address();
        a.ldp(CARG3, CARG4, arm::ptr(SCRATCH6, CTX_START));
        pos = CARG3;
        position_held = true;
        checked = advanced = 0;
    };
    for (const MatchStep& s : plan) {
        if (s.kind != MatchStep::Read && s.kind != MatchStep::Skip && s.kind != MatchStep::Drop &&
            s.kind != MatchStep::ExtractInteger && s.kind != MatchStep::ExtractBinary)
            store_position();
        switch (s.kind) {
        case MatchStep::TestHeap:
            comment("test_heap %ld", (long)s.size);
            emit_gc_test(ArgWord(ArgVal(ArgValKind::Word, 0)), ArgWord(ArgVal(ArgValKind::Word, s.size)),
                         ArgWord(ArgVal(ArgValKind::Word, s.live)));
            forget();
            break;
        case MatchStep::EnsureAtLeast: {
            comment("ensure_at_least %ld %ld", (long)s.size, (long)s.unit);
            begin_check();
            const UWord u = s.unit;
            if ((u <= 1 || in_loop) && s.size > 0 && s.size < ((Uint)1 << 56)) {
                // A bitstring's positions are far below 2^63: the sum does
                // not wrap.
                const Gp checked_end = in_loop ? pos : Gp(CARG6);
                add_imm(checked_end, pos, (Sint64)s.size);
                if (in_loop) {
                    // Every pass checks: the sign of the room left sets no
                    // flags, which an emulator pays for.
                    QRTS_ASSERT(lag == 0 && s.size == matchLoopCheck);
                    a.sub(SCRATCH5, end, checked_end);
                    a.tbnz(SCRATCH5, imm(63), matchLoopCheckFail);
                    a.bind(matchLoopChecked);
                } else {
                    a.cmp(checked_end, end);
                    a.b_hi(fail_label());
                }
                (in_loop ? lag : checked) = s.size;
                break;
            }
            a.sub(SCRATCH5, end, pos);
            if (s.size > 0) {
                cmp_imm(SCRATCH5, (Sint64)s.size);
                a.b_lo(fail_label());
            }
            if (u > 1) {
                if (s.size % u)
                    sub_imm(SCRATCH5, SCRATCH5, (Sint64)s.size);
                if ((u & (u - 1)) == 0) {
                    a.tst(SCRATCH5, imm(u - 1));
                    a.b_ne(fail_label());
                } else {
                    a.mov(SCRATCH4, imm(u));
                    a.udiv(SCRATCH3, SCRATCH5, SCRATCH4);
                    a.msub(SCRATCH5, SCRATCH3, SCRATCH4, SCRATCH5);
                    a.cbnz(SCRATCH5, fail_label());
                }
            }
            break;
        }
        case MatchStep::EnsureExactly:
            comment("ensure_exactly %ld", (long)s.size);
            begin_check();
            if (s.size != 0) {
                a.sub(SCRATCH5, end, pos);
                cmp_imm(SCRATCH5, (Sint64)s.size);
            } else {
                a.cmp(end, pos);
            }
            a.b_ne(fail_label());
            break;
        case MatchStep::Read:
            if (s.size == 0) {
                comment("read 0 (nothing to do)");
            } else {
                comment("read %ld", (long)s.size);
                position();
                // A context's base word is its data address plus the flag
                // QRTS_SUB_BITS_MATCH_CONTEXT, which the loads take off.
                if (!data_held) {
                    a.ldr(data, arm::ptr(SCRATCH6, CTX_BASE));
                    data_held = true;
                }
                if (lag % 8 != 0)
                    settle();
                emit_read_bits(s.size, data, pos, CARG8,
                               -(Sint64)QRTS_SUB_BITS_MATCH_CONTEXT - (Sint64)(lag / 8),
                               in_loop && matchLoopAligned);
                advance(s.size);
                store_pending = true;
            }
            cursor = 64;
            break;
        case MatchStep::ExtractBinary:
            comment("extract binary %ld", (long)s.size);
            emit_extract_bitstring(CARG8, cursor, s.size, SCRATCH1);
            store_result(s.dst, SCRATCH1);
            cursor -= (int)s.size;
            break;
        case MatchStep::ExtractInteger: {
            comment("extract integer %ld", (long)s.size);
            if (!tag_held) {
                a.mov(CARG5, imm(make_small(0)));
                tag_held = true;
            }
            cursor -= (int)s.size;
            // Straight into the destination when a machine register holds it.
            FetchedArg out = value_register(ArgRegister(s.dst), SCRATCH1);
            emit_extract_integer(CARG8, CARG5, s.flags, cursor, s.size, out.reg);
            flush_one(out);
            break;
        }
        case MatchStep::GetInteger:
            comment("get integer %ld", (long)s.size);
            address();
            a.mov(CARG1, CUR_PROC);
            a.mov(CARG2, imm(s.size));
            a.mov(CARG3, imm(s.flags));
            a.mov(CARG4, SCRATCH6);
            spill_volatile_for_runtime_call((int)s.live);
            emit_fragment_call((const void*)qrts_bs_get_integer_2);
            reload_volatile_after_runtime_call((int)s.live);
            forget();
            store_result(s.dst, CARG1);
            break;
        case MatchStep::GetBinary:
            comment("get binary %ld", (long)s.size);
            QRTS_ASSERT_ALWAYS(s.size > 64 && "seg.size > 64");
            address();
            a.ldr(CARG5, arm::ptr(SCRATCH6, CTX_START));
            add_imm(CARG1, CUR_PROC, DRUX_PROC_HTOP_OFFSET);
            if (s.size > QRTS_HEAP_BITS_LIMIT) {
                a.ldr(CARG2, arm::ptr(SCRATCH6, CTX_ORIG));
                a.and_(CARG3, CARG2, imm(~(Uint64)7));
                a.and_(CARG2, CARG2, imm(7));
            } else {
                comment("skipped setting registers not used for heap binary");
            }
            a.ldr(CARG4, arm::ptr(SCRATCH6, CTX_BASE));
            a.and_(CARG4, CARG4, imm(~(Uint64)QRTS_SUB_BITS_FLAGS_MASK));
            mov_small_imm(CARG6, s.size);
            a.add(SCRATCH2, CARG5, CARG6);
            a.str(SCRATCH2, arm::ptr(SCRATCH6, CTX_START));
            spill_volatile_for_runtime_call((int)s.live);
            emit_fragment_call((const void*)qrts_build_sub_bitstring);
            reload_volatile_after_runtime_call((int)s.live);
            forget();
            store_result(s.dst, CARG1);
            break;
        case MatchStep::Skip:
            comment("skip %ld", (long)s.size);
            position();
            advance(s.size);
            store_pending = true;
            break;
        case MatchStep::Drop:
            comment("drop %ld", (long)s.size);
            cursor -= (int)s.size;
            break;
        case MatchStep::GetTail:
            comment("get_tail");
            load_into(CARG1, ctx);
            emit_fragment_call(fragment(DruxGlobalLabel::bs_get_tail_shared));
            forget();
            store_result(s.dst, CARG1);
            break;
        case MatchStep::EqExact:
            comment("=:= %ld %ld", (long)s.size, (long)s.unit);
            cursor -= (int)s.size;
            if (s.size == 64) {
                cmp_imm(CARG8, (Sint64)s.unit);
            } else if (s.size == 0) {
                cmp_imm(ZERO, (Sint64)s.unit);
            } else {
                a.ubfx(SCRATCH5, CARG8, imm(cursor), imm(s.size));
                cmp_imm(SCRATCH5, (Sint64)s.unit);
            }
            a.b_ne(fail_label());
            break;
        }
        check_pending_stubs();
    }
    store_position();
    settle();
}

void DruxModuleAssembler::emit_bs_test_tail2(const ArgLabel& fail, const ArgRegister& ctx, const ArgWord& bits)
{
    const ArgVal commands[] = {ArgVal(ArgValKind::Immediate, am_ensure_exactly), bits};
    emit_i_bs_match(fail, ctx, commands);
}

void DruxModuleAssembler::emit_i_bs_get_binary_all2(const ArgRegister& ctx, const ArgLabel& fail,
                                                    const ArgWord& live, const ArgWord& unit, const ArgRegister& dst)
{
    const ArgVal commands[] = {ArgVal(ArgValKind::Immediate, am_ensure_at_least), ArgVal(ArgValKind::Word, 0), unit,
                               ArgVal(ArgValKind::Immediate, am_get_tail), live, unit, dst};
    emit_i_bs_match(fail, ctx, commands);
}

// ---------------------------------------------------------------------------
// The tail of a match context: a HeapBits copy of at most 512 bits, else a
// SubBits over the same data; the context is not changed.

void DruxGlobalAssembler::emit_bs_get_tail_shared()
{
    a.and_(SCRATCH1, CARG1, imm(~(Uint64)7));
    a.ldr(CARG4, arm::ptr(SCRATCH1, CTX_BASE));
    a.and_(CARG4, CARG4, imm(~(Uint64)QRTS_SUB_BITS_FLAGS_MASK));
    a.ldr(CARG2, arm::ptr(SCRATCH1, CTX_ORIG));
    a.and_(CARG3, CARG2, imm(~(Uint64)7));
    a.and_(CARG2, CARG2, imm(7));
    a.ldp(CARG5, SCRATCH1, arm::ptr(SCRATCH1, CTX_START));
    a.sub(CARG6, SCRATCH1, CARG5);
    add_imm(CARG1, CUR_PROC, DRUX_PROC_HTOP_OFFSET);
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.str(HTOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.stp(XREG4, XREG5, getXRef(4));
    runtime_call((const void*)qrts_build_sub_bitstring);
    a.ldr(HTOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ret(a64::x30);
}
