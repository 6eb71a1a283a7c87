// The emulator flags: the early pass, the main pass and the start-up
// environment variables.
#include "sys/common/qrts_flags.h"

#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drux/term/qrts_atom.h"
#include "drux/proc/qrts_cpu_topology.h"
#include "drux/proc/qrts_pd_settings.h"
#include "drux/print/qrts_printf.h"
#include "drux/proc/qrts_sched_bind.h"
#include "drux/proc/qrts_sched_settings.h"
#include "drux/proc/qrts_time_sup.h"
#include "sys/posix/qrts_exit.h"
#include "sys/common/qrts_start.h"
#include "sys/posix/qrts_sys_env.h"
#include "sys/common/qrts_sys_text.h"
#include "sys/common/qrts_usage.h"

// Turns the emulator's command line and environment variables into runtime settings, partly in the
// caller's structs and partly in globals. The early pass scans the words without consuming them
// and settles scheduler counts, async threads and group limits; the check-I/O pass cuts its own
// flags out of argv; the main pass walks what remains, steps over the values the early pass has
// read and hands the rest to the boot arguments. The check-I/O pass must come before the main
// pass, which refuses those flags as unknown. The environment readers store defaults
// unconditionally, so each must run before the pass whose flags override it. A bad value ends the
// runtime through refuse, so most helpers report no errors to their callers.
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
#define QRTS_MAX_HEAP_SIZE_LIMIT ((Sint64)1 << 59)
// The limit is given in KB and stored times 1024: 2097151 * 1024 = 2147482624, still below 2^31.
#define QRTS_MAX_DIST_BUF_BUSY_LIMIT_KB 2097151
#define QRTS_MAX_NODE_TAB_DELETE_DELAY 100000000
// One past the largest delay a number can give, so only the word "infinity" leads to it.
#define QRTS_NODE_TAB_DELETE_DELAY_INFINITY 100000001
#define QRTS_MAX_HALT_FLUSH_TIMEOUT 2147483647
#define QRTS_MAX_TIMING_LEVEL 9
#define QRTS_COMPAT_REL_DEFAULT 28

// Prints one refusal line and the usage text; the runtime ends with status 1.
QRTS_NORETURN QRTS_PRINTF_FORMAT(1, 2) static void refuse(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    qrts_vfprintf(stderr, format, args);
    va_end(args);
    qrts_usage();
}

// Finds a flag's value in the rest of its word or in the next word: "-a64" and "-a 64" both give
// "64". Taking the next word advances index to it, so that the caller's loop steps over it. The
// next word is taken even when it starts with a dash. The result points into the argument strings;
// nothing is copied.
char* qrts_start_get_arg(char* rest, char* next, int* index)
{
    if (rest[0] != '\0')
        return rest;
    if (next) {
        (*index)++;
        return next;
    }
    refuse("too few arguments\n");
}

// Reads a decimal integer as atoi does (leading blanks, an optional sign,
// digits; what follows the digits is not looked at), except that a word
// without digits and a number beyond 64 bits are refused: false. *end, when
// given, is set past the digits.
static bool read_number(const char* s, Sint64* out, const char** end = nullptr)
{
    // The cast matters: isspace and isdigit are undefined for a negative char, which a byte above
    // 127 can be.
    while (isspace((byte)*s))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (!isdigit((byte)*s))
        return false;
    // The negative side reaches one further, so INT64_MIN can be read; the value is built unsigned
    // and negated only at the end.
    Uint64 limit = negative ? (Uint64)INT64_MAX + 1 : (Uint64)INT64_MAX;
    Uint64 value = 0;
    while (isdigit((byte)*s)) {
        Uint64 digit = (Uint64)(*s - '0');
        // Tests before multiplying, so value cannot wrap. For 9223372036854775807 the last step
        // has value 922337203685477580 and digit 7, and (limit - 7) / 10 is just that value:
        // accepted. With a last digit of 8 the bound is one less and the number is refused.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
        s++;
    }
    *out = negative ? (Sint64)(0 - value) : (Sint64)value;
    if (end)
        *end = s;
    return true;
}

// Text after the digits is ignored, so "64k" reads as 64. A number outside the range is still
// written to out although the result is false.
static bool read_number_in(const char* s, Sint64 min, Sint64 max, Sint64* out)
{
    return read_number(s, out) && *out >= min && *out <= max;
}

// The whole word must be the number.
static bool read_whole_number_in(const char* s, Sint64 min, Sint64 max, Sint64* out)
{
    const char* end;
    return read_number(s, out, &end) && *end == '\0' && *out >= min && *out <= max;
}

// The prefix comes first, the word second. Where one flag's name begins another's, callers must
// test the longer one first, or the shorter takes the rest of the name as its value.
static bool has_prefix(const char* prefix, const char* word)
{
    return strncmp(prefix, word, strlen(prefix)) == 0;
}

// The forms "a:b", "a" and ":b" of the scheduler flags. Returns 2, 1 or -1 by
// form, 0 when the text is none of them.
static int read_pair(const char* arg, Sint64* a, Sint64* b)
{
    const char* end;
    // "8:4" gives 2, "8" gives 1 and ":4" gives -1. What follows a lone number is ignored, so "8:"
    // and "8x" count as "8". The number missing from the text is left unset, and the caller must
    // fill it in.
    if (read_number(arg, a, &end)) {
        if (*end == ':' && read_number(end + 1, b))
            return 2;
        if (*end == ':' && isdigit((byte)end[1]))
            return 0;  // a number too large for 64 bits
        return 1;
    }
    if (arg[0] == ':' && read_number(arg + 1, b))
        return -1;
    return 0;
}

// The texts of one scheduler kind's count flag.
struct SchedCountTexts {
    // Format texts passed on to refuse: bad_text takes the argument as a string, bad_total one
    // 64-bit number, bad_online the online count and then the total. Every set of texts must keep
    // these conversions in this order.
    const char* bad_text;
    const char* bad_total;
    const char* bad_online;
};

static const SchedCountTexts normal_sched_texts = {
    "bad amount of schedulers %s\n",
    "bad amount of schedulers %" PRId64 "\n",
    "bad amount of schedulers online %" PRId64 " (total amount of schedulers %" PRId64 ")\n",
};

static const SchedCountTexts dirty_cpu_sched_texts = {
    "bad amount of dirty CPU schedulers %s\n",
    "bad amount of dirty CPU schedulers %" PRId64 "\n",
    "bad amount of dirty CPU schedulers online %" PRId64
    " (total amount of dirty CPU schedulers %" PRId64 ")\n",
};

