// The emulator flags: the early pass, the main pass and the start-up
// environment variables, as tables of the option reader (qrts_opt.h).
#include "sys/start/qrts_flags.h"

#include <cinttypes>
#include <cstdio>
#include <cstdarg>
#include <cstring>

#include "base/qrts_printf.h"
#include "drux/code/drux_load_settings.h"
#include "drux/db/qrts_db.h"
#include "drux/gc/qrts_heap_sizes.h"
#include "drux/print/qrts_logger.h"
#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_pd_settings.h"
#include "drux/proc/qrts_sched_bind.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_spawn.h"
#include "drux/proc/qrts_time_sup.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_node_tables.h"
#include "sys/common/qrts_sys_text.h"
#include "sys/common/qrts_usage.h"
#include "sys/posix/qrts_exit.h"
#include "sys/posix/qrts_opt.h"
#include "sys/start/qrts_start.h"
#include "sys/unix/qrts_sys_env.h"
#include "sys/unix/qrts_sys_init.h"

// Turns command-line words and a few environment variables into runtime settings, held in globals
// or in the caller's records. Two passes walk the same words through one option reader: the early
// one takes thread and scheduler counts, the main one skips those and handles the remaining flags.
// The check-I/O pass removes its own flags, so it has to run before the main pass, whose last row
// refuses unknown ones. The environment readers first reset their settings to defaults, so they
// have to run before the flags for the same settings. Bad values end in refuse, which does not
// return.
#define QRTS_EMULATOR_VERSION "16.3.1"

// Range limits of the flags.
#define QRTS_MAX_NO_OF_ASYNC_THREADS 1024
#define QRTS_ASYNC_THREAD_MIN_STACK_SIZE 16
#define QRTS_ASYNC_THREAD_MAX_STACK_SIZE 8192
#define QRTS_SCHED_THREAD_MIN_STACK_SIZE 20
#define QRTS_SCHED_THREAD_MAX_STACK_SIZE 8192
#define QRTS_MIN_TABLE_SIZE 1024
#define QRTS_MAX_TABLE_SIZE 134217727
#define QRTS_MIN_ATOM_TABLE_SIZE 8192
#define QRTS_MAX_ATOM_TABLE_SIZE 2147483647
#define QRTS_MAX_HEAP_SIZE_LIMIT (((Uint64)1 << 59) - 1)
// In kilobytes. Shifted left by 10, as the zdbbl row asks, it becomes 2147482624, which still fits
// a signed 32-bit integer.
#define QRTS_MAX_DIST_BUF_BUSY_LIMIT_KB 2097151
#define QRTS_MAX_NODE_TAB_DELETE_DELAY 100000000
// One more than the largest delay accepted as a number, so no number on the command line can be
// mistaken for infinity.
#define QRTS_NODE_TAB_DELETE_DELAY_INFINITY 100000001
#define QRTS_MAX_HALT_FLUSH_TIMEOUT 2147483647
#define QRTS_MAX_TIMING_LEVEL 9
// The R row accepts this release and the two before it, so 26 to 28.
#define QRTS_COMPAT_REL_DEFAULT 28

// Prints one refusal line and the usage text; the runtime ends with status 1.
QRTS_NORETURN QRTS_PRINTF_FORMAT(1, 2) static void refuse(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    qrts_vfprintf(stderr, format, args);
    va_end(args);
    // Does not return. Callers rely on this: several have no return statement after refuse, and
    // others go on to use values that were just checked.
    qrts_usage();
}

// Both passes: a flag whose value would be the next word but that is the
// last word ends with "too few arguments"; each row refuses with its own text.
static QrtsOptFamily flag_family(const QrtsOpt* table)
{
    return QrtsOptFamily{table, false, false, false, nullptr, nullptr};
}

// ---------------------------------------------------------------------------
// The early pass

// The early pass's record: the counts, and the percentages applied after it.
struct EarlyRead {
    // The same record that the number rows fill directly. The call rows get it through this
    // pointer, because the reader hands them the EarlyRead as r->data.
    QrtsEarlyArgs* e;
    // Percentages, where 100 leaves a count as it is. A repeated flag overwrites the earlier
    // value; the percentages do not multiply.
    Sint64 sched_pct, sched_online_pct;
    Sint64 dirty_cpu_pct, dirty_cpu_online_pct;
};

// The forms "a:b", "a" and ":b" of the scheduler flags, each number by the
// number policy. Returns 2, 1 or -1 by form, 0 when the text is none of them.
static int read_pair(const char* arg, Sint64* a, Sint64* b)
{
    // Holds the part before the colon as a string of its own, so that argv stays unchanged. With
    // the closing null it has room for 31 characters.
    char first[32];
    const char* colon = strchr(arg, ':');
    size_t n = colon ? (size_t)(colon - arg) : strlen(arg);
    // A longer first part is rejected, not cut short, since a shortened number would be a
    // different number.
    if (n >= sizeof first)
        return 0;
    memcpy(first, arg, n);
    first[n] = '\0';
    Uint64 x, y;
    // The full signed range is allowed here because negative values have a meaning for
    // sched_counts. They travel in unsigned variables and the casts below bring the sign back.
    bool has_a = n > 0 && qrts_opt_number(first, INT64_MIN, INT64_MAX, &x);
    // Without this check a text such as "x:4" would pass for the form ":4".
    if (n > 0 && !has_a)
        return 0;
    // Empty text has neither a number nor a colon and gives 0 here.
    if (!colon)
        return has_a ? (*a = (Sint64)x, 1) : 0;
    // Both parts are checked before either output is written. An output whose part is absent keeps
    // the caller's starting value, which sched_percentages relies on for its 100s.
    if (!qrts_opt_number(colon + 1, INT64_MIN, INT64_MAX, &y))
        return 0;
    *b = (Sint64)y;
    if (!has_a)
        return -1;
    *a = (Sint64)x;
    return 2;
}

// The texts of one scheduler kind's count flag.
struct SchedCountTexts {
    const char* bad_text;
    const char* bad_total;
    const char* bad_online;
};

// Indexed by the row's value, 0 for normal and 1 for dirty CPU schedulers. The online text takes
// the online count first and the total second, in the order sched_counts passes them.
static const SchedCountTexts sched_count_texts[2] = {
    {"bad amount of schedulers %s\n", "bad amount of schedulers %" PRId64 "\n",
     "bad amount of schedulers online %" PRId64 " (total amount of schedulers %" PRId64 ")\n"},
    {"bad amount of dirty CPU schedulers %s\n", "bad amount of dirty CPU schedulers %" PRId64 "\n",
     "bad amount of dirty CPU schedulers online %" PRId64 " (total amount of dirty CPU schedulers %" PRId64
     ")\n"},
};

