// The option reader.
#include "sys/posix/qrts_opt.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/qrts_printf.h"

// A whole decimal word with an optional leading '-': its sign and magnitude,
// and whether the magnitude fits 64 bits. False for anything else.
static bool read_decimal(const char* s, bool* negative, Uint64* magnitude, bool* fits)
{
    *negative = *s == '-';
    if (*negative)
        s++;
    // Refuses the empty word and also a lone "-", whose sign has been skipped by now.
    if (*s == '\0')
        return false;
    *magnitude = 0;
    *fits = true;
    // The scan goes on after an overflow, so that a later non-digit still makes the word no number
    // at all.
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return false;
        Uint64 digit = (Uint64)(*s - '0');
        // Tests before multiplying, so nothing wraps. After 1844674407370955161 a digit 5 still
        // fits, but a 6 does not. Once fits is false the magnitude stays frozen and means nothing.
        if (*magnitude > (UINT64_MAX - digit) / 10)
            *fits = false;
        else if (*fits)
            *magnitude = *magnitude * 10 + digit;
    }
    return true;
}

// A number beyond 64 signed bits is still a number here: it saturates to the nearest limit instead
// of failing.
bool qrts_opt_is_number(const char* text, Sint64* out)
{
    bool negative, fits;
    Uint64 magnitude;
    if (!read_decimal(text, &negative, &magnitude, &fits))
        return false;
    // The negative side reaches one further, to INT64_MIN. Negating in unsigned arithmetic avoids
    // a signed overflow there.
    if (fits && magnitude <= (negative ? (Uint64)INT64_MAX + 1 : (Uint64)INT64_MAX))
        *out = negative ? (Sint64)(0 - magnitude) : (Sint64)magnitude;
    else
        *out = negative ? INT64_MIN : INT64_MAX;
    return true;
}

// A negative number comes out as its two's complement bits. It is checked against min alone; max
// bounds the others. On false, *out is untouched.
bool qrts_opt_number(const char* text, Sint64 min, Uint64 max, Uint64* out)
{
    bool negative, fits;
    Uint64 magnitude;
    if (!read_decimal(text, &negative, &magnitude, &fits) || !fits)
        return false;
    if (negative && magnitude == 0)
        negative = false;  // -0 is 0
    if (negative) {
        // -magnitude >= min needs a negative min and magnitude <= -min.
        if (min >= 0 || magnitude > (Uint64)0 - (Uint64)min)
            return false;
        *out = (Uint64)0 - magnitude;
        return true;
    }
    // The min > 0 test matters: a negative min converted to unsigned would be huge and refuse
    // every ordinary number.
    if ((min > 0 && magnitude < (Uint64)min) || magnitude > max)
        return false;
    *out = magnitude;
    return true;
}

// The first row whose name begins the text wins, so a longer name must stand before a shorter one
// that begins it, unless the shorter is QRTS_OPT_EXACT. A row with a null name ends the table.
const QrtsOpt* qrts_opt_match(const QrtsOpt* table, const char* text, const char** rest)
{
    for (const QrtsOpt* row = table; row->name; row++) {
        size_t n = strlen(row->name);
        if (strncmp(text, row->name, n) != 0)
            continue;
        if ((row->flags & QRTS_OPT_EXACT) && text[n] != '\0')
            continue;
        *rest = text + n;
        return row;
    }
    return nullptr;
}

static void* target_address(const QrtsOptTarget* t, void* record)
{
    return t->global ? t->global : (byte*)record + t->offset;
}

// Size 0 means the row has no target. Otherwise size may be at most 8, since both branches copy
// through a Uint64.
static void store(const QrtsOptTarget* t, void* record, Uint64 value)
{
    if (t->size == 0)
        return;
    byte* p = (byte*)target_address(t, record);
    // Only the masked bits change: with bit 2, a word of 5 becomes 7 for a true value and stays 5
    // for a false one.
    if (t->bit) {
        Uint64 word = 0;
        memcpy(&word, p, t->size);
        word = value ? (word | t->bit) : (word & ~t->bit);
        memcpy(p, &word, t->size);
    } else {
        // Little-endian: the low bytes of the value are the field's.
        memcpy(p, &value, t->size);
    }
}