// -S a:b and -SDcpu a:b. A value of 0 or below counts from the defaults;
// each flag starts from the counts the previous one left.
static void read_sched_counts(const char* arg, const QrtsEarlyArgs* e, const SchedCountTexts* texts,
                              int* total, int* online)
{
    Sint64 tot, onln;
    int form = read_pair(arg, &tot, &onln);
    if (form == 0)
        refuse(texts->bad_text, arg);
    // ":b" sets only the online count; the total goes back to the default, not to what an earlier
    // flag left.
    if (form == -1)
        tot = e->default_schedulers;
    // Only a total was given: the online count stays, cut down to the new total. With 8 online,
    // "4" gives 4:4. A total of 0 or below is passed on as the online value too, so with defaults
    // of 8:8 "-2" gives 6:6.
    if (form == 1)
        onln = *online < tot ? *online : tot;
    Sint64 new_total = tot > 0 ? tot : e->default_schedulers + tot;
    Sint64 new_online = onln > 0 ? onln : e->default_schedulers_online + onln;
    // The total is checked first, because the online count is then measured against it. The first
    // refusal shows the number as typed, the second the computed counts.
    if (new_total < 1 || new_total > QRTS_MAX_NO_OF_SCHEDULERS)
        refuse(texts->bad_total, tot);
    if (new_online < 1 || new_online > new_total)
        refuse(texts->bad_online, new_online, new_total);
    *total = (int)new_total;
    *online = (int)new_online;
}

// -SP p:q and -SDPcpu p:q: percentages of schedulers and schedulers online.
static void read_sched_percentages(const char* arg, const char* bad_text, Sint64* total_pct,
                                   Sint64* online_pct)
{
    Sint64 p, q;
    switch (read_pair(arg, &p, &q)) {
    case 2:
        if (p < 0 || q < 0)
            refuse(bad_text, arg);
        break;
    case 1:
        if (p < 0)
            refuse(bad_text, arg);
        // A single percentage holds for the online count as well, but not above 100: "50" means
        // 50:50 and "150" means 150:100.
        q = p < 100 ? p : 100;
        break;
    case -1:
        if (q < 0)
            refuse(bad_text, arg);
        // ":q" leaves the total at 100 percent. Upper bounds are not checked here; qrts_early_args
        // applies them once it knows the counts.
        p = 100;
        break;
    default:
        refuse(bad_text, arg);
    }
    *total_pct = p;
    *online_pct = q;
}

// -dcg n and -rg n: a limit of 0 or more.
static int read_group_limit(const char* arg, const char* bad_text, const char* bad_number)
{
    Sint64 value;
    // The result is an int. Text without a number and numbers above INT32_MAX are refused with the
    // text as typed, negative ones with the number read.
    if (!read_number(arg, &value) || value > INT32_MAX)
        refuse(bad_text, arg);
    if (value < 0)
        refuse(bad_number, value);
    return (int)value;
}

// Percentages above this make any scheduler count exceed the maximum.
#define QRTS_SCHED_PCT_LIMIT ((Sint64)(QRTS_MAX_NO_OF_SCHEDULERS + 1) * 100)

// Expects e to hold the default and current scheduler counts already, since flags may count from
// them. Words it does not know are passed over silently; the main pass judges them. Percentages
// are only remembered during the scan and applied after it, so their place relative to -S and
// -SDcpu does not matter.
void qrts_early_args(int argc, char** argv, QrtsEarlyArgs* e)
{
    Sint64 sched_pct = 100, sched_online_pct = 100;
    Sint64 dirty_cpu_pct = 100, dirty_cpu_online_pct = 100;

    for (int i = 1; i < argc; i++) {
        char* word = argv[i];
        if (strcmp(word, "--") == 0)
            break;
        // Skips the values of flags this pass does not read; they are still in the list as words
        // of their own.
        if (word[0] != '-')
            continue;
        char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        switch (word[1]) {
        case 'A': {
            char* arg = qrts_start_get_arg(word + 2, next, &i);
            Sint64 n;
            if (!read_number_in(arg, 0, QRTS_MAX_NO_OF_ASYNC_THREADS, &n))
                refuse("bad number of async threads %s\n", arg);
            qrts_async_max_threads = (int)n;
            break;
        }
        case 'S':
            // The named forms come first, then any other word starting with -SD is refused. Only
            // after that can the rest of the word be the value of plain -S, as in "-S4:2".
            if (word[2] == 'P') {
                char* arg = qrts_start_get_arg(word + 3, next, &i);
                read_sched_percentages(arg, "bad schedulers percentage specifier %s\n", &sched_pct,
                                       &sched_online_pct);
            } else if (has_prefix("-SDcpu", word)) {
                char* arg = qrts_start_get_arg(word + 6, next, &i);
                read_sched_counts(arg, e, &dirty_cpu_sched_texts, &e->dirty_cpu_schedulers,
                                  &e->dirty_cpu_schedulers_online);
            } else if (has_prefix("-SDPcpu", word)) {
                char* arg = qrts_start_get_arg(word + 7, next, &i);
                read_sched_percentages(arg, "bad dirty CPU schedulers percentage specifier %s\n",
                                       &dirty_cpu_pct, &dirty_cpu_online_pct);
            } else if (has_prefix("-SDio", word)) {
                char* arg = qrts_start_get_arg(word + 5, next, &i);
                Sint64 n;
                if (!read_number_in(arg, 1, QRTS_MAX_NO_OF_DIRTY_IO_SCHEDULERS, &n))
                    refuse("bad number of dirty I/O schedulers %s\n", arg);
                e->dirty_io_schedulers = (int)n;
            } else if (word[2] == 'D') {
                refuse("bad or missing dirty scheduler specifier: %s\n", word);
            } else {
                char* arg = qrts_start_get_arg(word + 2, next, &i);
                read_sched_counts(arg, e, &normal_sched_texts, &e->schedulers, &e->schedulers_online);
            }
            break;
        case 'd':
            if (has_prefix("-dcg", word)) {
                char* arg = qrts_start_get_arg(word + 4, next, &i);
                e->max_dcg = read_group_limit(arg, "bad decentralized counter groups limit: %s\n",
                                              "bad decentralized counter groups limit: %" PRId64 "\n");
            }
            break;
        case 'r':
            if (has_prefix("-rg", word)) {
                char* arg = qrts_start_get_arg(word + 3, next, &i);
                e->max_reader_groups = read_group_limit(arg, "bad reader groups limit: %s\n",
                                                        "bad reader groups limit: %" PRId64 "\n");
            }
            break;
        case 's':
            // Both flags keep the topology from being read from the system. The value of -sct is
            // taken later, by scheduler_flags.
            if (strcmp(word, "-ssrct") == 0 || has_prefix("-sct", word))
                e->skip_read_topology = 1;
            break;
        default:
            break;
        }
    }

    // Zero is accepted from -A and from the environment but raised here, so at least one async
    // thread is left.
    if (qrts_async_max_threads < 1)
        qrts_async_max_threads = 1;

    if (sched_pct != 100 || sched_online_pct != 100) {
        Sint64 total = e->schedulers;
        // The percentage alone is tested first, which keeps the product within 64 bits. A product
        // below the limit means that the count, rounded down, does not exceed
        // QRTS_MAX_NO_OF_SCHEDULERS.
        if (sched_pct >= QRTS_SCHED_PCT_LIMIT || total * sched_pct >= QRTS_SCHED_PCT_LIMIT)
            refuse("bad schedulers percentage %" PRId64 " (total amount of schedulers %" PRId64 ")\n",
                   sched_pct, total);
        Sint64 new_total = total * sched_pct / 100;
        // Division rounds down: 50 percent of one scheduler would be 0, and one must remain.
        if (new_total < 1)
            new_total = 1;
        Sint64 online = e->schedulers_online;
        // The online percentage applies to the online count from before, not to the new total.
        // From 8:8, "-SP 50" gives 4:4, but "-SP 50:100" asks for 8 online of 4 and is refused.
        if (sched_online_pct >= QRTS_SCHED_PCT_LIMIT ||
            online * sched_online_pct / 100 > new_total)
            refuse("bad schedulers online percentage %" PRId64 " (total amount of schedulers %" PRId64
                   ", online %" PRId64 ")\n",
                   sched_online_pct, new_total, online);
        Sint64 new_online = online * sched_online_pct / 100;
        e->schedulers = (int)new_total;
        e->schedulers_online = (int)(new_online < 1 ? 1 : new_online);
    }
    if (dirty_cpu_pct != 100 || dirty_cpu_online_pct != 100) {
        // Any percentage from the limit on gives more dirty schedulers than
        // normal ones, which the clamp below removes anyway.
        Sint64 p = dirty_cpu_pct < QRTS_SCHED_PCT_LIMIT ? dirty_cpu_pct : QRTS_SCHED_PCT_LIMIT;
        Sint64 q = dirty_cpu_online_pct < QRTS_SCHED_PCT_LIMIT ? dirty_cpu_online_pct : QRTS_SCHED_PCT_LIMIT;
        e->dirty_cpu_schedulers = (int)((Sint64)e->dirty_cpu_schedulers * p / 100);
        e->dirty_cpu_schedulers_online = (int)((Sint64)e->dirty_cpu_schedulers_online * q / 100);
    }
    // Runs after the normal counts are final. Dirty CPU counts above the normal ones are cut down
    // without a message, so "-S 4:4" also limits 8 dirty CPU schedulers to 4; then each count is
    // raised to at least 1.
    if (e->dirty_cpu_schedulers > e->schedulers)
        e->dirty_cpu_schedulers = e->schedulers;
    if (e->dirty_cpu_schedulers < 1)
        e->dirty_cpu_schedulers = 1;
    if (e->dirty_cpu_schedulers_online > e->schedulers_online)
        e->dirty_cpu_schedulers_online = e->schedulers_online;
    if (e->dirty_cpu_schedulers_online < 1)
        e->dirty_cpu_schedulers_online = 1;
}