// -S a:b (row value 0) and -SDcpu a:b (1). A value of 0 or below counts from
// the defaults; each flag starts from the counts the previous one left.
static bool sched_counts(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    // Examples with both defaults and current counts at 8: "4" gives 4:4, ":2" gives 8:2, "-2"
    // gives 6:6, and "0:-2" gives 8:6.
    QrtsEarlyArgs* e = ((EarlyRead*)r->data)->e;
    const SchedCountTexts* texts = &sched_count_texts[row->value];
    // Both kinds share the code below. Only the pair of counts that is read and written differs;
    // the defaults counted from are those of the normal schedulers in both cases.
    int* total = row->value ? &e->dirty_cpu_schedulers : &e->schedulers;
    int* online = row->value ? &e->dirty_cpu_schedulers_online : &e->schedulers_online;
    Sint64 tot = 0, onln = 0;
    int form = read_pair(arg, &tot, &onln);
    if (form == 0)
        refuse(texts->bad_text, arg);
    // With only the online part given, the total goes back to the default and does not keep what
    // an earlier flag set.
    if (form == -1)
        tot = e->default_schedulers;
    // With only a total, the online count stays as it was unless the total is smaller. A total of
    // 0 or below is smaller than any current count, so it is copied and the online count is taken
    // from its default in the same way.
    if (form == 1)
        onln = *online < tot ? *online : tot;
    // Zero means the default itself and a negative value that many fewer: with a default of 8, -2
    // gives 6.
    Sint64 new_total = tot > 0 ? tot : e->default_schedulers + tot;
    Sint64 new_online = onln > 0 ? onln : e->default_schedulers_online + onln;
    // The text shows the number as it was typed, not the computed one: with a default of 8, "-9"
    // is reported as -9 although the total came to -1.
    if (new_total < 1 || new_total > QRTS_MAX_NO_OF_SCHEDULERS)
        refuse(texts->bad_total, tot);
    // Compared with the new total, so both counts are worked out before either is stored. From
    // defaults of 8, "4:6" is refused here.
    if (new_online < 1 || new_online > new_total)
        refuse(texts->bad_online, new_online, new_total);
    *total = (int)new_total;
    *online = (int)new_online;
    return true;
}

// -SP p:q (row value 0) and -SDPcpu p:q (1): percentages of the schedulers
// and of those online, none negative.
static bool sched_percentages(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    // The percentages are only recorded. They are applied after the last flag, so -SP gives the
    // same result before and after -S.
    EarlyRead* er = (EarlyRead*)r->data;
    Sint64 p = 100, q = 100;
    switch (read_pair(arg, &p, &q)) {
    case 2:
        break;
    case 1:
        // A single percentage also lowers the online count, but does not raise it: "50" means
        // 50:50 and "150" means 150:100. Without this, halving the total alone could leave more
        // schedulers online than exist.
        q = p < 100 ? p : 100;
        break;
    case -1:
        p = 100;
        break;
    default:
        return false;
    }
    // Returning false leaves both percentages untouched and makes the reader refuse the flag with
    // the row's own text.
    if (p < 0 || q < 0)
        return false;
    *(row->value ? &er->dirty_cpu_pct : &er->sched_pct) = p;
    *(row->value ? &er->dirty_cpu_online_pct : &er->sched_online_pct) = q;
    return true;
}

// Longer names stand before the shorter names they start with: SP, SDcpu, SDPcpu and SDio before
// SD or S, and SD before S. Keep this order when adding rows, because SD refuses its word and S
// reads its value as scheduler counts.
static const QrtsOpt early_flags[] = {
    QRTS_OPT_ROW_NUMBER("A", QRTS_OPT_VAR(qrts_async_max_threads), 0, QRTS_MAX_NO_OF_ASYNC_THREADS,
                        "bad number of async threads %s\n"),
    QrtsOpt{.name = "SP", .kind = QRTS_OPT_CALL, .value = 0, .call = sched_percentages,
            .refusal = "bad schedulers percentage specifier %s\n"},
    QrtsOpt{.name = "SDcpu", .kind = QRTS_OPT_CALL, .value = 1, .call = sched_counts},
    QrtsOpt{.name = "SDPcpu", .kind = QRTS_OPT_CALL, .value = 1, .call = sched_percentages,
            .refusal = "bad dirty CPU schedulers percentage specifier %s\n"},
    QRTS_OPT_ROW_NUMBER("SDio", QRTS_OPT_FIELD(QrtsEarlyArgs, dirty_io_schedulers), 1,
                        QRTS_MAX_NO_OF_DIRTY_IO_SCHEDULERS, "bad number of dirty I/O schedulers %s\n"),
    QRTS_OPT_ROW_REFUSE("SD", "bad or missing dirty scheduler specifier: %s\n", QRTS_OPT_SHOW_WORD),
    QrtsOpt{.name = "S", .kind = QRTS_OPT_CALL, .value = 0, .call = sched_counts},
    QrtsOpt{.name = "dcg", .kind = QRTS_OPT_NUMBER, .target = QRTS_OPT_FIELD(QrtsEarlyArgs, max_dcg), .min = 0,
            .max = INT32_MAX, .refusal = "bad decentralized counter groups limit: %s\n",
            .refusal_number = "bad decentralized counter groups limit: %" PRId64 "\n"},
    QrtsOpt{.name = "rg", .kind = QRTS_OPT_NUMBER, .target = QRTS_OPT_FIELD(QrtsEarlyArgs, max_reader_groups),
            .min = 0, .max = INT32_MAX, .refusal = "bad reader groups limit: %s\n",
            .refusal_number = "bad reader groups limit: %" PRId64 "\n"},
    QRTS_OPT_ROW_SET_EXACT("ssrct", QRTS_OPT_FIELD(QrtsEarlyArgs, skip_read_topology), 1),
    QRTS_OPT_ROW_SET("sct", QRTS_OPT_FIELD(QrtsEarlyArgs, skip_read_topology), 1),
    QRTS_OPT_ROW_END,
};

// Percentages above this make any scheduler count exceed the maximum.
#define QRTS_SCHED_PCT_LIMIT ((Sint64)(QRTS_MAX_NO_OF_SCHEDULERS + 1) * 100)

