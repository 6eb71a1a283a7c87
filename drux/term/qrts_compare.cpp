// Exact equality and the term order, walked on work stacks.
#include "drux/term/qrts_compare.h"

#include <cstring>

#include "drux/bits/qrts_bits.h"
#include "drux/num/qrts_big.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_code_info.h"
#include "drux/term/qrts_compare_ids.h"
#include "drux/term/qrts_map.h"
#include "drux/term/qrts_stacks.h"
#include "sys/posix/qrts_exit.h"

// ---------------------------------------------------------------------------
// Pieces shared by both walks

// The data address, bit offset and size of a bitstring term.
struct BitsView {
    byte* base;
    Uint offset;
    Uint size;
};

QRTS_FORCE_INLINE static BitsView bits_view(Term t)
{
    BitsView v;
    qrts_get_bitstring(t, &v.base, &v.offset, &v.size);
    return v;
}

// Orders the first n bits of two bitstrings: memcmp when both start on a
// byte and n is whole bytes, else bit by bit.
static int cmp_bits(const BitsView& a, const BitsView& b, Uint n)
{
    if (((a.offset | b.offset | n) & 7) == 0)
        return memcmp(a.base + a.offset / 8, b.base + b.offset / 8, n / 8);
    return qrts_cmp_bits__(a.base, a.offset, b.base, b.offset, n);
}

// Two sequences of 32-bit reference numbers are the same reference when the
// common numbers match and the longer has only zeros beyond them.
static bool ref_numbers_equal(QrtsRefNumbers a, QrtsRefNumbers b)
{
    Uint common = a.count < b.count ? a.count : b.count;
    if (common == 0 || a.num[0] != b.num[0])
        return a.count == 0 && b.count == 0;
    for (Uint i = 1; i < common; i++)
        if (a.num[i] != b.num[i])
            return false;
    const QrtsRefNumbers& longer = a.count > b.count ? a : b;
    for (Uint i = common; i < longer.count; i++)
        if (longer.num[i] != 0)
            return false;
    return true;
}

Sint qrts_cmp_atoms(Term a, Term b)
{
    const AtomEntry* aa = atom_tab(atom_val(a));
    const AtomEntry* bb = atom_tab(atom_val(b));
    if (aa->ord0 != bb->ord0)
        return (Sint)aa->ord0 - (Sint)bb->ord0;
    // The keys hold the first 31 bits of the texts; the rest decides.
    if (aa->len > 3 && bb->len > 3) {
        int shorter = (aa->len < bb->len ? aa->len : bb->len) - 3;
        int diff = memcmp(qrts_atom_get_name(aa) + 3, qrts_atom_get_name(bb) + 3, (size_t)shorter);
        if (diff)
            return diff;
    }
    return (Sint)aa->len - (Sint)bb->len;
}