// Accepts exactly "true" and "false". On anything else value is left alone, and the -c flag uses
// the false result to try its other forms.
static bool read_bool(const char* arg, int* value)
{
    if (strcmp(arg, "true") == 0)
        *value = 1;
    else if (strcmp(arg, "false") == 0)
        *value = 0;
    else
        return false;
    return true;
}

static void set_bit(Uint* word, Uint bit, int on)
{
    *word = on ? (*word | bit) : (*word & ~bit);
}

QRTS_NORETURN static void unknown_flag(const char* word)
{
    refuse("%s unknown flag %s\n", qrts_program_name, word);
}

QRTS_NORETURN static void print_version(void)
{
    static const char* const features[] = {",SMP", ",ASYNC_THREADS"};
    // Each feature starts with a comma and the print skips the first one by starting at list + 1.
    // The joined texts, commas and end mark included, must fit in the 64 bytes.
    char list[64] = "";
    for (const char* f : features)
        strcat(list, f);
    qrts_fprintf(stderr, "Quimbo (%s) (DRUX) emulator version " QRTS_EMULATOR_VERSION "\n", list + 1);
    qrts_exit(0, nullptr);
}

// -P and -Q: "legacy" or a table size.
static void read_table_size(const char* arg, const char* bad_text, Uint* size, int* legacy,
                            int* size_given)
{
    // "legacy" sets only its flag and leaves the size and size_given as they are; a number in turn
    // does not touch the legacy flag.
    if (strcmp(arg, "legacy") == 0) {
        *legacy = 1;
        return;
    }
    Sint64 n;
    if (!read_number_in(arg, QRTS_MIN_TABLE_SIZE, QRTS_MAX_TABLE_SIZE, &n))
        refuse(bad_text, arg);
    *size = (Uint)n;
    // Null for -P, whose caller does not record whether a size was given.
    if (size_given)
        *size_given = 1;
}

// An integer stack size in kilowords.
static int read_stack_size(const char* arg, Sint64 min, Sint64 max, const char* bad_text)
{
    Sint64 n;
    if (!read_number_in(arg, min, max, &n))
        refuse(bad_text, arg);
    return (int)n;
}