// Runs once, after all early flags are read, and settles the final counts. Normal schedulers come
// first because the dirty ones are limited by them.
static void apply_percentages(EarlyRead* er)
{
    QrtsEarlyArgs* e = er->e;
    if (er->sched_pct != 100 || er->sched_online_pct != 100) {
        Sint64 total = e->schedulers;
        // The percentage is tested alone first, which keeps the product small. Together the two
        // tests mean that the division below gives no more than QRTS_MAX_NO_OF_SCHEDULERS.
        if (er->sched_pct >= QRTS_SCHED_PCT_LIMIT || total * er->sched_pct >= QRTS_SCHED_PCT_LIMIT)
            refuse("bad schedulers percentage %" PRId64 " (total amount of schedulers %" PRId64 ")\n",
                   er->sched_pct, total);
        // The division drops the fraction: 50 percent of 5 gives 2. A result of 0, as for 50
        // percent of 1, is raised to 1 below.
        Sint64 new_total = total * er->sched_pct / 100;
        if (new_total < 1)
            new_total = 1;
        Sint64 online = e->schedulers_online;
        // Each percentage applies to its own count, and the online result must fit the new total.
        // With 8 schedulers all online, "50:50" gives 4:4, while "50:100" would keep 8 online of 4
        // and is refused.
        if (er->sched_online_pct >= QRTS_SCHED_PCT_LIMIT || online * er->sched_online_pct / 100 > new_total)
            refuse("bad schedulers online percentage %" PRId64 " (total amount of schedulers %" PRId64
                   ", online %" PRId64 ")\n",
                   er->sched_online_pct, new_total, online);
        // Can reach 0 for a small percentage; the store below then uses 1.
        Sint64 new_online = online * er->sched_online_pct / 100;
        e->schedulers = (int)new_total;
        e->schedulers_online = (int)(new_online < 1 ? 1 : new_online);
    }
    if (er->dirty_cpu_pct != 100 || er->dirty_cpu_online_pct != 100) {
        // Any percentage from the limit on gives more dirty schedulers than
        // normal ones, which the clamp below removes anyway.
        Sint64 p = er->dirty_cpu_pct < QRTS_SCHED_PCT_LIMIT ? er->dirty_cpu_pct : QRTS_SCHED_PCT_LIMIT;
        Sint64 q = er->dirty_cpu_online_pct < QRTS_SCHED_PCT_LIMIT ? er->dirty_cpu_online_pct : QRTS_SCHED_PCT_LIMIT;
        // Dirty counts are not refused for being too large, as the normal ones are; the limits
        // that follow bring them down.
        e->dirty_cpu_schedulers = (int)((Sint64)e->dirty_cpu_schedulers * p / 100);
        e->dirty_cpu_schedulers_online = (int)((Sint64)e->dirty_cpu_schedulers_online * q / 100);
    }
    // These limits apply even when no percentage was given, so that -S alone also lowers the dirty
    // counts: with -S 4:2 and dirty counts of 8:8 the result is 4:2.
    if (e->dirty_cpu_schedulers > e->schedulers)
        e->dirty_cpu_schedulers = e->schedulers;
    // A small percentage can round down to 0, so the lower bound is applied here too, and again
    // for the online count.
    if (e->dirty_cpu_schedulers < 1)
        e->dirty_cpu_schedulers = 1;
    if (e->dirty_cpu_schedulers_online > e->schedulers_online)
        e->dirty_cpu_schedulers_online = e->schedulers_online;
    if (e->dirty_cpu_schedulers_online < 1)
        e->dirty_cpu_schedulers_online = 1;
}

// The caller has to fill in the default and current counts of e first, since the scheduler flags
// and the percentages start from them.
void qrts_early_args(int argc, char** argv, QrtsEarlyArgs* e)
{
    // All four percentages start at 100, so without a percentage flag the scaling steps are
    // skipped.
    EarlyRead er = {e, 100, 100, 100, 100};
    const QrtsOptFamily family = flag_family(early_flags);
    // Words that are not flags and flags of the main pass are passed over.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (argv[i][0] == '-')
            qrts_opt_read(&family, argc, argv, &i, e, &er);
    // Has to follow the loop, because a later -S or -SDcpu would otherwise replace counts that had
    // already been scaled.
    apply_percentages(&er);
}

// ---------------------------------------------------------------------------
// The main pass

// -B followed by a word beginning c, d or i takes that word as -Bc, -Bd or
// -Bi; otherwise the break handler is off.
static bool break_next_word(QrtsOptRead* r, const QrtsOpt* row, const char* unused)
{
    // Only the first letter of the next word counts, so after -B the word "data" is taken as d. If
    // -B is the last word, c is null and nothing is taken.
    QrtsMainArgs* v = (QrtsMainArgs*)r->record;
    const char* next = *r->index + 1 < r->argc ? r->argv[*r->index + 1] : nullptr;
    char c = next ? next[0] : '\0';
    if (c == 'c' || c == 'd' || c == 'i')
        (*r->index)++;
    // The letter d and the absence of a letter have the same effect; they differ only in whether
    // the next word was used up above. That step matters, since the main pass ends with the usage
    // text on a word without a dash.
    if (c == 'i')
        ignore_break = 1;
    else if (c == 'c')
        replace_intr = 1;
    else
        v->have_break_handler = 0;
    return true;
}

// -c alone takes the next word only when it is exactly true or false;
// otherwise time correction is off.
static bool time_correction_next_word(QrtsOptRead* r, const QrtsOpt* row, const char* unused)
{
    // A next word that is neither true nor false stays in place and is read as the next word of
    // the command line.
    QrtsMainArgs* v = (QrtsMainArgs*)r->record;
    const char* next = *r->index + 1 < r->argc ? r->argv[*r->index + 1] : nullptr;
    bool given = next && (strcmp(next, "true") == 0 || strcmp(next, "false") == 0);
    if (given)
        (*r->index)++;
    // The first letter is enough here, because given already means that the word is exactly true
    // or false. It also guards against a null next.
    v->time_correction = given && next[0] == 't';
    return true;
}

// -fn followed by the encoding letter and, after u or a, a warning letter.
static bool filename_encoding(QrtsOptRead* r, const QrtsOpt* row, const char* unused)
{
    // The text attached to the flag name, so "-fnue" leaves "ue" here.
    const char* s = r->rest;
    // Latin-1 has no choice of warning: the setting is fixed and characters after the l are not
    // looked at.
    if (s[0] == 'l') {
        qrts_set_user_requested_filename_encoding(QRTS_FILENAME_LATIN1, QRTS_FILENAME_WARNING_WARNING);
        return true;
    }
    // Empty text is refused here as well, so s[1] below can be read: at worst it is the closing
    // null.
    if (s[0] != 'u' && s[0] != 'a')
        refuse("bad filename encoding %s, can be (l,u or a, optionally followed by w, i or e)\n", s);
    int type;
    // No letter means the same as w, so "-fnu" equals "-fnuw". Characters after this one are not
    // looked at.
    switch (s[1]) {
    case '\0':
    case 'w':
        type = QRTS_FILENAME_WARNING_WARNING;
        break;
    case 'i':
        type = QRTS_FILENAME_WARNING_IGNORE;
        break;
    case 'e':
        type = QRTS_FILENAME_WARNING_ERROR;
        break;
    // As refuse does not return, type has a value on every path that reaches the call below.
    default:
        refuse("bad type of warnings for wrongly coded filename: %s\n", s + 1);
    }
    qrts_set_user_requested_filename_encoding(s[0] == 'u' ? QRTS_FILENAME_UTF8 : QRTS_FILENAME_AUTOMATIC, type);
    return true;
}

// -hpds: the size goes to the process-dictionary setting, which rounds it.
static bool pd_initial_size(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    Uint64 n;
    // The setting is called only for a number from 1 to INT32_MAX. If the number is bad or the
    // setting turns it down, the reader refuses the flag with the row's text.
    return qrts_opt_number(arg, 1, INT32_MAX, &n) && qrts_pd_set_initial_size((Sint64)n);
}