void (*qrts_opt_usage_hook)(void) QRTS_LOW_WRITE;

QRTS_NORETURN void qrts_opt_usage(void)
{
    // The hook must be set before the first refusal and must not return, because the compiler
    // assumes the next point is never reached.
    qrts_opt_usage_hook();
    __builtin_unreachable();
}

// The family's own refuse goes first; if it returns, the general message follows. Without a row
// the default text is used. The text is a format, so it must take exactly the strings its show
// case passes.
QRTS_NORETURN void qrts_opt_refuse(const QrtsOptRead* r, const QrtsOpt* row, const char* value)
{
    if (r->family->refuse)
        r->family->refuse(r, row, value);
    const char* text = row && row->refusal ? row->refusal : "%s unknown flag %s\n";
    const char* shown = value ? value : "";
    switch (row ? row->show : QRTS_OPT_SHOW_PROGRAM) {
    case QRTS_OPT_SHOW_VALUE:
        qrts_fprintf(stderr, text, shown);
        break;
    case QRTS_OPT_SHOW_WORD:
        qrts_fprintf(stderr, text, r->word);
        break;
    case QRTS_OPT_SHOW_BARE_WORD:
        qrts_fprintf(stderr, text, r->word + 1);
        break;
    case QRTS_OPT_SHOW_BARE_VALUE:
        qrts_fprintf(stderr, text, r->word + 1, shown);
        break;
    case QRTS_OPT_SHOW_PROGRAM:
        qrts_fprintf(stderr, text, r->argv[0], r->word);
        break;
    case QRTS_OPT_SHOW_REST:
        qrts_fprintf(stderr, text, r->rest);
        break;
    case QRTS_OPT_SHOW_NOTHING:
        qrts_fprintf(stderr, "%s", text);
        break;
    }
    qrts_opt_usage();
}

char* qrts_start_get_arg(char* rest, char* next, int* index)
{
    // Text attached to the flag wins over the next word: "-x5" leaves the index alone, "-x 5"
    // moves it on by one.
    if (rest[0] != '\0')
        return rest;
    if (next) {
        (*index)++;
        return next;
    }
    qrts_fprintf(stderr, "too few arguments\n");
    qrts_opt_usage();
}

const char* qrts_opt_value(QrtsOptRead* r, const QrtsOpt* row)
{
    char* next = *r->index + 1 < r->argc ? r->argv[*r->index + 1] : nullptr;
    // Must precede qrts_start_get_arg, which would end with the general "too few arguments"
    // instead of the row's refusal.
    if (!*r->rest && !next && r->family->missing_value_refused)
        qrts_opt_refuse(r, row, "");
    const int at = *r->index;
    const char* value = qrts_start_get_arg((char*)r->rest, next, r->index);
    // A moved index shows that the value was a separate word. Only its argv slot is cleared; value
    // still points at the text.
    if (*r->index != at && r->family->consume_to_null)
        r->argv[*r->index] = nullptr;
    if (r->family->dash_dash_refused && strcmp(value, "--") == 0)
        qrts_opt_refuse(r, row, "");
    return value;
}

// NUMBER: the accepted words first, then the number policy. A number out of
// range is refused with refusal_number, where the row has one.
static bool apply_number(QrtsOptRead* r, const QrtsOpt* row, const char* value, void* record)
{
    if (row->choices) {
        // An accepted word stores its value as it stands, without range check, clamp or shift.
        for (const QrtsOptChoice* c = row->choices; c->name; c++) {
            if (strcmp(value, c->name) == 0) {
                store(&row->target, record, (Uint64)c->value);
                return true;
            }
        }
    }
    // Clamping lifts the upper limit for the read only; a number that does not fit 64 bits is
    // still refused.
    Uint64 max = row->flags & QRTS_OPT_CLAMP ? UINT64_MAX : row->max;
    Uint64 n;
    if (!qrts_opt_number(value, row->min, max, &n)) {
        Sint64 shown;
        if (row->refusal_number && qrts_opt_is_number(value, &shown)) {
            qrts_fprintf(stderr, row->refusal_number, shown);
            qrts_opt_usage();
        }
        return false;
    }
    if ((row->flags & QRTS_OPT_CLAMP) && n > row->max)
        n = row->max;
    // Runs after the clamp, so with max 100 and both flags, 250 becomes 100 and then all ones.
    // Other numbers are shifted: 4 with shift 10 stores 4096.
    if ((row->flags & QRTS_OPT_UNLIMITED) && n == row->max)
        n = ~(Uint64)0;
    else
        n <<= row->shift;
    store(&row->target, record, n);
    return true;
}

