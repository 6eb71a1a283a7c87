// The option reader: one engine for every family of command-line options,
// the emulator flags of start-up (early and main pass) and the -M flags of
// the allocators today, the -IO flags of check-I/O and the -J flags of the
// JIT as they arrive. A family is a table of rows; each row names an option
// and says how its value is read, where the value goes and how the option
// is refused.
//
// Matching. The text of a word after its dash is matched against a table's
// row names as a prefix, in table order, so a longer name stands before a
// shorter one with the same beginning: ORDER MATTERS in every table. A row
// marked QRTS_OPT_EXACT matches only when its name is the whole text; a row
// with an empty name matches whatever is left. A QRTS_OPT_TABLE row matches
// the text after its name against a table of its own.
//
// Values. A row that takes a value reads it from the rest of the word after
// its name or, when that is empty, from the next word, which the option
// consumes. The family says what a missing next word gives.
//
// Numbers. One policy for every number of every family: the value is the
// number as a whole, in decimal with an optional leading minus sign, and it
// lies within the row's range. Anything else ("12x", "0x10", "abc", the
// empty word, a number beyond 64 bits, a number out of range) is refused
// with the row's own text, all alike.
//
// Refusals. A refused option prints one line to standard error and the
// usage text, and the runtime ends with status 1 (qrts_opt_usage).
#pragma once

#include <cstddef>

#include "base/qrts_base.h"

struct QrtsOpt;
struct QrtsOptRead;

enum QrtsOptKind : byte {
    QRTS_OPT_SET,     // no value: stores `value` (with a bit target: sets the bit)
    QRTS_OPT_NUMBER,  // a number in [min, max] (see the flags), times 2^shift
    QRTS_OPT_BOOL,    // "true" or "false": 1 or 0 (a bit target: set or cleared)
    QRTS_OPT_CHOICE,  // one of the names in `choices`: its value
    QRTS_OPT_TEXT,    // the value's text itself, as a const char*
    QRTS_OPT_SKIP,    // the value is consumed; nothing changes (read elsewhere)
    QRTS_OPT_IGNORE,  // no value; nothing changes
    QRTS_OPT_CALL,    // `call` reads the value (none with QRTS_OPT_NO_VALUE)
    QRTS_OPT_NOTE,    // no value: prints `refusal` as a warning and goes on
    QRTS_OPT_REFUSE,  // refused (after reading a value with QRTS_OPT_TAKES_VALUE)
    QRTS_OPT_TABLE,   // the text after the name is matched against `table`
};

// Row flags.
#define QRTS_OPT_EXACT 0x1        // the name must be the whole text
#define QRTS_OPT_CLAMP 0x2        // NUMBER: a number above max is stored as max
#define QRTS_OPT_UNLIMITED 0x4    // NUMBER: max itself stands for no limit (all ones)
#define QRTS_OPT_NO_VALUE 0x8     // CALL: reads no value
#define QRTS_OPT_TAKES_VALUE 0x10 // REFUSE: reads a value before refusing
#define QRTS_OPT_MARK1 0x20       // marks that a family's own hooks interpret
#define QRTS_OPT_MARK2 0x40

// What the conversions of a refusal text show, in order.
enum QrtsOptShow : byte {
    QRTS_OPT_SHOW_VALUE,       // %s: the value
    QRTS_OPT_SHOW_WORD,        // %s: the whole word
    QRTS_OPT_SHOW_BARE_WORD,   // %s: the word without its dash
    QRTS_OPT_SHOW_BARE_VALUE,  // %s %s: the word without its dash, the value
    QRTS_OPT_SHOW_PROGRAM,     // %s %s: the program name, the word
    QRTS_OPT_SHOW_REST,        // %s: the text after the row's name
    QRTS_OPT_SHOW_NOTHING,
};