// -hmqd: message-queue data on or off the heap, the other mark cleared.
static bool message_queue_data(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    bool on_heap = strcmp(arg, "on_heap") == 0;
    if (!on_heap && strcmp(arg, "off_heap") != 0)
        return false;
    // Both marks are cleared before one is set, so a later -hmqd replaces an earlier one and the
    // two marks do not add up.
    qrts_default_spo_flags &= ~(Uint32)(QRTS_SPO_ON_HEAP_MSGQ | QRTS_SPO_OFF_HEAP_MSGQ);
    qrts_default_spo_flags |= on_heap ? QRTS_SPO_ON_HEAP_MSGQ : QRTS_SPO_OFF_HEAP_MSGQ;
    return true;
}

// -hmax: a size that is not below the minimum heap size (0: no limit).
static bool max_heap_size(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    Uint64 n;
    if (!qrts_opt_number(arg, 0, QRTS_MAX_HEAP_SIZE_LIMIT, &n))
        return false;
    // The minimum is the one in force at this point of the command line, so an earlier -hms or -h
    // counts. Zero is let through because it stands for no limit.
    if (n != 0 && n < H_MIN_SIZE)
        refuse("max heap size (%s) is not allowed to be smaller than min heap size (%d)\n", arg, (int)H_MIN_SIZE);
    H_MAX_SIZE = (Uint)n;
    return true;
}

// -n: one of s, d, a, for the two port settings.
static bool port_ops(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    // The test for empty text has to come first: strchr also finds the closing null of "sda" and
    // would accept an empty argument.
    if (arg[0] == '\0' || arg[1] != '\0' || !strchr("sda", arg[0]))
        return false;
    // Both settings are written each time, so d clears the two of them and a later -n fully
    // replaces an earlier one.
    qrts_port_synchronous_ops = arg[0] == 's';
    qrts_port_schedule_all_ops = arg[0] == 'a';
    return true;
}

// -P and -Q: "legacy" or a table size (-Q also marks the size as given).
static bool table_size(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    QrtsMainArgs* v = (QrtsMainArgs*)r->record;
    // The row's value picks the table: 0 for processes, 1 for ports.
    bool ports = row->value;
    // The word "legacy" sets only its mark; the size, and for ports the mark of a given size, stay
    // as they are.
    if (strcmp(arg, "legacy") == 0) {
        *(ports ? &v->port_table_legacy : &v->process_table_legacy) = 1;
        return true;
    }
    Uint64 n;
    if (!qrts_opt_number(arg, QRTS_MIN_TABLE_SIZE, QRTS_MAX_TABLE_SIZE, &n))
        return false;
    *(ports ? &v->port_table_size : &v->process_table_size) = (Uint)n;
    // The mark tells a chosen port table size from the default. QMB_MAX_PORTS sets it too.
    if (ports)
        v->port_table_size_given = 1;
    return true;
}

static bool printable_characters(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    // Just the two exact words are accepted; anything else returns false and is refused with the
    // row's text.
    bool unicode = strcmp(arg, "unicode") == 0;
    if (!unicode && strcmp(arg, "latin1") != 0)
        return false;
    qrts_set_printable_characters(unicode ? QRTS_PRINTABLE_UNICODE : QRTS_PRINTABLE_LATIN1);
    return true;
}

QRTS_NORETURN static bool print_version(QrtsOptRead* r, const QrtsOpt* row, const char* unused)
{
    // Each name brings its own leading comma and the print starts at list + 1, giving
    // "SMP,ASYNC_THREADS". The joined text takes 19 of the 64 bytes with its null; longer
    // additions need a larger array.
    static const char* const features[] = {",SMP", ",ASYNC_THREADS"};
    char list[64] = "";
    for (const char* f : features)
        strcat(list, f);
    qrts_fprintf(stderr, "Quimbo (%s) (DRUX) emulator version " QRTS_EMULATOR_VERSION "\n", list + 1);
    // Ends the runtime with status 0, so words after -V are not read.
    qrts_exit(0, nullptr);
}

// -W: the first character picks the atom of logger warnings.
static bool warning_map(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    // Later characters do not matter: "w" and "warning" choose the same atom. Empty text falls to
    // the default case and is refused.
    switch (arg[0]) {
    case 'e':
        qrts_error_logger_warnings = am_error;
        return true;
    case 'w':
        qrts_error_logger_warnings = am_warning;
        return true;
    case 'i':
        qrts_error_logger_warnings = am_info;
        return true;
    default:
        return false;
    }
}

// The scheduler-tuning setters; the row's value is the scheduler type.
static bool busy_wait_threshold(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    // The setter returns 0 on success. Any other result becomes false here, and the row's text
    // then names the kind of scheduler.
    return qrts_sched_set_busy_wait_threshold((int)row->value, arg) == 0;
}

static bool wakeup_threshold(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    // Serves three rows, swt, swtdcpu and swtdio, which differ in the scheduler type and the
    // refusal text.
    return qrts_sched_set_wakeup_other_threshold((int)row->value, arg) == 0;
}

static bool wakeup_strategy(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    // Used by the sws row alone, with the normal scheduler type.
    return qrts_sched_set_wakeup_other_type((int)row->value, arg) == 0;
}

static bool wake_cleanup_threshold(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    // This threshold has no scheduler type, so the row's value is not used.
    return qrts_sched_set_wake_cleanup_threshold(arg) == 0;
}

static bool bind_type(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    // The reason for a failure is known only here, so this function refuses by itself and its row
    // has no refusal text.
    int res = qrts_init_scheduler_bind_type_string(arg);
    if (res == QRTS_INIT_SCHED_BIND_TYPE_SUCCESS)
        return true;
    const char* text = res == QRTS_INIT_SCHED_BIND_TYPE_NOT_SUPPORTED           ? "not supported"
                       : res == QRTS_INIT_SCHED_BIND_TYPE_ERROR_NO_CPU_TOPOLOGY ? "no cpu topology available"
                       : res == QRTS_INIT_SCHED_BIND_TYPE_ERROR_BAD_TYPE        ? "invalid type"
                                                                                 : "undefined error";
    refuse("setting scheduler bind type '%s' failed: %s\n", arg, text);
}

// -stbt: only an unknown type is refused.
static bool bind_type_tolerant(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    // Results such as no support or no CPU topology count as accepted, so start-up goes on where
    // -sbt would end it.
    return qrts_init_scheduler_bind_type_string(arg) != QRTS_INIT_SCHED_BIND_TYPE_ERROR_BAD_TYPE;
}

static bool cpu_topology(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    int res = qrts_init_cpu_topology_string(arg);
    // As with bind_type, the text depends on the error code, so the refusal is made here and the
    // row has none.
    if (res != QRTS_INIT_CPU_TOPOLOGY_OK)
        refuse("bad cpu topology '%s': %s\n", arg, qrts_cpu_topology_error_text(res));
    return true;
}