// The test order matters: -hmaxk, -hmaxel and -hmaxib must precede -hmax, which begins all three.
// Whatever matches no named form is read as plain -h with a size, so a mistyped name is refused as
// a bad heap size. The offset added to word must equal the length of the flag tested.
static void heap_flags(char* word, char* next, int* i, QrtsMainArgs* v)
{
    char* arg;
    Sint64 n;
    int on;
    if (has_prefix("-hmbs", word)) {
        arg = qrts_start_get_arg(word + 5, next, i);
        if (!read_number_in(arg, 1, INT32_MAX, &n))
            refuse("bad heap size %s\n", arg);
        BIN_VH_MIN_SIZE = (Uint)n;
    } else if (has_prefix("-hms", word)) {
        arg = qrts_start_get_arg(word + 4, next, i);
        if (!read_number_in(arg, 1, INT32_MAX, &n))
            refuse("bad heap size %s\n", arg);
        H_MIN_SIZE = (Uint)n;
    } else if (has_prefix("-hpds", word)) {
        arg = qrts_start_get_arg(word + 5, next, i);
        // Only the number format is checked here; the setter decides on the range and its refusal
        // gives the same message.
        if (!read_number(arg, &n) || !qrts_pd_set_initial_size(n))
            refuse("bad initial process dictionary size %s\n", arg);
    } else if (has_prefix("-hmqd", word)) {
        arg = qrts_start_get_arg(word + 5, next, i);
        if (strcmp(arg, "on_heap") == 0) {
            // The two queue flags exclude each other, so each choice clears the other bit before
            // setting its own. The last -hmqd on the command line holds.
            qrts_default_spo_flags &= ~QRTS_SPO_OFF_HEAP_MSGQ;
            qrts_default_spo_flags |= QRTS_SPO_ON_HEAP_MSGQ;
        } else if (strcmp(arg, "off_heap") == 0) {
            qrts_default_spo_flags &= ~QRTS_SPO_ON_HEAP_MSGQ;
            qrts_default_spo_flags |= QRTS_SPO_OFF_HEAP_MSGQ;
        } else {
            refuse("Invalid message_queue_data flag: %s\n", arg);
        }
    } else if (has_prefix("-hmaxk", word)) {
        arg = qrts_start_get_arg(word + 6, next, i);
        if (!read_bool(arg, &on))
            refuse("bad max heap kill %s\n", arg);
        set_bit(&H_MAX_FLAGS, QRTS_H_MAX_FLAG_KILL, on);
    } else if (has_prefix("-hmaxel", word)) {
        arg = qrts_start_get_arg(word + 7, next, i);
        if (!read_bool(arg, &on))
            refuse("bad max heap error logger %s\n", arg);
        set_bit(&H_MAX_FLAGS, QRTS_H_MAX_FLAG_ERROR_LOGGER, on);
    } else if (has_prefix("-hmaxib", word)) {
        arg = qrts_start_get_arg(word + 7, next, i);
        if (!read_bool(arg, &on))
            refuse("bad max heap include bins %s\n", arg);
        set_bit(&H_MAX_FLAGS, QRTS_H_MAX_FLAG_INCLUDE_OHEAP_BINS, on);
    } else if (has_prefix("-hmax", word)) {
        arg = qrts_start_get_arg(word + 5, next, i);
        if (!read_number_in(arg, 0, QRTS_MAX_HEAP_SIZE_LIMIT - 1, &n))
            refuse("bad max heap size %s\n", arg);
        // Zero is exempt from the comparison. The minimum is the one in force when this word is
        // read: after "-hms 500", "-hmax 400" is refused.
        if (n != 0 && (Uint)n < H_MIN_SIZE)
            refuse("max heap size (%s) is not allowed to be smaller than min heap size (%d)\n", arg,
                   (int)H_MIN_SIZE);
        H_MAX_SIZE = (Uint)n;
    } else {
        arg = qrts_start_get_arg(word + 2, next, i);
        if (!read_number_in(arg, 1, INT32_MAX, &n))
            refuse("bad heap size %s\n", arg);
        H_MIN_SIZE = (Uint)n;
    }
}

// Options fall into the groups D, M and P. Unknown D and P options are passed over, an unknown M
// option is refused, and any other letter only prints a line while start-up goes on. An option
// passed over does not consume a following word.
static void jit_flags(char* word, char* next, int* i)
{
    const char* sub = word + 2;
    char* arg;
    int on;
    if (has_prefix("Ddump", sub)) {
        arg = qrts_start_get_arg(word + 7, next, i);
        if (!read_bool(arg, &on))
            refuse("bad +JDdump flag %s\n", arg);
        qrts_jit_asm_dump = on;
    } else if (sub[0] == 'D') {
        // Other -JD options are not used by this build.
    } else if (has_prefix("Msingle", sub)) {
        arg = qrts_start_get_arg(word + 9, next, i);
        if (!read_bool(arg, &on))
            refuse("bad +JMsingle support flag %s\n", arg);
        qrts_jit_single_map = on;
    } else if (sub[0] == 'M') {
        refuse("bad +JM sub-option %s\n", word);
    } else if (has_prefix("Pcover", sub)) {
        // "true" stands for the same mode as "line_counters", and "false" for 0.
        static const struct {
            const char* name;
            int mode;
        } modes[] = {{"true", 4},  {"false", 0},         {"function", 1},
                     {"function_counters", 2}, {"line", 3}, {"line_counters", 4}};
        arg = qrts_start_get_arg(word + 8, next, i);
        for (const auto& m : modes) {
            if (strcmp(arg, m.name) == 0) {
                qrts_coverage_mode = m.mode;
                // A match leaves the function, so reaching the line after the loop means that no
                // name fitted.
                return;
            }
        }
        refuse("bad +JPcover flag %s\n", arg);
    } else if (has_prefix("Pperfdirectory", sub)) {
        // Tested before "Pperf", which is its prefix. The value is fetched first, so a flag
        // without one is refused for that instead.
        qrts_start_get_arg(word + 16, next, i);
        refuse("+JPperfdirectory is not supported on this platform\n");
    } else if (has_prefix("Pperf", sub)) {
        qrts_start_get_arg(word + 7, next, i);
        refuse("+JPperf is not supported on this platform\n");
    } else if (sub[0] == 'P') {
        // Other -JP options are not used by this build.
    } else {
        qrts_fprintf(stderr, "invalid JIT option %s\n", word);
    }
}