// Floats in the exact order: the bits mapped so that unsigned order is the
// numeric order and -0.0 sorts just below 0.0.
QRTS_FORCE_INLINE static Uint64 float_exact_key(Term f)
{
    Uint64 bits;
    double d = float_val(f);
    memcpy(&bits, &d, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (Uint64(1) << 63);
}

QRTS_FORCE_INLINE static Sint cmp_float_exact(Term a, Term b)
{
    Uint64 ka = float_exact_key(a), kb = float_exact_key(b);
    return ka < kb ? -1 : ka > kb;
}

Sint qrts_cmp_term_exact(Term a, Term b)
{
    if (is_both_small(a, b))
        return signed_val(a) - signed_val(b);
    if (is_atom(a) && is_atom(b))
        return a == b ? 0 : qrts_cmp_atoms(a, b);
    if (is_float(a) && is_float(b))
        return cmp_float_exact(a, b);
    return qrts_cmp_compound(a, b, 1, 0);
}

// ---------------------------------------------------------------------------
// Exact equality

// Work-stack entries of eq: a pair of terms (b on top: a term, so its tag bits
// are not 0), or a run of elements still to compare: the count, then the
// next address of each side (b's on top: an aligned address, tag bits 0).

int eq(Term a, Term b)
{
    Term stack_array[WSTACK_DEFAULT_SIZE];
    WStack stack = qstack_on(stack_array);
    int result = 0;
    const Term* aa;
    const Term* bb;
    Uint n;

tailrecur:
    if (a == b)
        goto pop_next;
    switch (primary_tag(a)) {
    case TAG_PRIMARY_LIST:
        if (!is_list(b))
            goto done;
        aa = list_val(a);
        bb = list_val(b);
        while (CAR((Term*)aa) == CAR((Term*)bb)) {
            a = aa[1];
            b = bb[1];
            if (a == b)
                goto pop_next;
            if (!is_list(a) || !is_list(b))
                goto tailrecur;
            aa = list_val(a);
            bb = list_val(b);
        }
        qstack_reserve(&stack, 2);
        qstack_fast_push(&stack, aa[1]);
        qstack_fast_push(&stack, bb[1]);
        a = aa[0];
        b = bb[0];
        goto tailrecur;
    case TAG_PRIMARY_BOXED: {
        if (!is_boxed(b))
            goto done;
        Term ha = boxed_header(a), hb = boxed_header(b);
        aa = boxed_val(a);
        bb = boxed_val(b);
        switch (header_kind(ha)) {
        case ARITYVAL_SUBTAG:
            if (ha != hb)
                goto done;
            n = arityval(ha);
            aa++;
            bb++;
            goto elements;
        case POS_BIG_SUBTAG:
        case NEG_BIG_SUBTAG:
            if (ha != hb || memcmp(aa + 1, bb + 1, header_arity_bits(ha) * sizeof(Term)) != 0)
                goto done;
            goto pop_next;
        case FLOAT_SUBTAG:
            if (hb != HEADER_FLONUM || aa[1] != bb[1])
                goto done;
            goto pop_next;
        case REF_SUBTAG:
            if (header_kind(hb) != REF_SUBTAG || !ref_numbers_equal(internal_ref_numbers(a), internal_ref_numbers(b)))
                goto done;
            goto pop_next;
        case FUN_SUBTAG:
            if (ha != hb || aa[1] != bb[1])
                goto done;
            if (!is_local_fun_header(ha))
                goto pop_next;
            n = fun_header_env_size(ha);
            aa += FUN_HEADER_SIZE;
            bb += FUN_HEADER_SIZE;
            goto elements;
        case HEAP_BITS_SUBTAG:
        case SUB_BITS_SUBTAG: {
            if (!is_bitstring_header(hb))
                goto done;
            BitsView va = bits_view(a), vb = bits_view(b);
            if (va.size != vb.size || cmp_bits(va, vb, va.size) != 0)
                goto done;
            goto pop_next;
        }
        case MAP_SUBTAG:
            if (ha != hb)
                goto done;
            switch (map_header_kind_subtag(ha)) {
            case HAMT_SUBTAG_HEAD_FLATMAP: {
                const Flatmap* ma = (const Flatmap*)aa;
                const Flatmap* mb = (const Flatmap*)bb;
                if (ma->size != mb->size)
                    goto done;
                if (ma->size == 0)
                    goto pop_next;
                // The keys tuples as a pair, then the values as a run.
                qstack_reserve(&stack, 5);
                qstack_fast_push(&stack, ma->size);
                qstack_fast_push(&stack, (Term)ma->values);
                qstack_fast_push(&stack, (Term)mb->values);
                a = ma->keys;
                b = mb->keys;
                goto tailrecur;
            }
            case HAMT_SUBTAG_HEAD_ARRAY:
            case HAMT_SUBTAG_HEAD_BITMAP:
                if (aa[1] != bb[1])
                    goto done;
                [[fallthrough]];
            case HAMT_SUBTAG_NODE_BITMAP:
                n = hashmap_node_child_count(ha);
                aa = hashmap_node_children((Term*)aa);
                bb = hashmap_node_children((Term*)bb);
                goto elements;
            default:
                qrts_exit(QRTS_EXIT_ERROR, "bad header");
            }
        case EXTERNAL_PID_SUBTAG:
        case EXTERNAL_PORT_SUBTAG:
            if (ha != hb || external_node(a) != external_node(b) || external_thing_ptr(a)->data[0] !=
                                                                        external_thing_ptr(b)->data[0])
                goto done;
            goto pop_next;
        case EXTERNAL_REF_SUBTAG:
            if (header_kind(hb) != EXTERNAL_REF_SUBTAG || external_node(a) != external_node(b) ||
                !ref_numbers_equal(external_ref_numbers(a), external_ref_numbers(b)))
                goto done;
            goto pop_next;
        default:
            // A BinRef equals only itself, and a != b here.
            goto done;
        }
    }
    default:
        // Different immediates, or an immediate against a compound term.
        goto done;
    }

elements:
    // n elements at aa and bb: skip identical words; at the first difference
    // an immediate decides, anything else is compared with the rest pushed.
    while (n) {
        n--;
        Term x = *aa++, y = *bb++;
        if (x == y)
            continue;
        if (is_immed(x) || is_immed(y))
            goto done;
        if (n) {
            qstack_reserve(&stack, 3);
            qstack_fast_push(&stack, n);
            qstack_fast_push(&stack, (Term)aa);
            qstack_fast_push(&stack, (Term)bb);
        }
        a = x;
        b = y;
        goto tailrecur;
    }

pop_next:
    if (qstack_is_empty(&stack)) {
        result = 1;
        goto done;
    }
    b = qstack_pop(&stack);
    if (primary_tag(b) == TAG_PRIMARY_HEADER) {
        bb = (const Term*)b;
        aa = (const Term*)qstack_pop(&stack);
        n = qstack_pop(&stack);
        goto elements;
    }
    a = qstack_pop(&stack);
    goto tailrecur;

done:
    qstack_destroy(&stack);
    return result;
}

// ---------------------------------------------------------------------------
// The term order

namespace {

// Work-stack entries of the term order: a pair of terms (b on top, tagged),
// or an operation: a word with tag bits 0, the operation in bits 2-5 and a
// count from bit 6, on top of two element addresses (a's below b's).
enum CmpOp : Uint {
    CMP_OP_ELEMENTS = 0,  // compare the next count elements of two arrays
    CMP_OP_MAP = 1,       // hand the result of a sub-comparison to the top map frame
};
QRTS_FORCE_INLINE Term cmp_op_word(CmpOp op, Uint count) { return (count << 6) | ((Uint)op << 2); }
QRTS_FORCE_INLINE CmpOp cmp_op_of(Term w) { return (CmpOp)((w >> 2) & 0xF); }
QRTS_FORCE_INLINE Uint cmp_op_count(Term w) { return w >> 6; }

// A comparison of two maps of the same size that goes key by key: maps that
// are not both flatmaps compared exactly. It walks both maps in one order
// (flatmap key order, or hash order), matching keys, and keeps the smallest
// key (in exact order) that only one map holds, and the smallest key whose
// values differ. Each key or value comparison is a sub-comparison on the work
// stack above this frame's operation word; its result comes back through
// cmp_map_step. Frames are moved when their stack grows: nothing in them
// points into themselves.
enum CmpMapState {
    CMP_MAP_START,     // no result yet: position the first two keys
    CMP_MAP_POSITION,  // result: the two current keys in walk order
    CMP_MAP_VALUES,    // result: the values of a key both maps hold
    CMP_MAP_LACKING,   // result: a key one side lacks against the best such key
    CMP_MAP_DIFFERING, // result: a key with differing values against the best such key
};

struct CmpMapFrame {
    Uint depth;  // work-stack entries below this frame's operation word
    int exact;   // the mode the two maps are compared in
    CmpMapState state;
    bool hashed;
    Term map_a, map_b;
    Uint ia, ib;  // flatmaps: positions of the current keys
    QrtsHashmapCursor ca, cb;
    // The current keys and values; key null at the end of a map.
    const Term* ka;
    const Term* va;
    const Term* kb;
    const Term* vb;
    Term lacking;  // smallest key only one map holds, or THE_NON_VALUE
    Sint lacking_result;
    Term differing;  // smallest key held by both with differing values
    Sint differing_result;
    Term candidate;  // key under comparison with one of the two above
    Sint candidate_result;
};

// What the main loop does next for a map frame: compare x with y in the
// given mode and hand the result back, or end the map comparison.
struct CmpMapStep {
    bool done;
    Sint result;
    Term x, y;
    int exact;
};

QRTS_FORCE_INLINE CmpMapStep cmp_map_compare(Term x, Term y, int exact)
{
    return CmpMapStep{false, 0, x, y, exact};
}

void cmp_map_advance_a(CmpMapFrame* f)
{
    if (f->hashed) {
        f->ka = qrts_hashmap_cursor_next(&f->ca);
        f->va = f->ka ? f->ka + 1 : nullptr;
    } else {
        Flatmap* m = flatmap_val(f->map_a);
        Uint i = ++f->ia;
        f->ka = i < m->size ? flatmap_get_keys(m) + i : nullptr;
        f->va = i < m->size ? m->values + i : nullptr;
    }
}

void cmp_map_advance_b(CmpMapFrame* f)
{
    if (f->hashed) {
        f->kb = qrts_hashmap_cursor_next(&f->cb);
        f->vb = f->kb ? f->kb + 1 : nullptr;
    } else {
        Flatmap* m = flatmap_val(f->map_b);
        Uint i = ++f->ib;
        f->kb = i < m->size ? flatmap_get_keys(m) + i : nullptr;
        f->vb = i < m->size ? m->values + i : nullptr;
    }
}

void cmp_map_start(CmpMapFrame* f, Term a, Term b, int exact, Uint depth)
{
    f->depth = depth;
    f->exact = exact;
    f->state = CMP_MAP_START;
    f->hashed = !is_flatmap_header(boxed_header(a));
    f->map_a = a;
    f->map_b = b;
    f->lacking = THE_NON_VALUE;
    f->differing = THE_NON_VALUE;
    if (f->hashed) {
        qrts_hashmap_cursor_init(&f->ca, a);
        qrts_hashmap_cursor_init(&f->cb, b);
    } else {
        f->ia = f->ib = (Uint)-1;
    }
    cmp_map_advance_a(f);
    cmp_map_advance_b(f);
}

// A key one map lacks (result: -1 when a holds it, 1 when b does): true when
// it must be compared with the smallest such key found so far.
bool cmp_map_key_lacking(CmpMapFrame* f, Term key, Sint result)
{
    if (f->lacking == THE_NON_VALUE) {
        f->lacking = key;
        f->lacking_result = result;
        return false;
    }
    f->candidate = key;
    f->candidate_result = result;
    f->state = CMP_MAP_LACKING;
    return true;
}

// One step of a map comparison, given the result r of the sub-comparison the
// frame's state asked for. Returns the next sub-comparison, or done with the
// map comparison's result.
CmpMapStep cmp_map_step(CmpMapFrame* f, Sint r)
{
    for (;;) {
        switch (f->state) {
        case CMP_MAP_START:
            break;
        case CMP_MAP_LACKING:
            if (r < 0) {
                f->lacking = f->candidate;
                f->lacking_result = f->candidate_result;
            }
            break;
        case CMP_MAP_DIFFERING:
            if (r < 0) {
                f->differing = f->candidate;
                f->differing_result = f->candidate_result;
            }
            break;
        case CMP_MAP_VALUES:
            if (r != 0 && f->lacking == THE_NON_VALUE) {
                Term key = *f->ka;
                cmp_map_advance_a(f);
                cmp_map_advance_b(f);
                if (f->differing == THE_NON_VALUE) {
                    f->differing = key;
                    f->differing_result = r;
                    break;
                }
                f->candidate = key;
                f->candidate_result = r;
                f->state = CMP_MAP_DIFFERING;
                return cmp_map_compare(key, f->differing, 1);
            }
            cmp_map_advance_a(f);
            cmp_map_advance_b(f);
            break;
        case CMP_MAP_POSITION: {
            Term key_a = f->ka ? *f->ka : THE_NON_VALUE;
            Term key_b = f->kb ? *f->kb : THE_NON_VALUE;
            if (r == 0) {
                if (f->lacking != THE_NON_VALUE) {
                    // The values no longer matter.
                    cmp_map_advance_a(f);
                    cmp_map_advance_b(f);
                    break;
                }
                f->state = CMP_MAP_VALUES;
                return cmp_map_compare(*f->va, *f->vb, f->exact);
            }
            Term key = r < 0 ? key_a : key_b;
            if (r < 0)
                cmp_map_advance_a(f);
            else
                cmp_map_advance_b(f);
            if (cmp_map_key_lacking(f, key, r < 0 ? -1 : 1))
                return cmp_map_compare(key, f->lacking, 1);
            break;
        }
        }

        // Position the next two keys.
        f->state = CMP_MAP_POSITION;
        if (!f->ka && !f->kb) {
            Sint result = f->lacking != THE_NON_VALUE     ? f->lacking_result
                          : f->differing != THE_NON_VALUE ? f->differing_result
                                                          : 0;
            return CmpMapStep{true, result, 0, 0, 0};
        }
        if (!f->ka || !f->kb) {
            r = f->ka ? -1 : 1;
            continue;
        }
        Term key_a = *f->ka, key_b = *f->kb;
        if (key_a == key_b) {
            r = 0;
            continue;
        }
        if (f->hashed) {
            r = hashmap_key_hash_cmp(f->ka, f->kb);
            if (r != 0)
                continue;
        } else if (is_atom(key_a) && is_atom(key_b)) {
            r = key_a < key_b ? -1 : 1;
            continue;
        }
        return cmp_map_compare(key_a, key_b, 1);
    }
}

// The node a local identifier or an external one belongs to, by name atom,
// then creation.
Sint cmp_nodes(const NodeEntry* a, const NodeEntry* b)
{
    if (a == b)
        return 0;
    if (a->sysname != b->sysname)
        return qrts_cmp_atoms(a->sysname, b->sysname);
    return a->creation < b->creation ? -1 : a->creation > b->creation;
}

Sint cmp_ref_numbers(QrtsRefNumbers a, QrtsRefNumbers b)
{
    // The last number is the most significant; a longer reference is larger
    // when it has a non-zero number beyond the shorter one's count.
    Uint common = a.count < b.count ? a.count : b.count;
    for (Uint i = a.count; i > common; i--)
        if (a.num[i - 1] != 0)
            return 1;
    for (Uint i = b.count; i > common; i--)
        if (b.num[i - 1] != 0)
            return -1;
    for (Uint i = common; i > 0; i--)
        if (a.num[i - 1] != b.num[i - 1])
            return a.num[i - 1] < b.num[i - 1] ? -1 : 1;
    return 0;
}

const NodeEntry* ref_node(Term ref) { return is_internal_ref(ref) ? qrts_this_node : external_node(ref); }

Sint cmp_refs(Term a, Term b)
{
    Sint r = cmp_nodes(ref_node(a), ref_node(b));
    return r ? r : cmp_ref_numbers(ref_numbers(a), ref_numbers(b));
}

Sint cmp_pids(Term a, Term b)
{
    if (is_internal_pid(a) && is_internal_pid(b)) {
        Uint da = internal_pid_decoded(a), db = internal_pid_decoded(b);
        return da < db ? -1 : da > db;
    }
    Uint32 sa = is_internal_pid(a) ? internal_pid_serial(a) : external_pid_serial(a);
    Uint32 sb = is_internal_pid(b) ? internal_pid_serial(b) : external_pid_serial(b);
    if (sa != sb)
        return sa < sb ? -1 : 1;
    Uint32 na = is_internal_pid(a) ? internal_pid_number(a) : external_pid_number(a);
    Uint32 nb = is_internal_pid(b) ? internal_pid_number(b) : external_pid_number(b);
    if (na != nb)
        return na < nb ? -1 : 1;
    return cmp_nodes(is_internal_pid(a) ? qrts_this_node : external_node(a),
                     is_internal_pid(b) ? qrts_this_node : external_node(b));
}

Sint cmp_ports(Term a, Term b)
{
    if (is_internal_port(a) && is_internal_port(b)) {
        Uint na = internal_port_number(a), nb = internal_port_number(b);
        return na < nb ? -1 : na > nb;
    }
    const NodeEntry* node_a = is_internal_port(a) ? qrts_this_node : external_node(a);
    const NodeEntry* node_b = is_internal_port(b) ? qrts_this_node : external_node(b);
    Sint r = cmp_nodes(node_a, node_b);
    if (r)
        return r;
    if (is_internal_port(a) != is_internal_port(b))
        QRTS_INTERNAL_ERROR("different nodes compared equal");
    Uint64 na = external_port_number(a), nb = external_port_number(b);
    return na < nb ? -1 : na > nb;
}

// A small integer against a float, by value.
Sint cmp_small_float(Term small, Term flt)
{
    Sint s = signed_val(small);
    double f = float_val(flt);
    if (f > -9007199254740990.0 && f < 9007199254740990.0) {
        double d = (double)s;
        return d < f ? -1 : d > f;
    }
    // Every float this large is an integer.
    if (f > 576460752303423488.0)  // 2^59
        return -1;
    if (f < -576460752303423488.0)
        return 1;
    return s - (Sint)f;
}

// A bignum against a float, by value.
Sint cmp_big_float(Term big, Term flt)
{
    double f = float_val(flt);
    Sint sign = big_sign(big) ? -1 : 1;
    double mag = f < 0 ? -f : f;
    Uint d = big_arity(big);
    if (mag < 576460752303423488.0 || d >= 17)
        return sign;
    // The bignum's magnitude lies in [2^(64(d-1)), 2^(64d)).
    if (mag < __builtin_ldexp(1.0, (int)(64 * (d - 1))))
        return sign;
    if (d <= 15 && mag > __builtin_ldexp(1.0, (int)(64 * d)) - 1.0)
        return f < 0 ? 1 : -1;
    Term buf[BIG_DOUBLE_HEAP_SIZE];
    return big_comp(big, double_to_big(f, buf));
}

// A float against an integer without exact: by value.
Sint cmp_mixed_numbers(Term a, Term b)
{
    if (is_float(b)) {
        return is_small(a) ? cmp_small_float(a, b) : cmp_big_float(a, b);
    }
    return -(is_small(b) ? cmp_small_float(b, a) : cmp_big_float(b, a));
}

Sint cmp_funs(Term a, Term b, const Term** envp_a, const Term** envp_b, Uint* env_n)
{
    const FunThing* fa = fun_val(a);
    const FunThing* fb = fun_val(b);
    bool local_a = is_local_fun_header(fa->thing_word), local_b = is_local_fun_header(fb->thing_word);
    *env_n = 0;
    if (local_a != local_b)
        return local_a ? -1 : 1;
    if (!local_a) {
        const QrtsCodeMFA_& ma = fa->entry.ep->info;
        const QrtsCodeMFA_& mb = fb->entry.ep->info;
        if (ma.module != mb.module)
            return qrts_cmp_atoms(ma.module, mb.module);
        if (ma.function != mb.function)
            return qrts_cmp_atoms(ma.function, mb.function);
        return (Sint)ma.arity - (Sint)mb.arity;
    }
    const qmb_fun_entry* ea = fa->entry.fe;
    const qmb_fun_entry* eb = fb->entry.fe;
    if (ea != eb) {
        if (ea->module != eb->module)
            return qrts_cmp_atoms(ea->module, eb->module);
        if (ea->index != eb->index)
            return (Sint)ea->index - (Sint)eb->index;
        if (ea->old_uniq != eb->old_uniq)
            return (Sint)ea->old_uniq - (Sint)eb->old_uniq;
    }
    Uint na = fun_header_env_size(fa->thing_word), nb = fun_header_env_size(fb->thing_word);
    if (na != nb)
        return (Sint)na - (Sint)nb;
    *envp_a = fa->env;
    *envp_b = fb->env;
    *env_n = na;
    return 0;
}

// The map frames: one in the caller's frame to start.
#define CMP_MAP_FRAMES_DEFAULT 1

}  // namespace

Sint qrts_cmp_compound(Term a, Term b, int exact, int eq_only)
{
    Term stack_array[WSTACK_DEFAULT_SIZE];
    WStack stack = qstack_on(stack_array);
    CmpMapFrame frame_array[CMP_MAP_FRAMES_DEFAULT];
    PStack frames = pstack_on(frame_array);
    Sint result = 0;
    const Term* aa;
    const Term* bb;
    Uint n;

tailrecur:
    if (a == b)
        goto pop_next;

    switch (primary_tag(a)) {
    case TAG_PRIMARY_LIST:
        if (!is_list(b))
            goto different_classes;
        aa = list_val(a);
        bb = list_val(b);
        while (aa[0] == bb[0]) {
            a = aa[1];
            b = bb[1];
            if (a == b)
                goto pop_next;
            if (!is_list(a) || !is_list(b))
                goto tailrecur;
            aa = list_val(a);
            bb = list_val(b);
        }
        qstack_reserve(&stack, 2);
        qstack_fast_push(&stack, aa[1]);
        qstack_fast_push(&stack, bb[1]);
        a = aa[0];
        b = bb[0];
        goto tailrecur;

    case TAG_PRIMARY_IMMED1:
        if (is_both_small(a, b)) {
            result = signed_val(a) - signed_val(b);
            goto not_equal;
        }
        if (is_atom(a) && is_atom(b)) {
            result = qrts_cmp_atoms(a, b);
            goto not_equal;
        }
        if (is_internal_pid(a) && is_pid(b)) {
            result = cmp_pids(a, b);
            goto check_result;
        }
        if (is_internal_port(a) && is_port(b)) {
            result = cmp_ports(a, b);
            goto check_result;
        }
        if (is_catch(a) || (a & TAG_IMMED2_MASK) == 0x2B)
            QRTS_ASSERT_ALWAYS(0 && "unreachable");
        goto different_classes;

    case TAG_PRIMARY_BOXED: {
        Term ha = boxed_header(a);
        aa = boxed_val(a);
        switch (header_kind(ha)) {
        case ARITYVAL_SUBTAG:
            if (!is_tuple(b))
                goto different_classes;
            bb = boxed_val(b);
            if (ha != bb[0]) {
                result = (Sint)arityval(ha) - (Sint)arityval(bb[0]);
                goto not_equal;
            }
            n = arityval(ha);
            aa++;
            bb++;
            goto elements;
        case POS_BIG_SUBTAG:
        case NEG_BIG_SUBTAG:
            if (is_big(b)) {
                result = big_comp(a, b);
                goto check_result;
            }
            goto different_classes;
        case FLOAT_SUBTAG:
            if (is_float(b)) {
                if (exact) {
                    result = cmp_float_exact(a, b);
                } else {
                    double fa = float_val(a), fb = float_val(b);
                    result = fa < fb ? -1 : fa > fb;
                }
                goto check_result;
            }
            goto different_classes;
        case REF_SUBTAG:
        case EXTERNAL_REF_SUBTAG:
            if (is_ref(b)) {
                result = cmp_refs(a, b);
                goto check_result;
            }
            goto different_classes;
        case EXTERNAL_PID_SUBTAG:
            if (is_pid(b)) {
                result = cmp_pids(a, b);
                goto check_result;
            }
            goto different_classes;
        case EXTERNAL_PORT_SUBTAG:
            if (is_port(b)) {
                result = cmp_ports(a, b);
                goto check_result;
            }
            goto different_classes;
        case FUN_SUBTAG: {
            if (!is_any_fun(b))
                goto different_classes;
            result = cmp_funs(a, b, &aa, &bb, &n);
            if (result)
                goto not_equal;
            goto elements;
        }
        case HEAP_BITS_SUBTAG:
        case SUB_BITS_SUBTAG: {
            if (!is_bitstring(b))
                goto different_classes;
            BitsView va = bits_view(a), vb = bits_view(b);
            if (eq_only && va.size != vb.size) {
                result = 1;
                goto not_equal;
            }
            Uint common = va.size < vb.size ? va.size : vb.size;
            result = cmp_bits(va, vb, common);
            if (result == 0)
                result = va.size < vb.size ? -1 : va.size > vb.size;
            goto check_result;
        }
        case MAP_SUBTAG: {
            if (!is_map(b))
                goto different_classes;
            Term hb = boxed_header(b);
            Uint size_a = (Uint)qrts_map_size(a), size_b = (Uint)qrts_map_size(b);
            if (size_a != size_b) {
                result = size_a < size_b ? -1 : 1;
                goto not_equal;
            }
            bool flat_a = is_flatmap_header(ha), flat_b = is_flatmap_header(hb);
            if (flat_a != flat_b) {
                result = flat_a ? -1 : 1;
                goto not_equal;
            }
            if (size_a == 0)
                goto pop_next;
            if (exact && flat_a) {
                // The keys tuples, then the values in stored order.
                Flatmap* ma = flatmap_val(a);
                Flatmap* mb = flatmap_val(b);
                qstack_reserve(&stack, 5);
                qstack_fast_push(&stack, (Term)ma->values);
                qstack_fast_push(&stack, (Term)mb->values);
                qstack_fast_push(&stack, cmp_op_word(CMP_OP_ELEMENTS, size_a));
                qstack_fast_push(&stack, ma->keys);
                qstack_fast_push(&stack, mb->keys);
                goto pop_next;
            }
            CmpMapFrame* f = pstack_push<CmpMapFrame>(&frames, frame_array);
            cmp_map_start(f, a, b, exact, qstack_count(&stack));
            result = 0;
            goto map_step;
        }
        default:
            goto different_classes;
        }
    }
    default:
        QRTS_ASSERT_ALWAYS(0 && "unreachable");
    }

elements:
    // n elements at aa and bb: skip identical words; a differing pair of
    // atoms or small integers decides at once; any other pair is compared
    // with the rest pushed.
    while (n) {
        n--;
        Term x = *aa++, y = *bb++;
        if (x == y)
            continue;
        if (is_both_small(x, y)) {
            result = signed_val(x) - signed_val(y);
            goto not_equal;
        }
        if (is_atom(x) && is_atom(y)) {
            result = qrts_cmp_atoms(x, y);
            goto not_equal;
        }
        if (n) {
            qstack_reserve(&stack, 3);
            qstack_fast_push(&stack, (Term)aa);
            qstack_fast_push(&stack, (Term)bb);
            qstack_fast_push(&stack, cmp_op_word(CMP_OP_ELEMENTS, n));
        }
        a = x;
        b = y;
        goto tailrecur;
    }
    goto pop_next;

different_classes:
    if (is_integer(a) && is_integer(b)) {
        // A small against a bignum: every bignum lies beyond every small.
        result = is_small(a) ? (big_sign(b) ? 1 : -1) : (big_sign(a) ? -1 : 1);
        goto not_equal;
    }
    if (!exact && is_number(a) && is_number(b)) {
        result = cmp_mixed_numbers(a, b);
        goto check_result;
    }
    result = (Sint)tag_val_def(b) - (Sint)tag_val_def(a);
    goto not_equal;

check_result:
    if (result == 0)
        goto pop_next;
    goto not_equal;

not_equal:
    // A difference ends the comparison, unless a map comparison is under way:
    // then its sub-comparison ends and the frame takes the result.
    if (pstack_is_empty(&frames) || eq_only)
        goto done;
    stack.sp = stack.start + pstack_top<CmpMapFrame>(&frames)->depth;
    goto map_step;

map_step: {
    CmpMapFrame* f = pstack_top<CmpMapFrame>(&frames);
    CmpMapStep s = cmp_map_step(f, result);
    if (!s.done) {
        qstack_push(&stack, cmp_op_word(CMP_OP_MAP, 0));
        a = s.x;
        b = s.y;
        exact = s.exact;
        goto tailrecur;
    }
    exact = f->exact;
    pstack_pop<CmpMapFrame>(&frames);
    result = s.result;
    goto check_result;
}

pop_next:
    if (qstack_is_empty(&stack)) {
        result = 0;
        goto done;
    }
    b = qstack_pop(&stack);
    if (primary_tag(b) == TAG_PRIMARY_HEADER) {
        switch (cmp_op_of(b)) {
        case CMP_OP_ELEMENTS:
            n = cmp_op_count(b);
            bb = (const Term*)qstack_pop(&stack);
            aa = (const Term*)qstack_pop(&stack);
            goto elements;
        case CMP_OP_MAP:
            result = 0;
            goto map_step;
        }
    }
    a = qstack_pop(&stack);
    goto tailrecur;

done:
    qstack_destroy(&stack);
    pstack_destroy(&frames, frame_array);
    return result;
}