// -scl true also stops balancing by utilization.
static bool compact_load(QrtsOptRead* r, const QrtsOpt* row, const char* arg)
{
    bool on = strcmp(arg, "true") == 0;
    if (!on && strcmp(arg, "false") != 0)
        return false;
    qrts_sched_compact_load = on;
    // Only true touches the balancing setting; false does not switch balancing back on. A later
    // -sub can still change it.
    if (on)
        qrts_sched_balance_util = 0;
    return true;
}

// Like the other choice tables, it ends with an entry whose word is null.
static const QrtsOptChoice time_warp_modes[] = {{"no_time_warp", QRTS_NO_TIME_WARP_MODE},
                                                {"single_time_warp", QRTS_SINGLE_TIME_WARP_MODE},
                                                {"multi_time_warp", QRTS_MULTI_TIME_WARP_MODE},
                                                {nullptr, 0}};

// The word "true" is a second name for "line_counters": both store 4.
static const QrtsOptChoice coverage_modes[] = {{"true", 4}, {"false", 0}, {"function", 1}, {"function_counters", 2},
                                               {"line", 3}, {"line_counters", 4}, {nullptr, 0}};

// The levels rise from 0 to 6 with the length of the wait.
static const QrtsOptChoice busy_wait_levels[] = {{"none", 0},      {"very_short", 1}, {"short", 2},
                                                 {"medium", 3},    {"long", 4},       {"very_long", 5},
                                                 {"extremely_long", 6}, {nullptr, 0}};

// Extends the zdntgc row, which otherwise takes numbers, with a word stored as the value just past
// its range.
static const QrtsOptChoice node_tab_delay_words[] = {{"infinity", QRTS_NODE_TAB_DELETE_DELAY_INFINITY},
                                                     {nullptr, 0}};

// The zhft row takes numbers from 0 up, so -1 cannot come from a number and marks infinity without
// a clash.
static const QrtsOptChoice halt_flush_words[] = {{"infinity", -1}, {nullptr, 0}};

// The type is stored as the row's value, which is how one setter function can serve several
// scheduler types.
#define QRTS_OPT_SCHED_SETTER(n, fn, type, text) \
    QrtsOpt{.name = n, .kind = QRTS_OPT_CALL, .value = type, .call = fn, .refusal = text}
#define QRTS_OPT_STACK_SIZE(n, var, lo, hi, text) QRTS_OPT_ROW_NUMBER(n, QRTS_OPT_VAR(var), lo, hi, text)