// Picks the setting by the letters after -s. Names that begin another must come later: bwt after
// bwtdcpu and bwtdio, wt after wtdcpu and wtdio, ss after ssdcpu and ssdio. As elsewhere, the
// number added to word is 2 plus the length of the name.
static void scheduler_flags(char* word, char* next, int* i)
{
    const char* sub = word + 2;
    char* arg;
    int on;
    int res;
    Sint64 n;
    if (has_prefix("bt", sub)) {
        arg = qrts_start_get_arg(word + 4, next, i);
        res = qrts_init_scheduler_bind_type_string(arg);
        if (res != QRTS_INIT_SCHED_BIND_TYPE_SUCCESS) {
            const char* text = res == QRTS_INIT_SCHED_BIND_TYPE_NOT_SUPPORTED         ? "not supported"
                               : res == QRTS_INIT_SCHED_BIND_TYPE_ERROR_NO_CPU_TOPOLOGY ? "no cpu topology available"
                               : res == QRTS_INIT_SCHED_BIND_TYPE_ERROR_BAD_TYPE       ? "invalid type"
                                                                                       : "undefined error";
            refuse("setting scheduler bind type '%s' failed: %s\n", arg, text);
        }
    } else if (has_prefix("bwtdcpu", sub)) {
        arg = qrts_start_get_arg(word + 9, next, i);
        if (qrts_sched_set_busy_wait_threshold(QRTS_SCHED_TYPE_DIRTY_CPU, arg) != 0)
            refuse("bad dirty CPU scheduler busy wait threshold: %s\n", arg);
    } else if (has_prefix("bwtdio", sub)) {
        arg = qrts_start_get_arg(word + 8, next, i);
        if (qrts_sched_set_busy_wait_threshold(QRTS_SCHED_TYPE_DIRTY_IO, arg) != 0)
            refuse("bad dirty IO scheduler busy wait threshold: %s\n", arg);
    } else if (has_prefix("bwt", sub)) {
        arg = qrts_start_get_arg(word + 5, next, i);
        if (qrts_sched_set_busy_wait_threshold(QRTS_SCHED_TYPE_NORMAL, arg) != 0)
            refuse("bad scheduler busy wait threshold: %s\n", arg);
    } else if (has_prefix("ct", sub)) {
        arg = qrts_start_get_arg(word + 4, next, i);
        res = qrts_init_cpu_topology_string(arg);
        if (res != QRTS_INIT_CPU_TOPOLOGY_OK)
            refuse("bad cpu topology '%s': %s\n", arg, qrts_cpu_topology_error_text(res));
    } else if (has_prefix("cl", sub)) {
        arg = qrts_start_get_arg(word + 4, next, i);
        if (!read_bool(arg, &on))
            refuse("bad scheduler compact load value '%s'\n", arg);
        // Turning compaction on switches utilization balancing off, while turning it off leaves
        // balancing alone. The ub option below sets balancing without touching compaction, so the
        // order of the two flags counts.
        qrts_sched_compact_load = on;
        if (on)
            qrts_sched_balance_util = 0;
    } else if (has_prefix("ecio", sub)) {
        // The value is consumed but not looked at.
        qrts_start_get_arg(word + 6, next, i);
    } else if (has_prefix("pp", sub)) {
        arg = qrts_start_get_arg(word + 4, next, i);
        if (!read_bool(arg, &on))
            refuse("bad port parallelism scheduling hint %s\n", arg);
        qrts_port_parallelism = on;
    } else if (has_prefix("tbt", sub)) {
        arg = qrts_start_get_arg(word + 5, next, i);
        // Unlike bt, this form refuses only an invalid type; an unsupported binding or a missing
        // cpu topology lets start-up continue.
        if (qrts_init_scheduler_bind_type_string(arg) == QRTS_INIT_SCHED_BIND_TYPE_ERROR_BAD_TYPE)
            refuse("setting scheduler bind type '%s' failed: invalid type\n", arg);
    } else if (has_prefix("ub", sub)) {
        arg = qrts_start_get_arg(word + 4, next, i);
        if (!read_bool(arg, &on))
            refuse("bad scheduler utilization balancing  value '%s'\n", arg);
        qrts_sched_balance_util = on;
    } else if (has_prefix("wct", sub)) {
        arg = qrts_start_get_arg(word + 5, next, i);
        if (qrts_sched_set_wake_cleanup_threshold(arg) != 0)
            refuse("scheduler wake cleanup threshold: %s\n", arg);
    } else if (has_prefix("wtdcpu", sub)) {
        arg = qrts_start_get_arg(word + 8, next, i);
        if (qrts_sched_set_wakeup_other_threshold(QRTS_SCHED_TYPE_DIRTY_CPU, arg) != 0)
            refuse("dirty CPU scheduler wakeup threshold: %s\n", arg);
    } else if (has_prefix("wtdio", sub)) {
        arg = qrts_start_get_arg(word + 7, next, i);
        if (qrts_sched_set_wakeup_other_threshold(QRTS_SCHED_TYPE_DIRTY_IO, arg) != 0)
            refuse("dirty IO scheduler wakeup threshold: %s\n", arg);
    } else if (has_prefix("ws", sub)) {
        arg = qrts_start_get_arg(word + 4, next, i);
        if (qrts_sched_set_wakeup_other_type(QRTS_SCHED_TYPE_NORMAL, arg) != 0)
            refuse("scheduler wakeup strategy: %s\n", arg);
    } else if (has_prefix("wt", sub)) {
        arg = qrts_start_get_arg(word + 4, next, i);
        if (qrts_sched_set_wakeup_other_threshold(QRTS_SCHED_TYPE_NORMAL, arg) != 0)
            refuse("scheduler wakeup threshold: %s\n", arg);
    } else if (has_prefix("ssdcpu", sub)) {
        arg = qrts_start_get_arg(word + 8, next, i);
        qrts_dcpu_sched_thread_suggested_stack_size =
            read_stack_size(arg, QRTS_SCHED_THREAD_MIN_STACK_SIZE, QRTS_SCHED_THREAD_MAX_STACK_SIZE,
                            "bad stack size for dirty CPU scheduler threads %s\n");
    } else if (has_prefix("ssdio", sub)) {
        arg = qrts_start_get_arg(word + 7, next, i);
        qrts_dio_sched_thread_suggested_stack_size =
            read_stack_size(arg, QRTS_SCHED_THREAD_MIN_STACK_SIZE, QRTS_SCHED_THREAD_MAX_STACK_SIZE,
                            "bad stack size for dirty IO scheduler threads %s\n");
    } else if (has_prefix("ss", sub) && sub[2] != 'r') {
        arg = qrts_start_get_arg(word + 4, next, i);
        qrts_sched_thread_suggested_stack_size =
            read_stack_size(arg, QRTS_SCHED_THREAD_MIN_STACK_SIZE, QRTS_SCHED_THREAD_MAX_STACK_SIZE,
                            "bad stack size for scheduler threads %s\n");
    } else if (has_prefix("fwi", sub)) {
        arg = qrts_start_get_arg(word + 5, next, i);
        if (!read_number_in(arg, 0, INT64_MAX, &n))
            refuse("bad scheduler forced wakeup interval %s\n", arg);
        qrts_runq_supervision_interval = (Uint64)n;
    } else if (strcmp(sub, "srct") == 0) {
        // Read by the early pass.
    } else {
        refuse("bad scheduling option %s\n", word);
    }
}