// Where a value goes: a variable, or a field of the record being filled.
struct QrtsOptTarget {
    void* global = nullptr;  // the variable; null: the field at `offset` of the record
    Uint32 offset = 0;
    Uint32 size = 0;  // bytes: 0 (nowhere), 1, 2, 4 or 8; a table row's record: its size
    Uint64 bit = 0;   // non-zero: this bit of the word rather than the word
};

#define QRTS_OPT_VAR(v) QrtsOptTarget{&(v), 0, sizeof(v), 0}
#define QRTS_OPT_VAR_BIT(v, b) QrtsOptTarget{&(v), 0, sizeof(v), (Uint64)(b)}
#define QRTS_OPT_FIELD(type, f) QrtsOptTarget{nullptr, (Uint32)offsetof(type, f), sizeof(((type*)0)->f), 0}
#define QRTS_OPT_NOWHERE QrtsOptTarget{nullptr, 0, 0, 0}

// A name a CHOICE row accepts, or a word a NUMBER row accepts besides
// numbers; a table of them ends with a null name.
struct QrtsOptChoice {
    const char* name;
    Sint64 value;
};

// Reads the value (null for QRTS_OPT_NO_VALUE) into r->record; false refuses
// the value with the row's text.
typedef bool (*QrtsOptCall)(QrtsOptRead* r, const QrtsOpt* row, const char* value);

struct QrtsOpt {
    const char* name = nullptr;
    QrtsOptKind kind = QRTS_OPT_SET;
    byte flags = 0;
    QrtsOptShow show = QRTS_OPT_SHOW_VALUE;
    byte shift = 0;  // NUMBER: the number counts units of 2^shift
    QrtsOptTarget target = {};
    Sint64 min = 0;
    Uint64 max = 0;
    Sint64 value = 0;  // SET: what is stored; CALL: a parameter of the call
    const QrtsOptChoice* choices = nullptr;
    QrtsOptCall call = nullptr;
    const QrtsOpt* table = nullptr;
    const char* refusal = nullptr;         // the refusal text
    const char* refusal_number = nullptr;  // NUMBER: a number out of range, shown as a Sint64
    QrtsOptTarget clear = {};              // set to 0 once the value is taken (a "still the default" mark)
};

// Rows. The macros fill what each kind uses.
#define QRTS_OPT_ROW_SET(n, t, v) QrtsOpt{.name = n, .kind = QRTS_OPT_SET, .target = t, .value = v}
#define QRTS_OPT_ROW_SET_EXACT(n, t, v) \
    QrtsOpt{.name = n, .kind = QRTS_OPT_SET, .flags = QRTS_OPT_EXACT, .target = t, .value = v}
#define QRTS_OPT_ROW_NUMBER(n, t, lo, hi, text) \
    QrtsOpt{.name = n, .kind = QRTS_OPT_NUMBER, .target = t, .min = lo, .max = hi, .refusal = text}
#define QRTS_OPT_ROW_BOOL(n, t, text) QrtsOpt{.name = n, .kind = QRTS_OPT_BOOL, .target = t, .refusal = text}
#define QRTS_OPT_ROW_CHOICE(n, t, c, text) \
    QrtsOpt{.name = n, .kind = QRTS_OPT_CHOICE, .target = t, .choices = c, .refusal = text}
#define QRTS_OPT_ROW_TEXT(n, t) QrtsOpt{.name = n, .kind = QRTS_OPT_TEXT, .target = t}
#define QRTS_OPT_ROW_SKIP(n) QrtsOpt{.name = n, .kind = QRTS_OPT_SKIP}
#define QRTS_OPT_ROW_SKIP_EXACT(n) QrtsOpt{.name = n, .kind = QRTS_OPT_SKIP, .flags = QRTS_OPT_EXACT}
#define QRTS_OPT_ROW_IGNORE(n) QrtsOpt{.name = n, .kind = QRTS_OPT_IGNORE}
#define QRTS_OPT_ROW_CALL(n, fn, text) QrtsOpt{.name = n, .kind = QRTS_OPT_CALL, .call = fn, .refusal = text}
#define QRTS_OPT_ROW_NOTE(n, text, how) QrtsOpt{.name = n, .kind = QRTS_OPT_NOTE, .show = how, .refusal = text}
#define QRTS_OPT_ROW_REFUSE(n, text, how) \
    QrtsOpt{.name = n, .kind = QRTS_OPT_REFUSE, .show = how, .refusal = text}