bool qrts_opt_apply(QrtsOptRead* r, const QrtsOpt* row, const char* value, void* record)
{
    bool ok = true;
    switch (row->kind) {
    case QRTS_OPT_NUMBER:
        ok = apply_number(r, row, value, record);
        break;
    case QRTS_OPT_BOOL:
        ok = strcmp(value, "true") == 0 || strcmp(value, "false") == 0;
        if (ok)
            store(&row->target, record, value[0] == 't');
        break;
    case QRTS_OPT_CHOICE:
        ok = false;
        for (const QrtsOptChoice* c = row->choices; c->name && !ok; c++) {
            if (strcmp(value, c->name) == 0) {
                store(&row->target, record, (Uint64)c->value);
                ok = true;
            }
        }
        break;
    case QRTS_OPT_TEXT:
        // Stores the pointer, not a copy, so the argument text must outlive the target's use.
        store(&row->target, record, (Uint64)(UWord)value);
        break;
    case QRTS_OPT_CALL: {
        // The callback finds its record in r, so the one given here is swapped in and the old one
        // put back afterwards.
        void* saved = r->record;
        r->record = record;
        ok = row->call(r, row, value);
        r->record = saved;
        break;
    }
    default:
        break;
    }
    // The second target is zeroed only once the value has been accepted.
    if (ok && row->clear.size)
        store(&row->clear, record, 0);
    return ok;
}

// Returns false only when no row matches; a bad value ends the runtime instead. On return the
// index stands on the last word used, so the caller still has to step past it.
bool qrts_opt_read(const QrtsOptFamily* family, int argc, char** argv, int* index, void* record, void* data)
{
    QrtsOptRead r = {family, argc, argv, index, argv[*index], argv[*index] + 1, nullptr, record, data};
    const QrtsOpt* table = family->table;
    for (;;) {
        const QrtsOpt* row = qrts_opt_match(table, r.name_start, &r.rest);
        if (!row)
            return false;
        if (family->admits && !family->admits(&r, row))
            qrts_opt_refuse(&r, row, nullptr);
        const char* value = nullptr;
        switch (row->kind) {
        // Descends without recursion: the rest of the word is matched against the inner table. If
        // the row has a target, the record moves there, and inner offsets count from it.
        case QRTS_OPT_TABLE:
            if (row->target.global || row->target.size)
                r.record = target_address(&row->target, r.record);
            table = row->table;
            r.name_start = r.rest;
            continue;
        case QRTS_OPT_SET:
            store(&row->target, r.record, (Uint64)row->value);
            return true;
        case QRTS_OPT_IGNORE:
            return true;
        case QRTS_OPT_NOTE:
            qrts_fprintf(stderr, row->refusal, r.word);
            return true;
        case QRTS_OPT_REFUSE:
            // Reading the value first lets a missing one be reported as such.
            if (row->flags & QRTS_OPT_TAKES_VALUE)
                value = qrts_opt_value(&r, row);
            qrts_opt_refuse(&r, row, nullptr);
        case QRTS_OPT_SKIP:
            // Read only to move the index past a separate value word.
            qrts_opt_value(&r, row);
            return true;
        case QRTS_OPT_CALL:
            if (!(row->flags & QRTS_OPT_NO_VALUE))
                value = qrts_opt_value(&r, row);
            break;
        default:
            value = qrts_opt_value(&r, row);
            break;
        }
        if (!qrts_opt_apply(&r, row, value, r.record))
            qrts_opt_refuse(&r, row, value);
        return true;
    }
}