// Reads the -z options. The values are strict to different degrees: dntgc wants the whole word to
// be a number, while dbbl, osrl and hft ignore what follows the digits.
static void distribution_flags(char* word, char* next, int* i, QrtsMainArgs* v)
{
    const char* sub = word + 2;
    char* arg;
    Sint64 n;
    if (has_prefix("dbbl", sub)) {
        arg = qrts_start_get_arg(word + 6, next, i);
        if (!read_number_in(arg, 1, QRTS_MAX_DIST_BUF_BUSY_LIMIT_KB, &n)) {
            // Reads the text again only to choose the message: a number out of range is shown as a
            // number, as 0 for "-zdbbl 0", anything else as typed.
            if (read_number(arg, &n))
                refuse("Invalid dbbl limit: %" PRId64 "\n", n);
            refuse("Invalid dbbl limit: %s\n", arg);
        }
        qrts_dist_buf_busy_limit = (Uint)n * 1024;
    } else if (has_prefix("dntgc", sub)) {
        arg = qrts_start_get_arg(word + 7, next, i);
        if (strcmp(arg, "infinity") == 0)
            v->node_tab_delete_delay = QRTS_NODE_TAB_DELETE_DELAY_INFINITY;
        else if (read_whole_number_in(arg, 0, QRTS_MAX_NODE_TAB_DELETE_DELAY, &n))
            v->node_tab_delete_delay = n;
        else
            refuse("Invalid delayed node table gc: %s\n", arg);
    } else if (has_prefix("ebwt", sub)) {
        // The index of a name is the value stored, from 0 for "none" to 6 for "extremely_long", so
        // the order is part of the meaning.
        static const char* const levels[] = {"none", "very_short", "short", "medium",
                                             "long", "very_long", "extremely_long"};
        arg = qrts_start_get_arg(word + 6, next, i);
        for (int level = 0; level < (int)(sizeof(levels) / sizeof(levels[0])); level++) {
            if (strcmp(arg, levels[level]) == 0) {
                v->db_spin_count = level;
                return;
            }
        }
        refuse("Invalid qts busy wait threshold: %s\n", arg);
    } else if (has_prefix("osrl", sub)) {
        arg = qrts_start_get_arg(word + 6, next, i);
        if (!read_number_in(arg, 1, QRTS_MAX_TABLE_SIZE, &n))
            refuse("Invalid outstanding requests limit %s\n", arg);
        v->outstanding_requests_limit = (Uint)n;
    } else if (has_prefix("hft", sub)) {
        arg = qrts_start_get_arg(word + 5, next, i);
        // Infinity is stored as -1, which no accepted number can give.
        if (strcmp(arg, "infinity") == 0)
            qrts_halt_flush_timeout = -1;
        else if (read_number_in(arg, 0, QRTS_MAX_HALT_FLUSH_TIMEOUT, &n))
            qrts_halt_flush_timeout = n;
        else
            refuse("Invalid halt flush timeout %s\n", arg);
    } else {
        refuse("bad -z option %s\n", word);
    }
}

