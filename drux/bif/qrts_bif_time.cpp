// The wall clock and calendar conversions: time/0, date/0, universaltime/0,
// localtime/0, localtime_to_universaltime/2, universaltime_to_localtime/1,
// universaltime_to_posixtime/1, posixtime_to_universaltime/1 and now/0.
#include "drux/bif/qrts_bif.h"
#include "drux/bif/qrts_bif_system.h"
#include "drux/num/qrts_big_conv.h"
#include "drux/proc/qrts_time_util.h"
#include "drux/term/qrts_term_build.h"

// Builds a three-element tuple on the caller's heap. The values go straight into make_small, so
// each must fit a small integer.
static Term triple(process* p, Sint a, Sint b, Sint c)
{
    // One header word plus three elements; small integers are immediate and need no heap words of
    // their own.
    Term* hp = qrts_halloc(p, 4, 0);
    return qrts_bld_tuple(&hp, nullptr, 3, make_small(a), make_small(b), make_small(c));
}

// {{Y, M, D}, {H, Mi, S}}.
static Term date_time(process* p, const Sint dt[6])
{
    // Two 3-tuples of 4 words each and the outer pair of 3 make 11. The three builds advance the
    // same hp, so a change to the shape must change this count too.
    Term* hp = qrts_halloc(p, 11, 0);
    Term date = qrts_bld_tuple(&hp, nullptr, 3, make_small(dt[0]), make_small(dt[1]), make_small(dt[2]));
    Term time = qrts_bld_tuple(&hp, nullptr, 3, make_small(dt[3]), make_small(dt[4]), make_small(dt[5]));
    return qrts_bld_tuple(&hp, nullptr, 2, date, time);
}

// The six small integers of {{Y, M, D}, {H, Mi, S}}; false for any other term.
// The conversions check their ranges.
static bool read_date_time(Term t, Sint dt[6])
{
    if (!is_tuple_arity(t, 2))
        return false;
    for (int half = 0; half < 2; half++) {
        // Word 0 of a tuple is its arity header, so the date is at index 1 and the time at index
        // 2.
        Term part = tuple_val(t)[1 + half];
        if (!is_tuple_arity(part, 3))
            return false;
        for (int i = 0; i < 3; i++) {
            Term v = tuple_val(part)[1 + i];
            if (!is_small(v))
                return false;
            // The date fills dt[0..2] and the time dt[3..5]: the minute, half 1 and i 1, lands in
            // dt[4]. A failure further on leaves dt partly written, so callers use it only after
            // true.
            dt[3 * half + i] = signed_val(v);
        }
    }
    return true;
}

Term time_0(process* p, Term* args, QrtsCodePtr I)
{
    int h, mi, s;
    get_time(&h, &mi, &s);
    return triple(p, h, mi, s);
}

Term date_0(process* p, Term* args, QrtsCodePtr I)
{
    int y, m, d;
    get_date(&y, &m, &d);
    return triple(p, y, m, d);
}

// A reading of the wall clock in one of the two zones.
static Term clock_reading(process* p, void (*read)(int*, int*, int*, int*, int*, int*))
{
    int v[6];
    read(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    // The clock readers fill ints while date_time takes Sint, so the six values are widened here.
    const Sint dt[6] = {v[0], v[1], v[2], v[3], v[4], v[5]};
    return date_time(p, dt);
}

Term universaltime_0(process* p, Term* args, QrtsCodePtr I) { return clock_reading(p, get_universaltime); }
Term localtime_0(process* p, Term* args, QrtsCodePtr I) { return clock_reading(p, get_localtime); }

// The second argument says whether the local time is daylight saving time: true, false or
// undefined. Any other term fails with badarg.
Term localtime_to_universaltime_2(process* p, Term* args, QrtsCodePtr I)
{
    Sint dt[6];
    Term dst = args[1];
    if (!read_date_time(args[0], dt) || (dst != am_true && dst != am_false && dst != am_undefined))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    // Maps true to 1, false to 0 and undefined to -1.
    int isdst = dst == am_true ? 1 : dst == am_false ? 0 : -1;
    // Converts the six fields in place, so dt holds the result afterwards. Heap is taken only once
    // this has succeeded.
    if (!local_to_univ(&dt[0], &dt[1], &dt[2], &dt[3], &dt[4], &dt[5], isdst))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return date_time(p, dt);
}

Term universaltime_to_localtime_1(process* p, Term* args, QrtsCodePtr I)
{
    Sint dt[6];
    // The || order matters: dt is filled by read_date_time before univ_to_local reads and
    // overwrites it.
    if (!read_date_time(args[0], dt) || !univ_to_local(&dt[0], &dt[1], &dt[2], &dt[3], &dt[4], &dt[5]))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    return date_time(p, dt);
}

Term universaltime_to_posixtime_1(process* p, Term* args, QrtsCodePtr I)
{
    Sint dt[6];
    Sint64 seconds;
    if (!read_date_time(args[0], dt) || !univ_to_seconds(dt[0], dt[1], dt[2], dt[3], dt[4], dt[5], &seconds))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Uint sz = 0;
    // Called without a heap pointer, this only computes the words the integer needs; the second
    // call, with the same value, builds it in exactly that space.
    qrts_bld_sint64(nullptr, &sz, seconds);
    Term* hp = qrts_halloc(p, sz, 0);
    return qrts_bld_sint64(&hp, nullptr, seconds);
}

Term posixtime_to_universaltime_1(process* p, Term* args, QrtsCodePtr I)
{
    Sint64 seconds;
    // Seconds are read as a signed 64-bit value, so times before the epoch are accepted as
    // negative numbers.
    if (!term_to_Sint64(args[0], &seconds))
        return qrts_bif_fail(p, QRTS_FREASON_BADARG);
    Sint dt[6];
    (void)seconds_to_univ(seconds, &dt[0], &dt[1], &dt[2], &dt[3], &dt[4], &dt[5]);
    return date_time(p, dt);
}

Term now_0(process* p, Term* args, QrtsCodePtr I)
{
    Uint mega, sec, micro;
    get_now(&mega, &sec, &micro);
    return triple(p, (Sint)mega, (Sint)sec, (Sint)micro);
}
