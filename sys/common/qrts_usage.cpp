// The usage text.
#include "sys/common/qrts_usage.h"

#include <cstdio>

#include "base/qrts_printf.h"
#include "drux/proc/qrts_pd_settings.h"

#include "sys/posix/qrts_exit.h"

// Prints the command-line help to standard error and ends the process with a failure status. The
// program name is remembered early and cut down to its last path component only when the text is
// printed. The rest of the text comes from a constant table of printf formats, each stored with
// the numbers it shows, and one loop prints the entries in order. A single entry is treated apart,
// because its number is a run-time setting and not a constant. Until a name is set, the default
// below appears in the first line.
static const char* qrts_program_name = "drux";

// Keeps the pointer and makes no copy, so the string must stay valid and unchanged for as long as
// the usage text may be printed. The strings of argv meet this, as they last until the process
// ends; a buffer on the caller's stack would not.
void qrts_set_program_name(const char* argv0)
{
    // argv[0] may be null when a process is started with an empty argument list; the name held so
    // far then stays, so the pointer given to qrts_program_basename is not null.
    if (argv0)
        qrts_program_name = argv0;
}

// Returns the part of path after its last separator, as a pointer into path itself: nothing is
// allocated, and the result lives only as long as path does. "/usr/bin/drux" gives "drux", and
// "drux" comes back whole. A path that ends in a separator, such as "bin/", gives an empty string.
// The path must not be null, since the scan reads its first character at once.
const char* qrts_program_basename(const char* path)
{
    const char* base = path;
    // The scan runs to the end without stopping at the first match, so each later separator moves
    // base on and the last one decides. Slash and backslash count alike, also when mixed: in
    // "a\b/c" base moves to "b/c" and then to "c".
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

// The -hpds line shows the current initial process-dictionary size.
static const char qrts_usage_hpds_line[] = "-hpds size     set initial process dictionary size (default %d)\n";

// The text after the first line, one printed text per entry, with the values
// of its conversions (at most three, all int; unused ones are 0).
struct QrtsUsageLine {
    // A printf format, not plain text: a literal percent sign has to be written twice. It holds
    // its own line end, since the loop that prints it adds none, and it may use at most three
    // conversions.
    const char* format;
    // Taken by the conversions from left to right, so a format with one conversion reads a1 and
    // one with two reads a1 and a2. The largest value in the table, 2147483647, is the most a
    // 32-bit int can hold; a greater limit would need another type here and another conversion in
    // its format.
    int a1, a2, a3;
};

// The order of the entries is the order of the printed lines. A flag whose help runs over several
// lines has one entry for each, and the numbers belong to the entry whose format prints them,
// which is often not the one that names the flag: for -sss the second line carries 20, 8192 and
// 128 and prints "[20-8192] (default 128)". The limits and defaults are literals, not read from
// the settings they describe, so a change to a default such as the 233 words of H_MIN_SIZE has to
// be repeated here.
static const QrtsUsageLine qrts_usage_lines[] = {
    {"The flags are:\n\n", 0, 0, 0},
    {"-a size        suggest stack size in kilo words for threads\n", 0, 0, 0},
    {"               in the async-thread pool; valid range is [%d-%d]\n", 16, 8192, 0},
    {"-A number      set number of threads in async thread pool;\n", 0, 0, 0},
    {"               valid range is [1-%d]\n", 1024, 0, 0},
    {"\n", 0, 0, 0},
    {"-B[c|d|i]      set break (Ctrl+C) behavior; valid letters are:\n", 0, 0, 0},
    {"                  'c' to have Ctrl+C interrupt the Quimbo shell;\n", 0, 0, 0},
    {"                  'd' (or no extra option) to disable the break handler;\n", 0, 0, 0},
    {"                  'i' to ignore break signals\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-c bool        enable or disable time correction\n", 0, 0, 0},
    {"-C mode        set time warp mode; valid modes are:\n", 0, 0, 0},
    {"               no_time_warp | single_time_warp | multi_time_warp\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-D             enable debugging support\n", 0, 0, 0},
    {"-Dibpl bool    enable or disable instrumentation for breakpoints on lines (default true)\n", 0, 0, 0},
    {"-d             don't write a crash dump for internally detected errors\n", 0, 0, 0},
    {"               (halt(String) will still produce a crash dump)\n", 0, 0, 0},
    {"-dcg           set the limit for the number of decentralized counter groups\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-fn[u|a|l]     control how filenames are interpreted\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-hms size      set minimum heap size in words (default %d)\n", 233, 0, 0},
    {"-hmbs size     set minimum binary virtual heap size in words (default %d)\n", 32768, 0, 0},
    {"-hmax size     set maximum heap size in words (default %d)\n", 0, 0, 0},
    {"-hmaxk bool    enable or disable kill at max heap size (default true)\n", 0, 0, 0},
    {"-hmaxel bool   enable or disable error_logger report at max heap size (default true)\n", 0, 0, 0},
    {"-hmaxib bool   enable or disable including off-heap binaries into max heap size (default false)\n", 0, 0, 0},
    {qrts_usage_hpds_line, 0, 0, 0},
    {"-hmqd  val     set default message queue data flag for processes;\n", 0, 0, 0},
    {"               valid values are: off_heap | on_heap\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-IOp number    set number of pollsets to be used to poll for I/O\n", 0, 0, 0},
    {"               (this value must be equal or smaller than the\n", 0, 0, 0},
    {"               number of poll threads; ignored if the current platform\n", 0, 0, 0},
    {"               does not support concurrent update of pollsets)\n", 0, 0, 0},
    {"-IOt number    set number of threads to be used to poll for I/O\n", 0, 0, 0},
    {"-IOPp number   set number of pollsets as a percentage of the\n", 0, 0, 0},
    {"               number of poll threads\n", 0, 0, 0},
    {"-IOPt number   set number of threads to be used to poll for I/O\n", 0, 0, 0},
    {"               as a percentage of the number of schedulers\n", 0, 0, 0},
    {"-i module      set the boot module (default init)\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-JDdump bool   enable or disable dumping of generated assembly code for each module loaded\n", 0, 0, 0},
    {"-JPcover true|false|line|line_counters|function|function_counters  enable or disable instrumentation for coverage\n", 0, 0, 0},
    {"-JPperf true|false|dump|map|fp|no_fp   enable or disable support for perf on Linux\n", 0, 0, 0},
    {"-JPperfdirectory <directory>    set the directory perf files are stored. Default: /tmp\n", 0, 0, 0},
    {"-JMsingle bool enable the use of single-mapped RWX memory for JIT:ed code\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-n[s|a|d]      control behavior of signals to ports (this flag is deprecated)\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-M<X> <Y>      set memory allocator switches;\n", 0, 0, 0},
    {"               see the qrts_alloc(3) documentation for more info\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-pc <set>      control what characters are considered printable (default latin1)\n", 0, 0, 0},
    {"-pad bool      set default process async data (default false)\n", 0, 0, 0},
    {"-P number      set maximum number of processes on this node;\n", 0, 0, 0},
    {"               valid range is [%d-%d]\n", 1024, 134217727, 0},
    {"\n", 0, 0, 0},
    {"-Q number      set maximum number of ports on this node;\n", 0, 0, 0},
    {"               valid range is [%d-%d]\n", 1024, 134217727, 0},
    {"\n", 0, 0, 0},
    {"-R number      set compatibility release number;\n", 0, 0, 0},
    {"               valid range [%d-%d]\n", 28 - 2, 28, 0},
    {"-r             force qts memory block to be moved on realloc\n", 0, 0, 0},
    {"-rg amount     set reader groups limit\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-sbt type      set scheduler bind type; valid types are:\n", 0, 0, 0},
    {"               u | ns | ts | ps | s | nnts | nnps| tnnps | db\n", 0, 0, 0},
    {"-sbwt val      set scheduler busy wait threshold; valid values are:\n", 0, 0, 0},
    {"               none | very_short | short | medium | long | very_long\n", 0, 0, 0},
    {"-sbwtdcpu val  set dirty CPU scheduler busy wait threshold; valid values are:\n", 0, 0, 0},
    {"               none | very_short | short | medium | long | very_long\n", 0, 0, 0},
    {"-sbwtdio val   set dirty IO scheduler busy wait threshold; valid values are:\n", 0, 0, 0},
    {"               none | very_short | short | medium | long | very_long\n", 0, 0, 0},
    {"-scl bool      enable/disable compaction of scheduler load\n", 0, 0, 0},
    {"-sct cput      set cpu topology\n", 0, 0, 0},
    {"-ssrct         skip reading cpu topology\n", 0, 0, 0},
    {"-secio bool    enable or disable eager check I/O scheduling\n", 0, 0, 0},
    {"-sub bool      enable or disable scheduler utilization balancing\n", 0, 0, 0},
    {"-sws val       set scheduler wakeup strategy; valid values are:\n", 0, 0, 0},
    {"               default | legacy\n", 0, 0, 0},
    {"-swct val      set scheduler wake cleanup threshold; valid values are:\n", 0, 0, 0},
    {"               very_lazy | lazy | medium | eager | very_eager\n", 0, 0, 0},
    {"-swt val       set scheduler wakeup threshold; valid values are:\n", 0, 0, 0},
    {"               very_low | low | medium | high | very_high\n", 0, 0, 0},
    {"-swtdcpu val   set dirty CPU scheduler wakeup threshold; valid values are:\n", 0, 0, 0},
    {"               very_low | low | medium | high | very_high\n", 0, 0, 0},
    {"-swtdio val    set dirty IO scheduler wakeup threshold; valid values are:\n", 0, 0, 0},
    {"               very_low | low | medium | high | very_high\n", 0, 0, 0},
    {"-sss size      suggest stack size in kilo words for scheduler threads;\n", 0, 0, 0},
    {"               valid range is [%d-%d] (default %d)\n", 20, 8192, 128},
    {"-sssdcpu size  suggest stack size in kilo words for dirty CPU scheduler\n", 0, 0, 0},
    {"               threads; valid range is [%d-%d] (default %d)\n", 20, 8192, 40},
    {"-sssdio size   suggest stack size in kilo words for dirty IO scheduler\n", 0, 0, 0},
    {"               threads; valid range is [%d-%d] (default %d)\n", 20, 8192, 40},
    {"-spp Bool      set port parallelism scheduling hint\n", 0, 0, 0},
    {"-S n1:n2       set number of schedulers (n1), and number of\n", 0, 0, 0},
    {"               schedulers online (n2); maximum for both\n", 0, 0, 0},
    {"               numbers is %d\n", 1024, 0, 0},
    {"-SP p1:p2      specify schedulers (p1) and schedulers online (p2)\n", 0, 0, 0},
    {"               as percentages of logical processors configured and logical\n", 0, 0, 0},
    {"               processors available, respectively\n", 0, 0, 0},
    {"-SDcpu n1:n2   set number of dirty CPU schedulers (n1), and number of\n", 0, 0, 0},
    {"               dirty CPU schedulers online (n2); valid range for both\n", 0, 0, 0},
    {"               numbers is [1-%d], and n2 must be less than or equal to n1\n", 1024, 0, 0},
    {"-SDPcpu p1:p2  specify dirty CPU schedulers (p1) and dirty CPU schedulers\n", 0, 0, 0},
    {"               online (p2) as percentages of logical processors configured\n", 0, 0, 0},
    {"               and logical processors available, respectively\n", 0, 0, 0},
    {"-SDio n        set number of dirty I/O schedulers; valid range is [1-%d]\n", 1024, 0, 0},
    {"-t size        set the maximum number of atoms the emulator can handle;\n", 0, 0, 0},
    {"               valid range is [%d-%d]\n", 8192, 2147483647, 0},
    {"\n", 0, 0, 0},
    {"-T number      set modified timing level; valid range is [0-%d]\n", 9, 0, 0},
    {"\n", 0, 0, 0},
    {"-V             print Quimbo version\n", 0, 0, 0},
    {"-v             turn on chatty mode (GCs will be reported etc)\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-W<i|w|e>      set error logger warnings mapping;\n", 0, 0, 0},
    {"               see error_logger documentation for details\n", 0, 0, 0},
    {"\n", 0, 0, 0},
    {"-zdbbl size    set the distribution buffer busy limit in kilobytes;\n", 0, 0, 0},
    {"               valid range is [1-%d]\n", 2097151, 0, 0},
    {"-zdntgc time   set delayed node table gc in seconds;\n", 0, 0, 0},
    {"               valid values are infinity or integers in the range [0-%d]\n", 100000000, 0, 0},
    {"-zosrl number  set outstanding requests limit for system processes,\n", 0, 0, 0},
    {"               valid range [1-%d]\n", 134217727, 0, 0},
    {"-zhft timeout  set halt flush timeout,\n", 0, 0, 0},
    {"               valid range [0-%d] or infinity\n", 2147483647, 0, 0},
    {"\n", 0, 0, 0},
    {"Note that if the emulator is started with qmbexec (typically\n", 0, 0, 0},
    {"from the qmb script), these flags should be specified with +.\n", 0, 0, 0},
    {"\n\n", 0, 0, 0},
};

// Meant for a command line that can't be used, so the text goes to stderr and the exit status
// reports failure. It only reads the stored name, the table and the dictionary size, and needs no
// set-up beyond these: without a call to qrts_set_program_name the built-in name is shown.
void qrts_usage(void)
{
    // Printed apart from the table because its value is a string, while the table carries only
    // ints. A program started as "/opt/bin/drux" is shown as "Usage: drux [flags] ...".
    qrts_fprintf(stderr, "Usage: %s [flags] [ -- [init_args] ]\n", qrts_program_basename(qrts_program_name));
    for (const QrtsUsageLine& line : qrts_usage_lines) {
        // The entry is recognised by the address of its format, not by its text. The table must
        // therefore name the array qrts_usage_hpds_line itself; a literal with the same words
        // would be another object, and its default would print as the 0 stored in the entry. The
        // size is read now, so a value changed earlier in start-up is the one shown. The cast
        // makes the argument the int that %d expects.
        int a1 = line.format == qrts_usage_hpds_line ? (int)qrts_pd_initial_size : line.a1;
        // Passes three values whatever the format uses. By printf's rules surplus arguments are
        // ignored, so a heading with no conversion prints unchanged, and one call serves the whole
        // table. The compiler can't check a format taken from a table against its arguments, so
        // the match rests on the entries alone.
        qrts_fprintf(stderr, line.format, a1, line.a2, line.a3);
    }
    // Comes after the loop so that the whole text is written before the process ends.
    qrts_exit(1, nullptr);  // status 1, no message, no crash dump
}