// Each turn handles one flag, and helpers that take a value advance i to it. The early pass must
// have run, since its flags are only stepped over here. Where a flag is repeated, plain settings
// keep the last value.
void qrts_main_args(int argc, char** argv, QrtsMainArgs* v)
{
    int i = 1;
    while (i < argc) {
        char* word = argv[i];
        // Flags have consumed their values by now, so a word without a dash belongs to nothing and
        // brings up the usage text.
        if (word[0] != '-')
            qrts_usage();
        if (strcmp(word, "--") == 0) {
            i++;
            break;
        }
        char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        char* arg;
        Sint64 n;
        int on;
        switch (word[1]) {
        case 'a':
            arg = qrts_start_get_arg(word + 2, next, &i);
            qrts_async_thread_suggested_stack_size =
                read_stack_size(arg, QRTS_ASYNC_THREAD_MIN_STACK_SIZE, QRTS_ASYNC_THREAD_MAX_STACK_SIZE,
                                "bad stack size for async threads %s\n");
            break;
        case 'A':  // read by the early pass
            // Fetched only to move i past the value.
            qrts_start_get_arg(word + 2, next, &i);
            break;
        case 'B':
            if (word[2] == 'i')
                ignore_break = 1;
            else if (word[2] == 'c')
                replace_intr = 1;
            else if (word[2] == 'd')
                v->have_break_handler = 0;
            else if (next && next[0] == 'i') {
                i++;
                ignore_break = 1;
            } else if (next && next[0] == 'c') {
                i++;
                replace_intr = 1;
            } else if (next && next[0] == 'd') {
                i++;
                v->have_break_handler = 0;
            } else {
                v->have_break_handler = 0;
            }
            break;
        case 'C':
            arg = qrts_start_get_arg(word + 2, next, &i);
            if (strcmp(arg, "no_time_warp") == 0)
                v->time_warp_mode = QRTS_NO_TIME_WARP_MODE;
            else if (strcmp(arg, "single_time_warp") == 0)
                v->time_warp_mode = QRTS_SINGLE_TIME_WARP_MODE;
            else if (strcmp(arg, "multi_time_warp") == 0)
                v->time_warp_mode = QRTS_MULTI_TIME_WARP_MODE;
            else
                refuse("Invalid time warp mode: %s\n", arg);
            break;
        case 'c':
            // Three forms: "-ctrue", "-c true", and a bare -c, which turns correction off. For the
            // last, the next word is consumed only when it is exactly "true" or "false".
            if (read_bool(word + 2, &on)) {
                v->time_correction = on;
            } else if (word[2] == '\0') {
                if (next && read_bool(next, &on)) {
                    i++;
                    v->time_correction = on;
                } else {
                    v->time_correction = 0;
                }
            } else {
                refuse("Invalid time correnction value: %s\n", word + 2);
            }
            break;
        case 'D':
            if (word[2] == '\0') {
                qrts_debugger_flags |= QRTS_DEBUGGER_ENABLED;
            } else if (word[2] == 'i') {
                if (!has_prefix("bpl", word + 3))
                    refuse("Unknown instrumentation option %s\n", word + 1);
                arg = qrts_start_get_arg(word + 6, next, &i);
                if (!read_bool(arg, &on))
                    refuse("%s expected `true' or `false' but got: `%s'\n", word + 1, arg);
                // Changes only the breakpoint bit; enabling the debugger itself takes a separate
                // -D.
                if (on)
                    qrts_debugger_flags |= QRTS_DEBUGGER_LINE_BREAKPOINTS;
                else
                    qrts_debugger_flags &= ~QRTS_DEBUGGER_LINE_BREAKPOINTS;
            } else {
                refuse("Unknown option %s\n", word + 1);
            }
            break;
        case 'd':
            if (has_prefix("-dcg", word))  // read by the early pass
                qrts_start_get_arg(word + 4, next, &i);
            else
                qrts_no_crash_dump = 1;
            break;
        case 'e':
            // Only the exact word -ec asks for compression; every other -e carries a table count,
            // which replaces the one from the environment.
            if (strcmp(word + 2, "c") == 0) {
                qrts_qts_always_compress = 1;
            } else {
                arg = qrts_start_get_arg(word + 2, next, &i);
                if (!read_number_in(arg, 0, INT32_MAX, &n))
                    refuse("bad maximum number of qts tables %s\n", arg);
                user_requested_db_max_tabs = (int)n;
            }
            break;
        case 'f':
            // The letter after -fn selects the encoding. For u and a, one more letter selects how
            // wrongly coded names are treated, with w as the default; for l, further letters are
            // not looked at.
            if (!has_prefix("-fn", word))
                unknown_flag(word);
            switch (word[3]) {
            case 'l':
                qrts_set_user_requested_filename_encoding(QRTS_FILENAME_LATIN1,
                                                          QRTS_FILENAME_WARNING_WARNING);
                break;
            case 'u':
            case 'a': {
                int type;
                switch (word[4]) {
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
                default:
                    refuse("bad type of warnings for wrongly coded filename: %s\n", word + 4);
                }
                qrts_set_user_requested_filename_encoding(
                    word[3] == 'u' ? QRTS_FILENAME_UTF8 : QRTS_FILENAME_AUTOMATIC, type);
                break;
            }
            default:
                refuse("bad filename encoding %s, can be (l,u or a, optionally followed by w, i or e)\n",
                       word + 3);
            }
            break;
        case 'H':
            qrts_fprintf(stderr, "The undocumented +H option has been removed (R10B-6).\n\n");
            break;
        case 'h':
            heap_flags(word, next, &i, v);
            break;
        case 'i':
            v->boot_module = qrts_start_get_arg(word + 2, next, &i);
            break;
        case 'J':
            jit_flags(word, next, &i);
            break;
        case 'L':
            qrts_no_line_info = 1;
            break;
        case 'n':
            arg = qrts_start_get_arg(word + 2, next, &i);
            if (arg[1] != '\0')
                refuse("bad -n option %s\n", arg);
            // The two globals are set as a pair, so a later -n fully replaces an earlier one and
            // they are not both 1.
            if (arg[0] == 's') {
                qrts_port_synchronous_ops = 1;
                qrts_port_schedule_all_ops = 0;
            } else if (arg[0] == 'd') {
                qrts_port_synchronous_ops = 0;
                qrts_port_schedule_all_ops = 0;
            } else if (arg[0] == 'a') {
                qrts_port_synchronous_ops = 0;
                qrts_port_schedule_all_ops = 1;
            } else {
                refuse("bad -n option %s\n", arg);
            }
            break;
        case 'P':
            arg = qrts_start_get_arg(word + 2, next, &i);
            read_table_size(arg, "bad number of processes %s\n", &v->process_table_size,
                            &v->process_table_legacy, nullptr);
            break;
        case 'Q':
            arg = qrts_start_get_arg(word + 2, next, &i);
            read_table_size(arg, "bad number of ports %s\n", &v->port_table_size,
                            &v->port_table_legacy, &v->port_table_size_given);
            break;
        case 'p':
            if (has_prefix("-pc", word)) {
                arg = qrts_start_get_arg(word + 3, next, &i);
                if (strcmp(arg, "unicode") == 0)
                    qrts_set_printable_characters(QRTS_PRINTABLE_UNICODE);
                else if (strcmp(arg, "latin1") == 0)
                    qrts_set_printable_characters(QRTS_PRINTABLE_LATIN1);
                else
                    refuse("bad range of printable characters: %s\n", arg);
            } else if (has_prefix("-pad", word)) {
                arg = qrts_start_get_arg(word + 4, next, &i);
                if (!read_bool(arg, &on))
                    refuse("bad async dist value %s\n", arg);
                if (on)
                    qrts_default_spo_flags |= QRTS_SPO_ASYNC_DIST;
                else
                    qrts_default_spo_flags &= ~QRTS_SPO_ASYNC_DIST;
            } else {
                unknown_flag(word);
            }
            break;
        case 'R':
            arg = qrts_start_get_arg(word + 2, next, &i);
            // Accepts the default release and the two before it: 26, 27 and 28.
            if (!read_number_in(arg, QRTS_COMPAT_REL_DEFAULT - 2, QRTS_COMPAT_REL_DEFAULT, &n))
                refuse("bad compatibility release number %s\n", arg);
            qrts_compat_rel = (int)n;
            break;
        case 'r':
            if (has_prefix("-rg", word))  // read by the early pass
                qrts_start_get_arg(word + 3, next, &i);
            else
                qrts_qts_realloc_always_moves = 1;
            break;
        // The plain increment relies on the early pass, which has already refused a flag without
        // its value.
        case 'S':
            // Read by the early pass; the argument follows as a word of its
            // own only when the word is exactly the flag.
            if (strcmp(word, "-S") == 0 || strcmp(word, "-SP") == 0 || strcmp(word, "-SDcpu") == 0 ||
                strcmp(word, "-SDPcpu") == 0 || strcmp(word, "-SDio") == 0)
                i++;
            break;
        case 's':
            scheduler_flags(word, next, &i);
            break;
        case 'T':
            arg = qrts_start_get_arg(word + 2, next, &i);
            if (!read_number_in(arg, 0, QRTS_MAX_TIMING_LEVEL, &n))
                refuse("bad modified timing level %s\n", arg);
            qrts_modified_timing_level = (int)n;
            break;
        case 't':
            arg = qrts_start_get_arg(word + 2, next, &i);
            if (!read_number_in(arg, QRTS_MIN_ATOM_TABLE_SIZE, QRTS_MAX_ATOM_TABLE_SIZE, &n))
                refuse("bad atom table size %s\n", arg);
            qrts_atom_table_size = (int)n;
            break;
        case 'V':
            // Does not return, so control cannot run on into the next case.
            print_version();
        case 'v':
            qrts_fprintf(stderr, "warning: -v (only in debug compiled code)\n");
            break;
        case 'W':
            arg = qrts_start_get_arg(word + 2, next, &i);
            // Only the first letter counts: "w" and "warning" are the same.
            if (arg[0] == 'e')
                qrts_error_logger_warnings = am_error;
            else if (arg[0] == 'w')
                qrts_error_logger_warnings = am_warning;
            else if (arg[0] == 'i')
                qrts_error_logger_warnings = am_info;
            else
                refuse("unrecognized warning_map option %s\n", arg);
            break;
        case 'z':
            distribution_flags(word, next, &i, v);
            break;
        default:
            unknown_flag(word);
        }
        // i stands on the last word consumed, be it the flag or its value, so one step leads to
        // the next flag.
        i++;
    }
    // After "--" i is at the first boot word. For "emu -P 2000 -- a b" argc is 6 and i ends at 4,
    // which leaves 2 boot arguments. Without "--" i has run to the end and none are left.
    v->boot_argc = argc - i;
    v->boot_argv = argv + i;
}

#define QRTS_MAX_NO_OF_POLL_THREADS 1024

// The value of a check-I/O flag: the rest of the word or the next word,
// which is then consumed too.
static char* check_io_arg(char** argv, int argc, int* i, char* rest)
{
    char* next = *i + 1 < argc ? argv[*i + 1] : nullptr;
    // Remembers the flag's own position, so that the loop clears one slot for a joined value and
    // two for a separate one. Only the array slots are cleared; the strings stay valid, which is
    // why arg can still be returned.
    int at = *i;
    char* arg = qrts_start_get_arg(rest, next, i);
    for (int k = at; k <= *i; k++)
        argv[k] = nullptr;
    return arg;
}