#define QRTS_OPT_ROW_TABLE(n, t, sub) QrtsOpt{.name = n, .kind = QRTS_OPT_TABLE, .target = t, .table = sub}
#define QRTS_OPT_ROW_END QrtsOpt{.name = nullptr}

// A family: its table and what differs between families.
struct QrtsOptFamily {
    const QrtsOpt* table;
    // A value whose option is the last word: "too few arguments" (false), or
    // a refused empty value (true).
    bool missing_value_refused;
    // Consumed words become null, to be squeezed out by the caller.
    bool consume_to_null;
    // The value "--" is refused.
    bool dash_dash_refused;
    // The family's own refusal line, for every refusal when set; value null:
    // the option itself (no row, or a REFUSE row). Never returns.
    void (*refuse)(const QrtsOptRead* r, const QrtsOpt* row, const char* value);
    // Whether a matched row may apply to the record (before its value is read).
    bool (*admits)(const QrtsOptRead* r, const QrtsOpt* row);
};

// One word being read.
struct QrtsOptRead {
    const QrtsOptFamily* family;
    int argc;
    char** argv;
    int* index;              // argv[*index] is the word; consumed values move it
    char* word;
    const char* name_start;  // where the text matched against the current table starts
    const char* rest;        // the text after the matched row's name
    void* record;            // the record whose fields the targets name
    void* data;              // the family's own
};

// Reads the word argv[*index] (beginning with '-') of the family into
// record: false when no row matched it (the word is left alone).
bool qrts_opt_read(const QrtsOptFamily* family, int argc, char** argv, int* index, void* record, void* data);

// The row of `table` that text matches, and the text after its name; null
// when none does.
const QrtsOpt* qrts_opt_match(const QrtsOpt* table, const char* text, const char** rest);

// The value of a row that takes one (the rest of the word or the next word).
const char* qrts_opt_value(QrtsOptRead* r, const QrtsOpt* row);

// The argument of a flag that takes one: the rest of the word when it is not
// empty; else the next word (then *index moves past it); else "too few
// arguments" and the usage text.
char* qrts_start_get_arg(char* rest, char* next, int* index);

// Stores value into record as the row says: false when the row refuses it.
bool qrts_opt_apply(QrtsOptRead* r, const QrtsOpt* row, const char* value, void* record);

// The number policy: true when text is a whole decimal number (optional
// leading '-') within [min, max]; *out is the number as a Sint64 (a value
// above INT64_MAX, possible when max allows it, as its 64 bits).
bool qrts_opt_number(const char* text, Sint64 min, Uint64 max, Uint64* out);

// Whether text is a whole decimal number at all (in range or not); its
// value, when it fits 64 signed bits, in *out.
bool qrts_opt_is_number(const char* text, Sint64* out);

// Refuses: the family's line, or the row's text with what it shows; then the
// usage text. Value null: the option itself.
// Upward hook into the usage text (sys/common/qrts_usage.h, qrts_usage),
// filled by start-up (sys/start/qrts_layers.cpp, the threads' first step)
// before any option is read: prints the usage text to standard error and
// ends the runtime with status 1.
extern void (*qrts_opt_usage_hook)(void);
// Every refusal ends here: the hook, which does not return.
QRTS_NORETURN void qrts_opt_usage(void);

QRTS_NORETURN void qrts_opt_refuse(const QrtsOptRead* r, const QrtsOpt* row, const char* value);
