// Unique integers and strictly monotonic integers.
#include "drux/term/qrts_unique.h"

#include "drux/num/qrts_big_conv.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_ref_internal.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_sched.h"

Sint64 qrts_get_min_unique_integer(void) { return MIN_SMALL; }
Sint64 qrts_get_min_unique_monotonic_integer(void) { return MIN_SMALL; }

// ---------------------------------------------------------------------------
// Unique integers

void qrts_raw_get_unique_integer(Uint64 raw[QRTS_UNIQUE_RAW_WORDS])
{
    QrtsTermSchedData* sd = qrts_term_sched_data();
    if (sd) {
        QRTS_ASSERT(sd->thr_id <= qrts_unique_layout.highest_thr_id);
        raw[0] = sd->thr_id;
        raw[1] = sd->unique++;
    } else {
        raw[0] = 0;
        // No barrier: only uniqueness matters, which the atomic increment
        // alone gives; unique integers promise no order.
        raw[1] = (Uint64)qthr_atomic_inc_read(&qrts_unique_global_counter);
    }
}

// The term's value: v - 2^59, or v + 1 with the positive flag, for
// v = t + c * 2^L (up to 64 + L bits).
static __int128 unique_value(const Uint64 raw[QRTS_UNIQUE_RAW_WORDS], int positive)
{
    const QrtsUniqueLayout* l = &qrts_unique_layout;
    Uint64 low = raw[0] | (raw[1] << l->left_shift);
    Uint64 high = (raw[1] >> l->right_shift) & l->mask;
    __int128 v = (__int128)(((unsigned __int128)high << 64) | low);
    return positive ? v + 1 : v - ((__int128)1 << 59);
}

// Every value is at least MIN_SMALL, so only the upper end decides.
static Uint unique_value_heap_size(__int128 v)
{
    if (v <= MAX_SMALL)
        return 0;
    return v >> 64 ? 3 : BIG_UINT_HEAP_SIZE;
}

Uint qrts_raw_unique_integer_heap_size(const Uint64 raw[QRTS_UNIQUE_RAW_WORDS], int positive)
{
    return unique_value_heap_size(unique_value(raw, positive));
}

Term qrts_raw_make_unique_integer(Term** hpp, const Uint64 raw[QRTS_UNIQUE_RAW_WORDS], int positive)
{
    __int128 v = unique_value(raw, positive);
    if (v <= MAX_SMALL)
        return make_small((Sint)v);
    Uint64 digits[2] = {(Uint64)v, (Uint64)(v >> 64)};
    return qrts_uint64_array_to_big(hpp, 0, digits[1] ? 2 : 1, digits);
}

// ---------------------------------------------------------------------------
// Strictly monotonic integers

Sint64 qrts_raw_get_unique_monotonic_integer(void)
{
    // Full barriers on both sides: the values follow the order in which the
    // threads' other effects are seen.
    return qthr_atomic_inc_read_mb(&qrts_unique_monotonic_counter);
}

static __int128 monotonic_value(Sint64 raw, int positive)
{
    return (__int128)raw + (positive ? 1 : -((__int128)1 << 59));
}

Uint qrts_raw_unique_monotonic_integer_heap_size(Sint64 raw, int positive)
{
    __int128 v = monotonic_value(raw, positive);
    return v >= MIN_SMALL && v <= MAX_SMALL ? 0 : BIG_UINT_HEAP_SIZE;
}

Term qrts_raw_make_unique_monotonic_integer_value(Term** hpp, Sint64 raw, int positive)
{
    __int128 v = monotonic_value(raw, positive);
    if (v >= MIN_SMALL && v <= MAX_SMALL)
        return make_small((Sint)v);
    // A 64-bit raw value moved by at most 2^59 has a magnitude below 2^64.
    bool negative = v < 0;
    Uint64 magnitude = (Uint64)(negative ? -v : v);
    return qrts_uint64_array_to_big(hpp, negative, 1, &magnitude);
}

// ---------------------------------------------------------------------------
// Built-in functions

static Term unique_make(process* p, bool monotonic, bool positive)
{
    if (monotonic) {
        Sint64 raw = qrts_raw_get_unique_monotonic_integer();
        Uint need = qrts_raw_unique_monotonic_integer_heap_size(raw, positive);
        Term* hp = need ? qrts_halloc(p, need, 0) : nullptr;
        return qrts_raw_make_unique_monotonic_integer_value(&hp, raw, positive);
    }
    Uint64 raw[QRTS_UNIQUE_RAW_WORDS];
    qrts_raw_get_unique_integer(raw);
    Uint need = qrts_raw_unique_integer_heap_size(raw, positive);
    Term* hp = need ? qrts_halloc(p, need, 0) : nullptr;
    return qrts_raw_make_unique_integer(&hp, raw, positive);
}

Term unique_integer_0(process* p, Term* args, QrtsCodePtr I) { return unique_make(p, false, false); }

Term unique_integer_1(process* p, Term* args, QrtsCodePtr I)
{
    bool monotonic = false, positive = false;
    Term list = args[0];
    for (; is_list(list); list = CDR(list_val(list))) {
        Term opt = CAR(list_val(list));
        if (opt == am_monotonic)
            monotonic = true;
        else if (opt == am_positive)
            positive = true;
        else
            break;
    }
    if (!is_nil(list)) {
        p->fail_reason = QRTS_FREASON_BADARG;
        return THE_NON_VALUE;
    }
    return unique_make(p, monotonic, positive);
}

Term qrts_debug_make_unique_integer(process* p, Term thr_id, Term value)
{
    Uint64 raw[QRTS_UNIQUE_RAW_WORDS];
    if (!term_to_Uint64(thr_id, &raw[0]) || !term_to_Uint64(value, &raw[1]))
        return THE_NON_VALUE;
    Uint need = qrts_raw_unique_integer_heap_size(raw, 0);
    Term* hp = need ? qrts_halloc(p, need, 0) : nullptr;
    return qrts_raw_make_unique_integer(&hp, raw, 0);
}

int qrts_debug_set_unique_monotonic_integer_state(Term state)
{
    Sint64 value;
    Uint64 uvalue;
    if (!term_to_Sint64(state, &value)) {
        if (!term_to_Uint64(state, &uvalue))
            return 0;
        value = (Sint64)uvalue;
    }
    // Full barriers, as every increment: later increments count from here.
    qthr_atomic_set_mb(&qrts_unique_monotonic_counter, value);
    return 1;
}

Term qrts_debug_get_unique_monotonic_integer_state(process* p)
{
    // Full barriers, as every increment: the state after the increments that
    // came before.
    Sint64 value = qthr_atomic_read_mb(&qrts_unique_monotonic_counter);
    Uint need = 0;
    qrts_bld_sint64(nullptr, &need, value);
    Term* hp = need ? qrts_halloc(p, need, 0) : nullptr;
    return qrts_bld_sint64(&hp, nullptr, value);
}