// Collects the counts, then settles them and closes the gaps in argv. Zero means "not given" for
// all four numbers, so a percentage of 0 acts like an absent flag. The words left keep their
// order, and those from "--" on are not examined.
void qrts_check_io_args(int* argc, char** argv, int schedulers, QrtsCheckIoSettings* s)
{
    Sint64 threads = 0, sets = 0, threads_pct = 0, sets_pct = 0;
    s->sched_pollset = 1;
    for (int i = 1; i < *argc; i++) {
        char* word = argv[i];
        if (strcmp(word, "--") == 0)
            break;
        char* arg;
        if (has_prefix("-IOt", word)) {
            arg = check_io_arg(argv, *argc, &i, word + 4);
            if (!read_number_in(arg, 1, QRTS_MAX_NO_OF_POLL_THREADS, &threads))
                refuse("bad I/O poll threads number: %s\n", arg);
        } else if (has_prefix("-IOp", word)) {
            arg = check_io_arg(argv, *argc, &i, word + 4);
            if (!read_number_in(arg, 1, INT32_MAX, &sets))
                refuse("bad I/O pollset number: %s\n", arg);
        } else if (has_prefix("-IOPt", word)) {
            arg = check_io_arg(argv, *argc, &i, word + 5);
            if (!read_number_in(arg, 0, 100, &threads_pct))
                refuse("bad I/O poll thread percentage number: %s\n", arg);
        } else if (has_prefix("-IOPp", word)) {
            arg = check_io_arg(argv, *argc, &i, word + 5);
            if (!read_number_in(arg, 0, 100, &sets_pct))
                refuse("bad I/O pollset percentage number: %s\n", arg);
        } else if (has_prefix("-IOs", word)) {
            arg = check_io_arg(argv, *argc, &i, word + 4);
            if (!read_bool(arg, &s->sched_pollset))
                refuse("bad +IOs boolean argument: %s\n", arg);
        } else if (has_prefix("-K", word)) {
            // Removed together with its value, which is not used.
            check_io_arg(argv, *argc, &i, word + 2);
        }
    }

    // A count given outright wins over a percentage, whichever came first. With 8 schedulers,
    // "-IOPt 50" gives 4 threads.
    if (threads == 0)
        threads = threads_pct ? (Sint64)schedulers * threads_pct / 100 : 1;
    if (threads < 1)
        threads = 1;
    // Must follow the thread count, since the percentage is taken of the threads: 50 percent of 4
    // threads gives 2 poll sets.
    if (sets == 0)
        sets = sets_pct ? threads * sets_pct / 100 : 1;
    if (sets < 1)
        sets = 1;
    // A percentage of at most 100 cannot get here, only an explicit -IOp can: "-IOp 2" alone meets
    // the default of 1 thread and is refused.
    if (threads < sets)
        refuse("number of IO poll threads has to be greater or equal to the number of \nIO pollsets. "
               "Current values are set to: \n  -IOt %d -IOp %d\n",
               (int)threads, (int)sets);
    s->poll_threads = (int)threads;
    s->pollsets = (int)sets;

    // Closes the gaps in place. j does not overtake i, so no word is overwritten before it has
    // been moved; the program name in slot 0 stays.
    int j = 1;
    for (int i = 1; i < *argc; i++)
        if (argv[i])
            argv[j++] = argv[i];
    // Clears the slots behind the new end, which still hold copies of words that were moved down.
    for (int i = j; i < *argc; i++)
        argv[i] = nullptr;
    *argc = j;
}

// Reads a number from an environment variable: false when it is unset. A
// value that is not a number, is too large to represent or lies outside
// [min, max] is refused with the text of the flag that sets the same thing.
static bool read_env_number(const char* name, bool host, Sint64 min, Sint64 max,
                            const char* bad_text, Sint64* out)
{
    char value[256];
    // Passed in as the room available. A result of 0 means that the variable is unset, a negative
    // one is treated as a value too long for the buffer.
    Uint size = sizeof(value);
    int res = host ? qrts_sys_explicit_host_getenv(name, value, &size)
                   : qrts_sys_explicit_8bit_getenv(name, value, &size);
    if (res == 0)
        return false;
    if (res < 0)
        refuse(bad_text, "(too long)");
    if (!read_number_in(value, min, max, out))
        refuse(bad_text, value);
    return true;
}

// Must run before qrts_early_args, as it overwrites the number that -A sets. Numbers out of range
// are bent to the nearest limit here, where -A would refuse them: 5000 gives 1024 and -3 gives 0,
// which the early pass then raises to 1.
void qrts_read_thread_pool_size_env(void)
{
    Sint64 n;
    qrts_async_max_threads = 1;
    if (read_env_number("QMB_THREAD_POOL_SIZE", true, INT64_MIN, INT64_MAX,
                        "bad number of async threads %s\n", &n))
        qrts_async_max_threads = (int)(n < QRTS_MAX_NO_OF_ASYNC_THREADS
                                           ? (n < 0 ? 0 : n)
                                           : QRTS_MAX_NO_OF_ASYNC_THREADS);
}

// Puts a default in place first and then lets the variable replace it, whatever was stored before.
// It must therefore run before qrts_main_args, or the results of -e and -Q would be lost.
void qrts_read_runtime_env(QrtsMainArgs* v)
{
    Sint64 n;
    user_requested_db_max_tabs = 0;
    if (read_env_number("QMB_MAX_QTS_TABLES", false, 0, INT32_MAX,
                        "bad maximum number of qts tables %s\n", &n))
        user_requested_db_max_tabs = (int)n;
    // The fullsweep default is taken modulo 65536 (70000 gives 4464).
    qrts_max_gen_gcs = 65535;
    // Negative numbers wrap in the same way, so -1 gives 65535, the same as the default.
    if (read_env_number("QMB_FULLSWEEP_AFTER", false, INT32_MIN, INT32_MAX,
                        "bad fullsweep_after value %s\n", &n))
        qrts_max_gen_gcs = (Uint32)n & 0xffff;
    // The default does not count as a given size; the mark is set only by the variable below or by
    // a number after -Q.
    v->port_table_size = 65536;
    v->port_table_size_given = 0;
    if (read_env_number("QMB_MAX_PORTS", false, QRTS_MIN_TABLE_SIZE, QRTS_MAX_TABLE_SIZE,
                        "bad number of ports %s\n", &n)) {
        v->port_table_size = (Uint)n;
        v->port_table_size_given = 1;
    }
}