// The main pass. A flag the early pass read consumes its argument here.
static const QrtsOpt main_flags[] = {
    QRTS_OPT_STACK_SIZE("a", qrts_async_thread_suggested_stack_size, QRTS_ASYNC_THREAD_MIN_STACK_SIZE,
                        QRTS_ASYNC_THREAD_MAX_STACK_SIZE, "bad stack size for async threads %s\n"),
    QRTS_OPT_ROW_SKIP("A"),
    QRTS_OPT_ROW_SET("Bi", QRTS_OPT_VAR(ignore_break), 1),
    QRTS_OPT_ROW_SET("Bc", QRTS_OPT_VAR(replace_intr), 1),
    QRTS_OPT_ROW_SET("Bd", QRTS_OPT_FIELD(QrtsMainArgs, have_break_handler), 0),
    QrtsOpt{.name = "B", .kind = QRTS_OPT_CALL, .flags = QRTS_OPT_NO_VALUE, .call = break_next_word},
    QRTS_OPT_ROW_CHOICE("C", QRTS_OPT_FIELD(QrtsMainArgs, time_warp_mode), time_warp_modes,
                        "Invalid time warp mode: %s\n"),
    QRTS_OPT_ROW_SET_EXACT("ctrue", QRTS_OPT_FIELD(QrtsMainArgs, time_correction), 1),
    QRTS_OPT_ROW_SET_EXACT("cfalse", QRTS_OPT_FIELD(QrtsMainArgs, time_correction), 0),
    QrtsOpt{.name = "c", .kind = QRTS_OPT_CALL, .flags = QRTS_OPT_EXACT | QRTS_OPT_NO_VALUE,
            .call = time_correction_next_word},
    QRTS_OPT_ROW_REFUSE("c", "Invalid time correnction value: %s\n", QRTS_OPT_SHOW_REST),
    QRTS_OPT_ROW_SET_EXACT("D", QRTS_OPT_VAR_BIT(qrts_debugger_flags, QRTS_DEBUGGER_ENABLED), 1),
    QrtsOpt{.name = "Dibpl", .kind = QRTS_OPT_BOOL, .show = QRTS_OPT_SHOW_BARE_VALUE,
            .target = QRTS_OPT_VAR_BIT(qrts_debugger_flags, QRTS_DEBUGGER_LINE_BREAKPOINTS),
            .refusal = "%s expected `true' or `false' but got: `%s'\n"},
    QRTS_OPT_ROW_REFUSE("Di", "Unknown instrumentation option %s\n", QRTS_OPT_SHOW_BARE_WORD),
    QRTS_OPT_ROW_REFUSE("D", "Unknown option %s\n", QRTS_OPT_SHOW_BARE_WORD),
    QRTS_OPT_ROW_SKIP("dcg"),
    QRTS_OPT_ROW_SET("d", QRTS_OPT_VAR(qrts_no_crash_dump), 1),
    QRTS_OPT_ROW_SET_EXACT("ec", QRTS_OPT_VAR(qrts_qts_always_compress), 1),
    QRTS_OPT_ROW_NUMBER("e", QRTS_OPT_VAR(user_requested_db_max_tabs), 0, INT32_MAX,
                        "bad maximum number of qts tables %s\n"),
    QrtsOpt{.name = "fn", .kind = QRTS_OPT_CALL, .flags = QRTS_OPT_NO_VALUE, .call = filename_encoding},
    QRTS_OPT_ROW_REFUSE("f", "%s unknown flag %s\n", QRTS_OPT_SHOW_PROGRAM),
    QRTS_OPT_ROW_NOTE("H", "The undocumented +H option has been removed (R10B-6).\n\n", QRTS_OPT_SHOW_NOTHING),
    QRTS_OPT_ROW_NUMBER("hmbs", QRTS_OPT_VAR(BIN_VH_MIN_SIZE), 1, INT32_MAX, "bad heap size %s\n"),
    QRTS_OPT_ROW_NUMBER("hms", QRTS_OPT_VAR(H_MIN_SIZE), 1, INT32_MAX, "bad heap size %s\n"),
    QRTS_OPT_ROW_CALL("hpds", pd_initial_size, "bad initial process dictionary size %s\n"),
    QRTS_OPT_ROW_CALL("hmqd", message_queue_data, "Invalid message_queue_data flag: %s\n"),
    QRTS_OPT_ROW_BOOL("hmaxk", QRTS_OPT_VAR_BIT(H_MAX_FLAGS, QRTS_H_MAX_FLAG_KILL), "bad max heap kill %s\n"),
    QRTS_OPT_ROW_BOOL("hmaxel", QRTS_OPT_VAR_BIT(H_MAX_FLAGS, QRTS_H_MAX_FLAG_ERROR_LOGGER),
                      "bad max heap error logger %s\n"),
    QRTS_OPT_ROW_BOOL("hmaxib", QRTS_OPT_VAR_BIT(H_MAX_FLAGS, QRTS_H_MAX_FLAG_INCLUDE_OHEAP_BINS),
                      "bad max heap include bins %s\n"),
    QRTS_OPT_ROW_CALL("hmax", max_heap_size, "bad max heap size %s\n"),
    QRTS_OPT_ROW_NUMBER("h", QRTS_OPT_VAR(H_MIN_SIZE), 1, INT32_MAX, "bad heap size %s\n"),
    QRTS_OPT_ROW_TEXT("i", QRTS_OPT_FIELD(QrtsMainArgs, boot_module)),
    QRTS_OPT_ROW_BOOL("JDdump", QRTS_OPT_VAR(qrts_jit_asm_dump), "bad +JDdump flag %s\n"),
    QRTS_OPT_ROW_IGNORE("JD"),
    QRTS_OPT_ROW_BOOL("JMsingle", QRTS_OPT_VAR(qrts_jit_single_map), "bad +JMsingle support flag %s\n"),
    QRTS_OPT_ROW_REFUSE("JM", "bad +JM sub-option %s\n", QRTS_OPT_SHOW_WORD),
    QRTS_OPT_ROW_CHOICE("JPcover", QRTS_OPT_VAR(qrts_coverage_mode), coverage_modes, "bad +JPcover flag %s\n"),
    QrtsOpt{.name = "JPperfdirectory", .kind = QRTS_OPT_REFUSE, .flags = QRTS_OPT_TAKES_VALUE,
            .show = QRTS_OPT_SHOW_NOTHING, .refusal = "+JPperfdirectory is not supported on this platform\n"},
    QrtsOpt{.name = "JPperf", .kind = QRTS_OPT_REFUSE, .flags = QRTS_OPT_TAKES_VALUE, .show = QRTS_OPT_SHOW_NOTHING,
            .refusal = "+JPperf is not supported on this platform\n"},
    QRTS_OPT_ROW_IGNORE("JP"),
    QRTS_OPT_ROW_NOTE("J", "invalid JIT option %s\n", QRTS_OPT_SHOW_WORD),
    QRTS_OPT_ROW_SET("L", QRTS_OPT_VAR(qrts_no_line_info), 1),
    QRTS_OPT_ROW_CALL("n", port_ops, "bad -n option %s\n"),
    QrtsOpt{.name = "P", .kind = QRTS_OPT_CALL, .value = 0, .call = table_size,
            .refusal = "bad number of processes %s\n"},
    QrtsOpt{.name = "Q", .kind = QRTS_OPT_CALL, .value = 1, .call = table_size, .refusal = "bad number of ports %s\n"},
    QRTS_OPT_ROW_CALL("pc", printable_characters, "bad range of printable characters: %s\n"),
    QRTS_OPT_ROW_BOOL("pad", QRTS_OPT_VAR_BIT(qrts_default_spo_flags, QRTS_SPO_ASYNC_DIST), "bad async dist value %s\n"),
    QRTS_OPT_ROW_REFUSE("p", "%s unknown flag %s\n", QRTS_OPT_SHOW_PROGRAM),
    QRTS_OPT_ROW_NUMBER("R", QRTS_OPT_VAR(qrts_compat_rel), QRTS_COMPAT_REL_DEFAULT - 2, QRTS_COMPAT_REL_DEFAULT,
                        "bad compatibility release number %s\n"),
    QRTS_OPT_ROW_SKIP("rg"),
    QRTS_OPT_ROW_SET("r", QRTS_OPT_VAR(qrts_qts_realloc_always_moves), 1),
    // The scheduler counts take a word of their own only when the word is
    // exactly the flag.
    QRTS_OPT_ROW_SKIP_EXACT("S"),
    QRTS_OPT_ROW_SKIP_EXACT("SP"),
    QRTS_OPT_ROW_SKIP_EXACT("SDcpu"),
    QRTS_OPT_ROW_SKIP_EXACT("SDPcpu"),
    QRTS_OPT_ROW_SKIP_EXACT("SDio"),
    QRTS_OPT_ROW_IGNORE("S"),
    QRTS_OPT_ROW_CALL("sbt", bind_type, nullptr),
    QRTS_OPT_SCHED_SETTER("sbwtdcpu", busy_wait_threshold, QRTS_SCHED_TYPE_DIRTY_CPU,
                          "bad dirty CPU scheduler busy wait threshold: %s\n"),
    QRTS_OPT_SCHED_SETTER("sbwtdio", busy_wait_threshold, QRTS_SCHED_TYPE_DIRTY_IO,
                          "bad dirty IO scheduler busy wait threshold: %s\n"),
    QRTS_OPT_SCHED_SETTER("sbwt", busy_wait_threshold, QRTS_SCHED_TYPE_NORMAL,
                          "bad scheduler busy wait threshold: %s\n"),
    QRTS_OPT_ROW_CALL("sct", cpu_topology, nullptr),
    QRTS_OPT_ROW_CALL("scl", compact_load, "bad scheduler compact load value '%s'\n"),
    QRTS_OPT_ROW_SKIP("secio"),
    QRTS_OPT_ROW_BOOL("spp", QRTS_OPT_VAR(qrts_port_parallelism), "bad port parallelism scheduling hint %s\n"),
    QRTS_OPT_ROW_CALL("stbt", bind_type_tolerant, "setting scheduler bind type '%s' failed: invalid type\n"),
    QRTS_OPT_ROW_BOOL("sub", QRTS_OPT_VAR(qrts_sched_balance_util), "bad scheduler utilization balancing  value '%s'\n"),
    QRTS_OPT_ROW_CALL("swct", wake_cleanup_threshold, "scheduler wake cleanup threshold: %s\n"),
    QRTS_OPT_SCHED_SETTER("swtdcpu", wakeup_threshold, QRTS_SCHED_TYPE_DIRTY_CPU,
                          "dirty CPU scheduler wakeup threshold: %s\n"),
    QRTS_OPT_SCHED_SETTER("swtdio", wakeup_threshold, QRTS_SCHED_TYPE_DIRTY_IO,
                          "dirty IO scheduler wakeup threshold: %s\n"),
    QRTS_OPT_SCHED_SETTER("sws", wakeup_strategy, QRTS_SCHED_TYPE_NORMAL, "scheduler wakeup strategy: %s\n"),
    QRTS_OPT_SCHED_SETTER("swt", wakeup_threshold, QRTS_SCHED_TYPE_NORMAL, "scheduler wakeup threshold: %s\n"),
    QRTS_OPT_STACK_SIZE("sssdcpu", qrts_dcpu_sched_thread_suggested_stack_size, QRTS_SCHED_THREAD_MIN_STACK_SIZE,
                        QRTS_SCHED_THREAD_MAX_STACK_SIZE, "bad stack size for dirty CPU scheduler threads %s\n"),
    QRTS_OPT_STACK_SIZE("sssdio", qrts_dio_sched_thread_suggested_stack_size, QRTS_SCHED_THREAD_MIN_STACK_SIZE,
                        QRTS_SCHED_THREAD_MAX_STACK_SIZE, "bad stack size for dirty IO scheduler threads %s\n"),
    QRTS_OPT_STACK_SIZE("sss", qrts_sched_thread_suggested_stack_size, QRTS_SCHED_THREAD_MIN_STACK_SIZE,
                        QRTS_SCHED_THREAD_MAX_STACK_SIZE, "bad stack size for scheduler threads %s\n"),
    QRTS_OPT_ROW_NUMBER("sfwi", QRTS_OPT_VAR(qrts_runq_supervision_interval), 0, INT64_MAX,
                        "bad scheduler forced wakeup interval %s\n"),
    QrtsOpt{.name = "ssrct", .kind = QRTS_OPT_IGNORE, .flags = QRTS_OPT_EXACT},  // read by the early pass
    QRTS_OPT_ROW_REFUSE("s", "bad scheduling option %s\n", QRTS_OPT_SHOW_WORD),
    QRTS_OPT_ROW_NUMBER("T", QRTS_OPT_VAR(qrts_modified_timing_level), 0, QRTS_MAX_TIMING_LEVEL,
                        "bad modified timing level %s\n"),
    QRTS_OPT_ROW_NUMBER("t", QRTS_OPT_VAR(qrts_atom_table_size), QRTS_MIN_ATOM_TABLE_SIZE, QRTS_MAX_ATOM_TABLE_SIZE,
                        "bad atom table size %s\n"),
    QrtsOpt{.name = "V", .kind = QRTS_OPT_CALL, .flags = QRTS_OPT_NO_VALUE, .call = print_version},
    QRTS_OPT_ROW_NOTE("v", "warning: -v (only in debug compiled code)\n", QRTS_OPT_SHOW_NOTHING),
    QRTS_OPT_ROW_CALL("W", warning_map, "unrecognized warning_map option %s\n"),
    QrtsOpt{.name = "zdbbl", .kind = QRTS_OPT_NUMBER, .shift = 10, .target = QRTS_OPT_VAR(qrts_dist_buf_busy_limit),
            .min = 1, .max = QRTS_MAX_DIST_BUF_BUSY_LIMIT_KB, .refusal = "Invalid dbbl limit: %s\n",
            .refusal_number = "Invalid dbbl limit: %" PRId64 "\n"},
    QrtsOpt{.name = "zdntgc", .kind = QRTS_OPT_NUMBER, .target = QRTS_OPT_FIELD(QrtsMainArgs, node_tab_delete_delay),
            .min = 0, .max = QRTS_MAX_NODE_TAB_DELETE_DELAY, .choices = node_tab_delay_words,
            .refusal = "Invalid delayed node table gc: %s\n"},
    QRTS_OPT_ROW_CHOICE("zebwt", QRTS_OPT_FIELD(QrtsMainArgs, db_spin_count), busy_wait_levels,
                        "Invalid qts busy wait threshold: %s\n"),
    QRTS_OPT_ROW_NUMBER("zosrl", QRTS_OPT_FIELD(QrtsMainArgs, outstanding_requests_limit), 1, QRTS_MAX_TABLE_SIZE,
                        "Invalid outstanding requests limit %s\n"),
    QrtsOpt{.name = "zhft", .kind = QRTS_OPT_NUMBER, .target = QRTS_OPT_VAR(qrts_halt_flush_timeout), .min = 0,
            .max = QRTS_MAX_HALT_FLUSH_TIMEOUT, .choices = halt_flush_words, .refusal = "Invalid halt flush timeout %s\n"},
    QRTS_OPT_ROW_REFUSE("z", "bad -z option %s\n", QRTS_OPT_SHOW_WORD),
    QRTS_OPT_ROW_REFUSE("", "%s unknown flag %s\n", QRTS_OPT_SHOW_PROGRAM),
    QRTS_OPT_ROW_END,
};

// Expects a line from which the check-I/O flags are already gone, since this table has no rows for
// them. The environment defaults must already be in v, or they would replace what the flags set
// here.
void qrts_main_args(int argc, char** argv, QrtsMainArgs* v)
{
    const QrtsOptFamily family = flag_family(main_flags);
    int i = 1;
    for (; i < argc; i++) {
        // The value of a flag does not come up here, because the reader moves i past it. A word
        // without a dash is therefore misplaced, and unlike the early pass this one does not pass
        // over it.
        if (argv[i][0] != '-')
            qrts_usage();
        if (strcmp(argv[i], "--") == 0) {
            // Steps over the "--" itself, so the boot arguments start with the word after it.
            i++;
            break;
        }
        qrts_opt_read(&family, argc, argv, &i, v, nullptr);
    }
    // For "qmb -P 2048 -- a b" argc is 6 and i ends at 4, leaving 2 boot arguments. Without "--" i
    // equals argc and the count is 0. The pointer leads into argv, so argv has to outlive v.
    v->boot_argc = argc - i;
    v->boot_argv = argv + i;
}

// ---------------------------------------------------------------------------
// Check-I/O's flags

#define QRTS_MAX_NO_OF_POLL_THREADS 1024

// What the check-I/O flags give before their defaults and checks.
struct CheckIoRead {
    // Zero means that the flag was not given. The numbers accept 1 and up, so a given one cannot
    // look absent; a percentage of 0 is allowed and has the same effect as none.
    Sint64 threads, sets, threads_pct, sets_pct;
    int sched_pollset;
};

// The IOPt and IOPp percentages matter only when the matching number, IOt or IOp, was not given.
static const QrtsOpt check_io_flags[] = {
    QRTS_OPT_ROW_NUMBER("IOt", QRTS_OPT_FIELD(CheckIoRead, threads), 1, QRTS_MAX_NO_OF_POLL_THREADS,
                        "bad I/O poll threads number: %s\n"),
    QRTS_OPT_ROW_NUMBER("IOp", QRTS_OPT_FIELD(CheckIoRead, sets), 1, INT32_MAX, "bad I/O pollset number: %s\n"),
    QRTS_OPT_ROW_NUMBER("IOPt", QRTS_OPT_FIELD(CheckIoRead, threads_pct), 0, 100,
                        "bad I/O poll thread percentage number: %s\n"),
    QRTS_OPT_ROW_NUMBER("IOPp", QRTS_OPT_FIELD(CheckIoRead, sets_pct), 0, 100,
                        "bad I/O pollset percentage number: %s\n"),
    QRTS_OPT_ROW_BOOL("IOs", QRTS_OPT_FIELD(CheckIoRead, sched_pollset), "bad +IOs boolean argument: %s\n"),
    QRTS_OPT_ROW_SKIP("K"),  // ignored
    QRTS_OPT_ROW_END,
};

// Changes the caller's command line: argc shrinks and argv is packed in place. It has to run
// before qrts_main_args, which would refuse these flags as unknown.
void qrts_check_io_args(int* argc, char** argv, int schedulers, QrtsCheckIoSettings* s)
{
    // The flags and their values are taken out of the command line.
    const QrtsOptFamily family = {check_io_flags, false, true, false, nullptr, nullptr};
    // Nothing given yet, except that the scheduler pollset is on unless -IOs turns it off.
    CheckIoRead io = {0, 0, 0, 0, 1};
    for (int i = 1; i < *argc && strcmp(argv[i], "--") != 0; i++) {
        // The reader may move i on to the value word, so the place of the flag itself is kept for
        // clearing.
        const int at = i;
        if (argv[i][0] == '-' && qrts_opt_read(&family, *argc, argv, &i, &io, nullptr))
            argv[at] = nullptr;
    }

    Sint64 threads = io.threads, sets = io.sets;
    // A given number wins over a percentage, and with neither there is one thread. With 8
    // schedulers, 50 percent gives 4 threads, and 10 percent gives 0, which is raised to 1 below.
    if (threads == 0)
        threads = io.threads_pct ? (Sint64)schedulers * io.threads_pct / 100 : 1;
    if (threads < 1)
        threads = 1;
    // The percentage is taken of the final thread count, so the threads must be settled first: 50
    // percent of 4 threads gives 2 pollsets.
    if (sets == 0)
        sets = io.sets_pct ? threads * io.sets_pct / 100 : 1;
    if (sets < 1)
        sets = 1;
    // A percentage of at most 100 cannot exceed the threads, so only a given -IOp can lead here.
    // For instance, "-IOp 4" alone is refused because the thread count is then 1.
    if (threads < sets)
        refuse("number of IO poll threads has to be greater or equal to the number of \nIO pollsets. "
               "Current values are set to: \n  -IOt %d -IOp %d\n",
               (int)threads, (int)sets);
    s->poll_threads = (int)threads;
    s->pollsets = (int)sets;
    s->sched_pollset = io.sched_pollset;

    // Packs the remaining words towards the front in their old order, boot arguments after "--"
    // included. argv[0] stays in place.
    int j = 1;
    for (int i = 1; i < *argc; i++)
        if (argv[i])
            argv[j++] = argv[i];
    // Clears the places past the new end, which would otherwise still hold words that were moved
    // forward.
    for (int i = j; i < *argc; i++)
        argv[i] = nullptr;
    *argc = j;
}

// ---------------------------------------------------------------------------
// Environment variables

// The number at the start of an environment variable's value, as callers
// have always read it: blanks, an optional sign, digits; what follows the
// digits is not looked at. False without digits or beyond 64 bits.
static bool read_leading_number(const char* s, Sint64* out)
{
    // The range from tab to carriage return, together with the space, is what isspace accepts in
    // the C locale. For example, " -12abc" gives -12.
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    // One sign at most is taken, so "+-5" fails here, as do empty text and a sign by itself.
    if (*s < '0' || *s > '9')
        return false;
    // The negative side reaches one further, to 2^63, so that INT64_MIN can be read. The final
    // negation is done on the unsigned value, where 2^63 does not overflow.
    Uint64 limit = negative ? (Uint64)INT64_MAX + 1 : (Uint64)INT64_MAX;
    Uint64 value = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        Uint64 digit = (Uint64)(*s - '0');
        // Checked before multiplying, so value cannot wrap around. With value 922337203685477580
        // and the positive limit, a next digit of 7 passes and an 8 is rejected.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = negative ? (Sint64)(0 - value) : (Sint64)value;
    return true;
}

// Reads a number from an environment variable: false when it is unset or
// empty. A value without a leading number, with one too large to represent
// or outside [min, max] is refused with the text of the flag that sets the
// same thing.
static bool read_env_number(const char* name, bool host, Sint64 min, Sint64 max, const char* bad_text,
                            Sint64* out)
{
    char value[256];
    Uint size = sizeof(value);
    // The two lookups return the same kind of result: 0 for unset, above 0 for found and below 0
    // for a value that does not fit the buffer.
    int res = host ? qrts_sys_explicit_host_getenv(name, value, &size)
                   : qrts_sys_explicit_8bit_getenv(name, value, &size);
    // The output is left alone here, so callers set their default first and replace it only on
    // true.
    if (res == 0 || (res > 0 && value[0] == '\0'))
        return false;
    if (res < 0)
        refuse(bad_text, "(too long)");
    // The range is tested only after a number was read, so *out is not looked at unset. When true
    // is returned, *out lies within [min, max] and callers can narrow it without loss.
    if (!read_leading_number(value, out) || *out < min || *out > max)
        refuse(bad_text, value);
    return true;
}

void qrts_read_thread_pool_size_env(void)
{
    Sint64 n;
    // Stands when the variable is unset or empty. As this overwrites the setting, the function has
    // to run before the early pass, where -A sets the same variable.
    qrts_async_max_threads = 1;
    // The whole 64-bit range is accepted and then limited, not refused: -5 gives 0 and 5000 gives
    // 1024. Text without a leading number still ends the runtime.
    if (read_env_number("QMB_THREAD_POOL_SIZE", true, INT64_MIN, INT64_MAX, "bad number of async threads %s\n", &n))
        qrts_async_max_threads =
            (int)(n < QRTS_MAX_NO_OF_ASYNC_THREADS ? (n < 0 ? 0 : n) : QRTS_MAX_NO_OF_ASYNC_THREADS);
}

void qrts_read_runtime_env(QrtsMainArgs* v)
{
    Sint64 n;
    // This default, like those below, is set before its variable is read. Run after
    // qrts_main_args, the function would undo -e and -Q.
    user_requested_db_max_tabs = 0;
    if (read_env_number("QMB_MAX_QTS_TABLES", false, 0, INT32_MAX, "bad maximum number of qts tables %s\n", &n))
        user_requested_db_max_tabs = (int)n;
    // The fullsweep default is taken modulo 65536 (70000 gives 4464).
    qrts_max_gen_gcs = 65535;
    // Negative values wrap in the same way, so -1 gives 65535. The mask keeps the result within 16
    // bits, the width that process creation uses for it.
    if (read_env_number("QMB_FULLSWEEP_AFTER", false, INT32_MIN, INT32_MAX, "bad fullsweep_after value %s\n", &n))
        qrts_max_gen_gcs = (Uint32)n & 0xffff;
    // The default size is stored with the mark cleared, so a size of 65536 from the variable or
    // from -Q can still be told from the default.
    v->port_table_size = 65536;
    v->port_table_size_given = 0;
    if (read_env_number("QMB_MAX_PORTS", false, QRTS_MIN_TABLE_SIZE, QRTS_MAX_TABLE_SIZE, "bad number of ports %s\n",
                        &n)) {
        v->port_table_size = (Uint)n;
        v->port_table_size_given = 1;
    }
}
