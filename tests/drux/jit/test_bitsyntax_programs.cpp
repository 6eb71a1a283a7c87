// Bit syntax in loaded programs run as processes by the schedulers: matching
// and construction, each case written as a listing function and compared
// with what the term layer's bit-syntax functions make of the same input;
// the error information of failed constructions; and a program that parses
// a stream of length-prefixed records out of one binary and builds it again.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/qrts_printf.h"
#include "drux/bits/qrts_bits.h"
#include "drux/bits/qrts_bs_construct.h"
#include "drux/bits/qrts_bs_match.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/mem/qrts_alloc.h"
#include "drux/proc/qrts_proc_list.h"
#include "drux/proc/qrts_ptab.h"
#include "drux/proc/qrts_sched_threads.h"
#include "drux/proc/qrts_scheduler.h"
#include "drux/proc/qrts_stacktrace.h"
#include "drux/proc/qrts_thr_queue.h"
#include "drux/proc/qrts_time_sup.h"
#include "sys/common/qrts_check_io.h"
#include "sys/start/qrts_layers.h"
#include "tests/drux/jit/jit_test_support.h"
#include "tests/drux/jit/program_listings.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/code_tables_support.h"
#include "tests/support/load_support.h"
#include "tests/support/proc_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

// The length is taken with strlen, so the name must end in a zero byte and cannot contain one.
Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

// ---------------------------------------------------------------------------
// Running programs

// The engine with two normal schedulers entering the scheduler loop of
// generated code, and the modules loaded.
void start(const std::vector<std::pair<std::string, const char*>>& modules)
{
    // The steps run from the tables up to the threads: code tables, exports and terms, then the
    // modules, then the layers the schedulers rest on, and the schedulers at the very end. Modules
    // are loaded while no other thread runs programs.
    test_boot_code_tables();
    test_register_bif_exports();
    test_terms_init();
    qrts_backtrace_depth = 8;
    load_programs();
    for (const auto& [text, name] : modules)
        load_listing(text.c_str(), name);

    const QrtsCheckIoSettings check_io;
    qrts_init_check_io(&check_io);
    // The thread count includes the poll threads, and qrts_no_poll_threads is read here after the
    // check-io layer has been initialised.
    qrts_thr_progress_init(2, 2 + 1 + qrts_no_poll_threads, 2);
    qrts_thr_q_init();
    qrts_early_init_scheduling(2 + 1 + 1);
    const QrtsSchedulerCounts counts = {2, 2, 1, 1, 1};
    qrts_init_processes(4, 4096, 0, &counts);
    qrts_init_sys_time_sup();
    qrts_init_time(0, QRTS_NO_TIME_WARP_MODE);
    // From this call on, other threads run processes, so whatever a program relies on must be in
    // place before it.
    qrts_start_schedulers();
}

// Runs drux_run:Runner(Module, Function, Args) as a new process and waits
// for its end; the outcome its exit reports on standard error: the term
// behind "{{ok," of a value, or the whole report.
std::string run(const char* runner, const char* module, const std::string& function, const std::string& args)
{
    // The process is put together by hand on the test's thread, which is not a scheduler: it gets
    // a heap, registers and a start address here, and is then handed to the run queue of scheduler
    // 1.
    process* p = drux_test_spawn(sched_test_prios(QRTS_PRIORITY_NORMAL), qrts_schedid2runq(1));
    const Uint words = 4000;
    // One block serves as heap and stack. The heap grows up from its start and the stack grows
    // down from its end, so heap and htop begin at the bottom, hend and stop at the top, and the
    // free space is what lies between them.
    p->heap = p->htop = (Term*)qrts_alloc(QRTS_ALC_T_HEAP, words * sizeof(Term));
    p->heap_size = words;
    p->hend = p->stop = p->heap + words;
    p->arg_regs = p->default_arg_regs;
    p->arg_capacity = 6;
    p->group_leader = p->id;
    // A binary virtual heap as a spawned process has one: the large
    // binaries of the arguments call for no collection before it runs.
    p->bin_vheap_block = 1 << 20;
    *--p->stop = (Term)drux_shared_code.normal_exit;
    // The process starts in the shared code that calls the function named by the argument
    // registers. The address of the normal exit has just been pushed as the return address, so a
    // runner that returns ends its process normally.
    p->pc = drux_shared_code.run_process;
    p->current_mfa = nullptr;
    p->arg_regs[0] = atom("drux_run");
    p->arg_regs[1] = atom(runner);
    // The third register holds an argument list of three elements, so the runner is called with
    // arity 3. The terms are built on the heap of the new process itself, which is why its heap
    // must be set up before this point.
    p->arg_regs[2] = test_term(p, std::string("[") + module + ", " + function + ", " + args + "]");
    // Three registers hold terms. Counting them as live makes a collection before the first
    // instruction keep them.
    p->live_args = 3;

    // The pid is copied because p must not be touched once it is scheduled: the process may end,
    // and its structure may be gone, before this thread looks again.
    Term pid = p->id;
    // Capturing starts before the process is scheduled, since a short program can write its report
    // before qrts_schedule_process even returns here.
    testing::internal::CaptureStderr();
    qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    // The wait polls the process table until the pid is gone, yielding the processor each time.
    // The number of rounds is bounded, so a program that hangs ends in the failed check below and
    // not in a test that never finishes.
    for (long i = 0; i < 100000000 && qrts_proc_lookup_raw(pid); i++)
        sched_yield();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(qrts_proc_lookup_raw(pid), nullptr) << "the process ended";
    return err;
}

// The value V of an exit report's {{ok, V}, []}, or the report.
std::string value_of(const std::string& report)
{
    // Example: in {{ok,{int,55296}},[]} the scan begins after "{{ok,". The brace before int raises
    // the depth to 1, the one after 55296 brings it back to 0, and the next closing brace, met at
    // depth 0, ends the value, which is {int,55296}.
    const std::string head = "{{ok,";
    size_t at = report.find(head);
    // A report without this head, such as that of a crash, is returned whole. It then differs from
    // the expected text, and the failure message shows what happened.
    if (at == std::string::npos)
        return report;
    size_t i = at + head.size();
    int depth = 0;
    char quote = 0;
    for (size_t k = i; k < report.size(); k++) {
        char c = report[k];
        // Brackets inside a quoted string or atom do not count towards the depth. A backslash
        // takes the next character with it, so an escaped quote does not end the quoted part.
        if (quote) {
            if (c == '\\')
                k++;
            else if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                return report.substr(i, k - i);
            depth--;
        }
    }
    return report;
}

std::string print(Term t)
{
    // The buffer would cut a longer text. The largest bitstring an oracle prints, the 266 bytes of
    // big_bin, needs at most four characters a byte and stays well inside it.
    char text[8192];
    qrts_snprintf(text, sizeof text, "%T", t);
    return text;
}

// <<b0, b1, ...>> of the bytes, the last holding bits % 8 bits when that is
// not 0: the text of a bitstring for test_term.
std::string bits_text(const std::vector<byte>& bytes, Uint bits)
{
    // The vector must hold bits / 8 bytes, rounded up. The bits of a partial last byte are its top
    // ones and are shifted down for printing: with 3 bits left, the byte 224 becomes 224 >> 5 = 7
    // and is written 7:3. No bits at all give <<>>.
    std::string text = "<<";
    for (Uint k = 0; 8 * k < bits; k++) {
        Uint n = bits - 8 * k < 8 ? bits - 8 * k : 8;
        text += (k ? ", " : "") + std::to_string(bytes[k] >> (8 - n));
        if (n < 8)
            text += ":" + std::to_string(n);
    }
    return text + ">>";
}

// ---------------------------------------------------------------------------
// Matching

// A segment of a matcher: its kind, its size in bits (the unit for Unit,
// the remaining bits for TestTail), its flags, whether its size comes from
// the function's second argument, and the value of an Eq segment.
enum class M {
    Int,
    Bin,
    Skip,
    Tail,
    BinAll,
    Eq,
    Utf8,
    Utf16,
    Utf32,
    SkipUtf8,
    SkipUtf16,
    SkipUtf32,
    Float,
    Unit,
    TestTail,
    Save,
    Restore
};
// The defaults describe an unsigned big-endian field of static size, so {M::Int, 8} is a complete
// segment. With runtime set, bits is not used for the size: the listing names x1 and the oracle
// takes the size given with the input.
struct MSeg {
    M kind;
    Uint bits = 0;
    UWord flags = 0;
    bool runtime = false;
    UWord value = 0;
};
// These are the kinds that leave a term behind. The listing uses the answer to move on to the next
// register, and the oracle to collect its results, so a new kind that yields a term must be added
// here or the two tuples will differ in size.
bool produces(M k)
{
    return k == M::Int || k == M::Bin || k == M::Tail || k == M::BinAll || k == M::Utf8 || k == M::Utf16 ||
           k == M::Utf32 || k == M::Float;
}

// A matcher: m(Bin, Size) matches its segments and answers the tuple of
// what they took, or nomatch. As a command list, the runs of integer,
// binary, skip, tail and literal segments of static sizes share one
// bs_match instruction; otherwise each segment is an instruction of its own.
struct Matcher {
    const char* name;
    bool list;
    std::vector<MSeg> segs;
    std::vector<std::pair<std::string, Uint>> inputs;  // the bitstring's text, the size argument
};

// A size known only at run time rules a segment out, because the commands of bs_match carry their
// sizes as numbers in the instruction.
bool listable(const MSeg& s)
{
    return !s.runtime && (s.kind == M::Int || s.kind == M::Bin || s.kind == M::Skip || s.kind == M::Tail ||
                          s.kind == M::Eq);
}

// Big-endian and unsigned are the absence of a flag, so no flags give []. Little and signed
// together give [little, signed]. Instructions outside bs_match and bs_create_bin take the flags
// as a number instead.
std::string flags_list(UWord flags)
{
    std::string f;
    if (flags & QRTS_BSF_LITTLE)
        f += "little";
    if (flags & QRTS_BSF_SIGNED)
        f += std::string(f.empty() ? "" : ", ") + "signed";
    return "[" + f + "]";
}

// The bytes of an Eq segment as a string("...") operand.
std::string eq_string(const MSeg& s)
{
    // The value is moved to the left edge of its bytes, because a bit string is read from the top
    // bit down. For the 12 bits ABC that makes two bytes, v = ABC0 and the text \xAB\xC0. The
    // value must fit 64 bits.
    Uint bytes = (s.bits + 7) / 8;
    UWord v = s.value << (8 * bytes - s.bits);
    std::string text = "string(\"";
    for (Uint k = 0; k < bytes; k++) {
        char hex[8];
        // Each byte is written as a hex escape, so a quote, a zero or a byte above 127 cannot
        // upset the listing's own text.
        snprintf(hex, sizeof hex, "\\x%02X", (unsigned)((v >> (8 * (bytes - 1 - k))) & 0xFF));
        text += hex;
    }
    return text + "\")";
}

std::string matcher_listing(const Matcher& m)
{
    // Registers follow a fixed plan: x0 is the context, which replaces the bitstring, x1 the size
    // argument, and results go to x2 and upwards. Save keeps the position in x10, so a matcher
    // that saves may yield at most eight results, x2 to x9, before they would collide.
    std::string t = std::string("function ") + m.name + "/2\n    bs_start_match4 @fail 2 x0 x0\n";
    int results = 0;
    // The helpers read the number of results by reference, so an instruction must be written
    // before results is raised. Raised earlier, the register and the live count would both be one
    // too high.
    auto dst = [&] { return "x" + std::to_string(2 + results); };
    auto live = [&] { return std::to_string(2 + results); };
    auto size = [&](const MSeg& s) { return s.runtime ? std::string("x1") : "#" + std::to_string(s.bits); };
    // The loop has no step of its own: a shared run sets i to the end of the run, and a single
    // instruction moves it by one.
    for (size_t i = 0; i < m.segs.size();) {
        if (m.list && listable(m.segs[i])) {
            // The whole run is checked once, at its start, for the sum of its sizes. For the
            // matcher named merged that is 8 + 16 + 8 + 4 + 4 + 16 + 8 + 3 = 67 bits, so the input
            // of 24 bits fails at once while the nine-byte one has 5 bits to spare.
            Uint fixed = 0;
            size_t j = i;
            for (; j < m.segs.size() && listable(m.segs[j]); j++) {
                fixed += m.segs[j].kind == M::Tail ? 0 : m.segs[j].bits;
                // A tail adds nothing to the sum, since it may be empty, and it closes the run
                // because it takes all that is left.
                if (m.segs[j].kind == M::Tail) {
                    j++;
                    break;
                }
            }
            t += "    bs_match @fail x0 (ensure_at_least " + std::to_string(fixed) + " 1";
            for (; i < j; i++) {
                const MSeg& s = m.segs[i];
                std::string b = std::to_string(s.bits);
                if (s.kind == M::Int || s.kind == M::Bin) {
                    t += std::string(s.kind == M::Int ? " integer " : " binary ") + live() + " " + flags_list(s.flags) +
                         " " + b + " 1 " + dst();
                    results++;
                } else if (s.kind == M::Skip) {
                    t += " skip " + b;
                } else if (s.kind == M::Eq) {
                    // The literal is written as an unsigned decimal number, also when it is too
                    // large for a small, as in eq64.
                    t += " '=:=' nil " + b + " " + std::to_string(s.value);
                } else {
                    t += " get_tail " + live() + " 1 " + dst();
                    results++;
                }
            }
            t += ")\n";
            continue;
        }
        // Outside a run each segment becomes one instruction, with unit 1 and a size that is
        // either a literal or x1. All of them share the label @fail.
        const MSeg& s = m.segs[i++];
        std::string f = std::to_string(s.flags);
        switch (s.kind) {
        case M::Int:
            t += "    bs_get_integer2 @fail x0 " + live() + " " + size(s) + " 1 " + f + " " + dst() + "\n";
            break;
        case M::Bin:
            t += "    bs_get_binary2 @fail x0 " + live() + " " + size(s) + " 1 0 " + dst() + "\n";
            break;
        case M::BinAll:
            // For this kind the bits field is the unit: the rest is taken whole, but only when its
            // length is a multiple of that unit.
            t += "    bs_get_binary2 @fail x0 " + live() + " all " + std::to_string(s.bits) + " 0 " + dst() + "\n";
            break;
        case M::Skip:
            t += "    bs_skip_bits2 @fail x0 " + size(s) + " 1 0\n";
            break;
        case M::Tail:
            // Taking the tail cannot fail, so the instruction has no fail label.
            t += "    bs_get_tail x0 " + dst() + " " + live() + "\n";
            break;
        case M::Eq:
            t += "    bs_match_string @fail x0 " + std::to_string(s.bits) + " " + eq_string(s) + "\n";
            break;
        case M::Utf8:
            t += "    bs_get_utf8 @fail x0 " + live() + " 0 " + dst() + "\n";
            break;
        case M::Utf16:
            t += "    bs_get_utf16 @fail x0 " + live() + " " + f + " " + dst() + "\n";
            break;
        case M::Utf32:
            t += "    bs_get_utf32 @fail x0 " + live() + " " + f + " " + dst() + "\n";
            break;
        case M::SkipUtf8:
            t += "    bs_skip_utf8 @fail x0 " + live() + " 0\n";
            break;
        case M::SkipUtf16:
            t += "    bs_skip_utf16 @fail x0 " + live() + " " + f + "\n";
            break;
        case M::SkipUtf32:
            t += "    bs_skip_utf32 @fail x0 " + live() + " " + f + "\n";
            break;
        case M::Float:
            t += "    bs_get_float2 @fail x0 " + live() + " " + size(s) + " 1 " + f + " " + dst() + "\n";
            break;
        case M::Unit:
            t += "    bs_test_unit @fail x0 " + std::to_string(s.bits) + "\n";
            break;
        case M::TestTail:
            t += "    bs_test_tail2 @fail x0 " + std::to_string(s.bits) + "\n";
            break;
        case M::Save:
            t += "    bs_get_position x0 x10 " + live() + "\n";
            break;
        case M::Restore:
            t += "    bs_set_position x0 x10\n";
            break;
        }
        if (produces(s.kind))
            results++;
    }
    // A matcher that takes nothing answers ok and not an empty tuple. The oracle makes the same
    // choice when its list of results is empty.
    if (results == 0) {
        t += "    move ok x0\n";
    } else {
        // A tuple needs a header word besides its elements, hence results + 1 words. The live
        // count covers x0, x1 and the results, so a collection at this point keeps the values
        // about to be stored.
        t += "    test_heap " + std::to_string(results + 1) + " " + live() + "\n    put_tuple2 x0 (";
        for (int r = 0; r < results; r++)
            t += (r ? " x" : "x") + std::to_string(2 + r);
        t += ")\n";
    }
    return t + "    return\n@fail:\n    move nomatch x0\n    return\n";
}

// What the term layer's functions take from the same bitstring.
std::string matcher_oracle(const Matcher& m, const std::string& input, Uint size)
{
    // The oracle works in a process of its own, on its own copy of the input, so nothing is shared
    // with the program under test but the text both are built from. The answers are compared as
    // printed text.
    TestProcess tp(1 << 14);
    process* p = &tp.p;
    Term bin = test_term(p, input);
    SubBits* ctx = qrts_bs_start_match_3(p, bin);
    std::vector<Term> taken;
    Uint saved = 0;
    for (const MSeg& s : m.segs) {
        Uint n = s.runtime ? size : s.bits;
        // Positions are counted in bits: start moves with each segment while end stays, so the
        // difference is what is still unread.
        Uint left = ctx->end - ctx->start;
        // The result starts as no value. That counts as a failure only for kinds that yield a term
        // and for the UTF skips; the others decide for themselves inside the switch.
        Term r = THE_NON_VALUE;
        switch (s.kind) {
        case M::Int:
            r = qrts_bs_get_integer_2(p, n, s.flags, ctx);
            break;
        case M::Bin:
            r = qrts_bs_get_binary_2(p, n, ctx);
            break;
        case M::Tail:
            r = qrts_bs_get_binary_all_2(p, ctx);
            break;
        case M::BinAll:
            // With a unit of 8, the 20 bits of <<1, 2, 3:4>> leave 16 after the first four and
            // match, while the 12 bits of <<1, 2:4>> leave 8 and match too.
            if (left % s.bits)
                return "nomatch";
            r = qrts_bs_get_binary_all_2(p, ctx);
            break;
        case M::Skip:
            // The position is moved by hand here, so the length must be checked first, or start
            // could pass end.
            if (left < n)
                return "nomatch";
            ctx->start += n;
            break;
        case M::Eq: {
            if (left < n)
                return "nomatch";
            // The field is read as an unsigned big-endian integer and compared as decimal text.
            // That treats smalls and bignums alike, which matters for the 64-bit literal of eq64,
            // a value above 2^59.
            Term v = qrts_bs_get_integer_2(p, n, 0, ctx);
            if (print(v) != std::to_string(s.value))
                return "nomatch";
            break;
        }
        case M::Utf8:
        case M::SkipUtf8:
            // A skip decodes exactly as a get does and differs only in dropping the result, so
            // both must fail on the same input.
            r = qrts_bs_get_utf8(ctx);
            break;
        case M::Utf16:
        case M::SkipUtf16:
            r = qrts_bs_get_utf16(ctx, s.flags);
            break;
        case M::Utf32:
        case M::SkipUtf32:
            // Any 32 bits can be read as an integer, so the range of code points is checked
            // afterwards: nothing above 10FFFF and no surrogate from D800 to DFFF. An unsigned
            // 32-bit value is always a small, which signed_val requires. Too short an input gives
            // no value and fails further down.
            r = qrts_bs_get_integer_2(p, 32, s.flags, ctx);
            if (is_value(r) && (signed_val(r) > 0x10FFFF || (signed_val(r) >= 0xD800 && signed_val(r) <= 0xDFFF)))
                return "nomatch";
            break;
        case M::Float:
            r = qrts_bs_get_float_2(p, n, s.flags, ctx);
            break;
        case M::Unit:
            if (left % s.bits)
                return "nomatch";
            break;
        case M::TestTail:
            if (left != s.bits)
                return "nomatch";
            break;
        case M::Save:
            // One saved position is enough, as the listing too has a single register for it.
            // Restore without an earlier Save would go back to 0 here.
            saved = ctx->start;
            break;
        case M::Restore:
            ctx->start = saved;
            break;
        }
        // The UTF skips can fail but leave no term, so they are tested here apart from the kinds
        // that produce one.
        if (s.kind == M::SkipUtf8 || s.kind == M::SkipUtf16 || s.kind == M::SkipUtf32) {
            if (is_non_value(r))
                return "nomatch";
        } else if (produces(s.kind)) {
            if (is_non_value(r))
                return "nomatch";
            taken.push_back(r);
        }
    }
    if (taken.empty())
        return "ok";
    // The commas have no space after them, because this text must equal the printed form of the
    // tuple the program returns.
    std::string text = "{";
    for (size_t k = 0; k < taken.size(); k++)
        text += (k ? "," : "") + print(taken[k]);
    return text + "}";
}

// n bytes counting up from first.
std::string counting(int n, int first = 0)
{
    // The cast wraps at 256, so counting(10, 250) gives 250 to 255 and then 0 to 3. Neighbouring
    // bytes differ, which makes a read at a wrong offset or in a wrong byte order show.
    std::vector<byte> b;
    for (int k = 0; k < n; k++)
        b.push_back((byte)(first + k));
    return bits_text(b, 8 * n);
}

const std::vector<Matcher>& matchers()
{
    // A name here becomes a function of arity 2 in the one module that holds them all, so it must
    // be unique. The flag after it chooses between shared bs_match commands and single
    // instructions. Several segment patterns appear in both forms, such as s64 with s64_single.
    const UWord L = QRTS_BSF_LITTLE, S = QRTS_BSF_SIGNED;
    const std::string ones8 = "<<255, 255, 255, 255, 255, 255, 255, 255>>";
    // Two rows by hand. For le12 the input bytes are 12 and 34 in hex: the little-endian field
    // takes 12 as its low byte and the 3 as its high bits, 312 or 786, and leaves 4, so the answer
    // is {786,4}. For sized_skip four bytes are 32 bits: skipping 24 leaves just the 8 that the
    // integer needs, and skipping 25 leaves 7, a nomatch.
    static const std::vector<Matcher> table = {
        // 64-bit fields: smalls below 2^59, one-digit bignums from there.
        {"u64", true, {{M::Int, 64}},
         {{"<<0, 0, 0, 0, 0, 0, 0, 5>>", 0}, {"<<7, 255, 255, 255, 255, 255, 255, 255>>", 0},
          {"<<8, 0, 0, 0, 0, 0, 0, 0>>", 0}, {ones8, 0}, {"<<1, 2, 3>>", 0}, {ones8 + "@3", 0}}},
        {"s64", true, {{M::Int, 64, S}},
         {{"<<128, 0, 0, 0, 0, 0, 0, 0>>", 0}, {ones8, 0}, {"<<248, 0, 0, 0, 0, 0, 0, 0>>", 0},
          {"<<247, 255, 255, 255, 255, 255, 255, 255>>", 0}, {"<<128, 0, 0, 0, 0, 0, 0, 0, 1>>@5", 0}}},
        {"s64_single", false, {{M::Int, 64, S}}, {{"<<128, 0, 0, 0, 0, 0, 0, 0>>", 0}, {ones8, 0}}},
        // Little-endian 12 bits: the first byte is the low one.
        {"le12", true, {{M::Int, 12, L}, {M::Int, 4}}, {{"<<18, 52>>", 0}, {"<<255, 240>>", 0}}},
        {"le12_late", true, {{M::Int, 4}, {M::Int, 12, L | S}, {M::Int, 8, L}}, {{"<<18, 52, 86>>", 0}}},
        {"le_words", true, {{M::Int, 16, L}, {M::Int, 32, L | S}, {M::Int, 24, L}, {M::Int, 8}},
         {{counting(10, 250), 0}, {counting(10, 1) + "@1", 0}}},
        // Adjacent fields share one load; literals merge into one compare.
        {"merged", true,
         {{M::Int, 8}, {M::Int, 16}, {M::Bin, 8}, {M::Skip, 4}, {M::Int, 4, S}, {M::Eq, 16, 0, false, 0x5566},
          {M::Eq, 8, 0, false, 0x77}, {M::Bin, 3}},
         {{"<<1, 2, 3, 4, 15, 85, 102, 119, 224>>", 0}, {"<<1, 2, 3, 4, 15, 85, 102, 118, 224>>", 0},
          {"<<1, 2, 3, 4, 15, 85, 102, 119, 224>>@6", 0}, {"<<1, 2, 3>>", 0}}},
        // Literals of 64 bits beyond the smalls, and one merged of two.
        {"eq64", true,
         {{M::Eq, 64, 0, false, 0x7EDCBA9876543210}, {M::Eq, 40, 0, false, 0xFF00000001}, {M::Eq, 24, 0, false, 0x800000}},
         {{"<<126, 220, 186, 152, 118, 84, 50, 16, 255, 0, 0, 0, 1, 128, 0, 0>>", 0},
          {"<<126, 220, 186, 152, 118, 84, 50, 17, 255, 0, 0, 0, 1, 128, 0, 0>>", 0},
          {"<<126, 220, 186, 152, 118, 84, 50, 16, 255, 0, 0, 0, 1, 128, 0, 1>>", 0},
          {"<<126, 220, 186, 152, 118, 84, 50, 16, 255, 0, 0, 0, 1, 128, 0, 0>>@3", 0}}},
        {"wide_skip", true, {{M::Int, 64}, {M::Skip, 64}, {M::Int, 7}, {M::Bin, 57}},
         {{counting(24, 3), 0}, {counting(24, 3) + "@7", 0}}},
        // Every read width at an odd offset.
        {"widths", true,
         {{M::Int, 1}, {M::Int, 9}, {M::Int, 17}, {M::Int, 23}, {M::Int, 33}, {M::Int, 47}, {M::Int, 55},
          {M::Int, 57}, {M::Bin, 63}},
         {{counting(50, 7), 0}, {counting(50, 200) + "@5", 0}}},
        // The tail: 5 bytes; a HeapBits up to 512 bits, a view beyond.
        {"tail5", true, {{M::Int, 24}, {M::Tail}}, {{counting(8, 1), 0}, {counting(9, 1) + "@3", 0}}},
        {"tails", true, {{M::Int, 8}, {M::Tail}}, {{counting(65, 1), 0}, {counting(66, 1), 0}}},
        {"tail_single", false, {{M::Int, 8}, {M::Tail}}, {{counting(66, 1), 0}, {counting(3, 1) + "@2", 0}}},
        {"big_fields", true, {{M::Bin, 100}, {M::Int, 100, S}, {M::Bin, 600}, {M::Tail}},
         {{counting(120, 128), 0}, {counting(120, 1) + "@4", 0}, {counting(50, 1), 0}}},
        {"all_bytes", false, {{M::Int, 4}, {M::BinAll, 8}}, {{"<<1, 2, 3:4>>", 0}, {"<<1, 2:4>>", 0}}},
        {"exactly", false, {{M::Int, 8}, {M::TestTail, 0}}, {{"<<1>>", 0}, {"<<1, 2>>", 0}}},
        {"exactly16", false, {{M::Int, 4}, {M::TestTail, 16}}, {{"<<1, 2, 3:4>>", 0}, {"<<1, 2>>", 0}}},
        {"units", false, {{M::Unit, 3}}, {{"<<0:7>>", 0}, {"<<0:6>>", 0}, {"<<0, 0:1>>", 0}}},
        {"units8", false, {{M::Skip, 4}, {M::Unit, 8}}, {{"<<0:12>>", 0}, {"<<0, 0:4>>", 0}}},
        // Sizes at run time: smalls, any integers, binaries, skips.
        {"sized", false, {{M::Int, 0, 0, true}, {M::Tail}},
         {{counting(16, 1), 7}, {counting(16, 1), 59}, {counting(16, 128), 60}, {counting(16, 200), 64},
          {counting(16, 200), 100}, {"<<1, 2, 3:3>>", 19}, {"<<1, 2, 3:3>>", 20}, {counting(13, 9) + "@1", 100},
          {"<<0:99>>", 100}}},
        {"sized_signed", false, {{M::Int, 0, S, true}, {M::Int, 0, L | S, true}},
         {{counting(32, 240), 70}, {counting(32, 240), 128}, {counting(32, 250), 3}}},
        {"sized_binary", false, {{M::Bin, 0, 0, true}, {M::Tail}},
         {{counting(80, 1), 9}, {counting(80, 1), 520}, {counting(80, 1), 641}, {counting(2, 1), 17}}},
        {"sized_skip", false, {{M::Skip, 0, 0, true}, {M::Int, 8}},
         {{counting(4, 1), 3}, {counting(4, 1), 24}, {counting(4, 1), 25}}},
        {"literal_sizes", false, {{M::Int, 8}, {M::Skip, 3}, {M::Int, 60}, {M::Bin, 9}, {M::Int, 64, L}},
         {{counting(20, 100), 0}, {counting(20, 100) + "@2", 0}}},
        // Literal bit strings: bit copies off a byte boundary, memcmp on one.
        {"string12", false, {{M::Skip, 3}, {M::Eq, 12, 0, false, 0xABC}, {M::Int, 1}},
         {{"<<0:3, 2748:12, 1:1>>", 0}, {"<<0:3, 2749:12, 1:1>>", 0}, {"<<0:3, 2748:12>>", 0}}},
        {"string16", false, {{M::Skip, 8}, {M::Eq, 16, 0, false, 0x6162}, {M::Tail}},
         {{"<<0, 97, 98, 99>>", 0}, {"<<0, 97, 99, 99>>", 0}}},
        // Saving and restoring the position.
        {"positions", false, {{M::Int, 8}, {M::Save}, {M::Int, 16}, {M::Restore}, {M::Int, 4}, {M::Tail}},
         {{counting(4, 17), 0}, {counting(4, 17) + "@3", 0}}},
        // UTF-8 decoded in generated code: valid, overlong, surrogate, too
        // large, cut short, off a byte boundary.
        {"utf8", false, {{M::Utf8}, {M::Tail}},
         {{"<<127>>", 0}, {"<<194, 128>>", 0}, {"<<224, 160, 128>>", 0}, {"<<240, 144, 128, 128>>", 0},
          {"<<244, 143, 191, 191, 65>>", 0}, {"<<192, 128>>", 0}, {"<<224, 128, 128>>", 0},
          {"<<237, 160, 128>>", 0}, {"<<244, 144, 128, 128>>", 0}, {"<<248, 136, 128, 128, 128>>", 0},
          {"<<128, 128>>", 0}, {"<<194>>", 0}, {"<<226, 130>>", 0}, {"<<194, 128, 1:4>>", 0},
          {"<<226, 130, 172, 97>>@3", 0}, {"<<194, 128>>@5", 0}, {"<<240, 144, 128>>@1", 0}, {"<<>>", 0}}},
        {"utf8_twice", true, {{M::Int, 3}, {M::Utf8}, {M::Utf8}, {M::Int, 5}},
         {{"<<0:3, 195, 169, 240, 159, 152, 128, 31:5>>", 0}, {"<<0:3, 65, 66, 0:5>>", 0}}},
        {"utf16", false, {{M::Utf16, 0, L}, {M::Utf16}, {M::Tail}},
         {{"<<61, 216, 0, 222, 0, 65>>", 0}, {"<<0, 220, 0, 65>>", 0}, {"<<61, 216>>", 0},
          {"<<65, 0, 216, 61, 222, 0>>", 0}, {"<<65, 0, 216, 61, 222, 0>>@4", 0}, {"<<65>>", 0}}},
        // Skipping UTF segments: what a get would take, or the same failure.
        {"skip_utf", false, {{M::SkipUtf8}, {M::SkipUtf16, 0, L}, {M::SkipUtf32}, {M::Tail}},
         {{"<<226, 130, 172, 61, 216, 0, 222, 0, 1, 246, 0, 7>>", 0}, {"<<65, 65, 0, 0, 0, 0, 65>>@2", 0},
          {"<<237, 160, 128, 65, 0, 0, 0, 0, 65>>", 0}, {"<<65, 0, 220, 0, 0, 0, 65>>", 0},
          {"<<65, 65, 0, 0, 0, 216, 0>>", 0}, {"<<65, 65, 0, 0, 0, 0>>", 0}}},
        {"utf32", false, {{M::Utf32}, {M::Utf32, 0, L}},
         {{"<<0, 1, 246, 0, 0, 246, 1, 0>>", 0}, {"<<0, 0, 216, 0, 0, 0, 0, 0>>", 0},
          {"<<0, 17, 0, 0, 0, 0, 0, 0>>", 0}, {"<<0, 0, 0, 65, 0, 0, 17, 0>>", 0}}},
        // Floats: size 0 is 0.0, 24 never matches, infinities do not.
        {"floats", false, {{M::Float, 0}, {M::Float, 16}, {M::Float, 32, L}, {M::Float, 64}},
         {{"<<60, 0, 0, 0, 192, 63, 64, 9, 33, 251, 84, 68, 45, 24>>", 0},
          {"<<124, 0, 0, 0, 192, 63, 64, 9, 33, 251, 84, 68, 45, 24>>", 0},
          {"<<60, 0, 0, 0, 192, 63, 64, 9, 33, 251, 84, 68, 45, 24, 0:1>>@1", 0}}},
        {"float24", false, {{M::Float, 24}}, {{"<<1, 2, 3>>", 0}}},
        {"float_sized", false, {{M::Float, 0, 0, true}}, {{"<<63, 240, 0, 0, 0, 0, 0, 0>>", 64}, {"<<>>", 0}}},
    };
    return table;
}

// A context started on a context is that context: skipping through the
// second moves the first.
const char* const SAME_CONTEXT = R"(
function same_context/1
    bs_start_match4 @fail 1 x0 x0
    bs_skip_bits2 @fail x0 #8 1 0
    bs_start_match4 @fail 1 x0 x1
    bs_skip_bits2 @fail x1 #8 1 0
    bs_get_tail x0 x0 1
    return
@fail:
    move nomatch x0
    return
)";

// UTF-8 in a view whose data go on past its end: the sequence cut short by
// the end fails although the next byte in memory would complete it.
const char* const UTF8_AT_END = R"(
function utf8_at_end/1
    bs_start_match4 @fail 1 x0 x0
    bs_get_binary2 @fail x0 1 #65 8 0 x1
    bs_start_match4 @fail 2 x1 x1
    bs_skip_bits2 @fail x1 #512 1 0
    bs_get_utf8 @fail x1 2 0 x0
    return
@fail:
    move nomatch x0
    return
)";

// A utf32 segment that fails gives its 32 bits back.
const char* const UTF32_RETRACT = R"(
function utf32_or_int/1
    bs_start_match4 @fail 1 x0 x0
    bs_get_utf32 @int x0 1 0 x1
    test_heap 3 2
    put_tuple2 x0 (utf32 x1)
    return
@int:
    bs_get_integer2 @fail x0 1 #32 1 0 x1
    test_heap 3 2
    put_tuple2 x0 (int x1)
    return
@fail:
    move nomatch x0
    return
)";

// ---------------------------------------------------------------------------
// Construction

// A segment of a constructor: its kind, its static size in bits (-1: the
// size is an argument, in units), its unit, flags and value (a term's text;
// the bytes of a string). A literal value is written into the instruction,
// any other comes as an argument.
enum class C { Int, Float, Bin, BinAll, Utf8, Utf16, Utf32, Str };
// A size argument counts units and not bits: with unit 8 and runtime_size 3 the segment has 24
// bits. A literal value is written in the notation of the listing, such as #0, while an argument
// is plain term text, such as 255.
struct CSeg {
    C kind;
    Sint bits;
    std::string value;
    UWord flags = 0;
    UWord unit = 1;
    bool literal = false;
    Uint runtime_size = 0;  // the size argument, in units
};

struct Constructor {
    const char* name;
    std::vector<CSeg> segs;
};

// Bin and BinAll share one type name. What tells them apart in the listing is the size operand, a
// number or register against the word all.
const char* type_name(C k)
{
    switch (k) {
    case C::Int:
        return "integer";
    case C::Float:
        return "float";
    case C::Bin:
    case C::BinAll:
        return "binary";
    case C::Utf8:
        return "utf8";
    case C::Utf16:
        return "utf16";
    case C::Utf32:
        return "utf32";
    default:
        return "string";
    }
}

// Counts the registers a constructor needs: one for a value that is neither a string nor a
// literal, and one for a size given at run time. For zeros_sized that is the 255, the size 3 and
// the 254, so arity 3. The listing and the argument list follow the same two conditions and must
// be changed together with this one.
int arity(const Constructor& c)
{
    int n = 0;
    for (const CSeg& s : c.segs)
        n += (s.kind != C::Str && !s.literal) + (s.bits < 0);
    return n;
}

// Writes one bs_create_bin with the segments in order. Arguments are taken from x0 upwards as they
// are needed, and within a segment the value comes before the size, the order in which
// constructor_args lists them.
std::string constructor_listing(const Constructor& c)
{
    const int n = arity(c);
    // With @none a failure raises an error instead of jumping. All n arguments are live, and the
    // result replaces the first of them in x0.
    std::string t = std::string("function ") + c.name + "/" + std::to_string(n) + "\n    bs_create_bin @none 0 " +
                    std::to_string(n) + " 1 x0 (";
    int arg = 0;
    for (size_t k = 0; k < c.segs.size(); k++) {
        const CSeg& s = c.segs[k];
        // The register number is raised here for the value and again below for the size. Keeping
        // the two in separate statements, in this order, is what ties them to the order of the
        // arguments.
        std::string src = s.kind == C::Str ? "string(\"" + s.value + "\")" : s.literal ? s.value : "x" + std::to_string(arg++);
        std::string size, unit = std::to_string(s.unit);
        // A UTF segment has no size to give, since its length follows from the code point, so the
        // operands are undefined and unit 0.
        if (s.kind == C::Utf8 || s.kind == C::Utf16 || s.kind == C::Utf32) {
            size = "undefined";
            unit = "0";
        } else if (s.kind == C::BinAll) {
            size = "all";
        } else if (s.kind == C::Str) {
            // The size of a string is its byte count with unit 8, taken from the text itself. The
            // bits field of the row plays no part here.
            size = std::to_string(s.value.size());
            unit = "8";
        } else if (s.bits < 0) {
            size = "x" + std::to_string(arg++);
        } else {
            // The operand counts units, so the bits are divided by the unit. A static size must
            // therefore be a multiple of its unit, or the remainder would be lost.
            size = std::to_string(s.bits / (Sint)s.unit);
        }
        // Segments are numbered from 1, the number by which error information names the one that
        // failed.
        t += std::string(k ? " " : "") + type_name(s.kind) + " " + std::to_string(k + 1) + " " + unit + " " +
             flags_list(s.flags) + " " + src + " " + size;
    }
    return t + ")\n    return\n";
}

// The argument list of a constructor: the values, then the sizes.
std::string constructor_args(const Constructor& c)
{
    // For each segment the value is followed directly by its size, if it has one at run time. The
    // row sized thus gives [-1, 37, 12345, 3, 15] for x0 to x4.
    std::string args;
    for (const CSeg& s : c.segs) {
        if (s.kind != C::Str && !s.literal)
            args += (args.empty() ? "" : ", ") + s.value;
        if (s.bits < 0)
            args += (args.empty() ? "" : ", ") + std::to_string(s.runtime_size);
    }
    return "[" + args + "]";
}

// The UTF-8 bytes of a code point (the term layer has no store of its own
// for them).
std::vector<byte> utf8_bytes(Sint cp)
{
    // Example: 233 is below 800 hex and takes two bytes, C0 | 233 >> 6 = C3 and 80 | (233 & 3F) =
    // A9. The shift binds tighter than the or, so no brackets are needed there. Surrogates and
    // numbers above 10FFFF are not refused, so the rows must hold valid code points.
    if (cp < 0x80)
        return {(byte)cp};
    if (cp < 0x800)
        return {(byte)(0xC0 | cp >> 6), (byte)(0x80 | (cp & 0x3F))};
    if (cp < 0x10000)
        return {(byte)(0xE0 | cp >> 12), (byte)(0x80 | ((cp >> 6) & 0x3F)), (byte)(0x80 | (cp & 0x3F))};
    return {(byte)(0xF0 | cp >> 18), (byte)(0x80 | ((cp >> 12) & 0x3F)), (byte)(0x80 | ((cp >> 6) & 0x3F)),
            (byte)(0x80 | (cp & 0x3F))};
}

// What the term layer's put functions make of the same segments.
std::string constructor_oracle(const Constructor& c)
{
    TestProcess tp(1 << 14);
    process* p = &tp.p;
    // The buffer starts as zeros and the state holds the next free position as a bit offset from
    // 0. The longest result in the table, that of big_bin, takes 266 of the 4096 bytes; a much
    // longer row would need a larger buffer.
    std::vector<byte> buf(4096, 0);
    qmb_bits_state st = {buf.data(), 0};
    for (const CSeg& s : c.segs) {
        // Literals carry a leading # for the listing, which is cut off here because the term
        // reader takes the bare value. So a literal must be written with one leading character
        // before its value.
        Term v = s.kind == C::Str ? NIL : test_term(p, s.literal ? s.value.substr(1) : s.value);
        // This is the size in bits: static as given, or the argument times the unit, as in
        // float_sized with 4 * 8 = 32. The kinds with a size of their own ignore it.
        Uint n = s.bits >= 0 ? (Uint)s.bits : s.runtime_size * s.unit;
        bool ok = true;
        switch (s.kind) {
        case C::Int:
            ok = (s.flags & QRTS_BSF_LITTLE ? qrts_bs_put_integer_le : qrts_bs_put_integer_be)(&st, v, n);
            break;
        case C::Float:
            // The float function reports the other way round: no value means success, so the test
            // is turned to agree with the rest.
            ok = is_non_value(qrts_bs_put_float(&st, p, v, n, s.flags));
            break;
        case C::Bin:
            ok = qrts_bs_put_binary(&st, p, v, n);
            break;
        case C::BinAll:
            ok = qrts_bs_put_binary_all(&st, p, v, s.unit);
            break;
        case C::Utf8:
            // The code point is stored as separate 8-bit integers, so the bytes also land
            // correctly when the offset is not on a byte boundary.
            for (byte b : utf8_bytes(signed_val(v)))
                qrts_bs_put_integer_be(&st, make_small(b), 8);
            break;
        case C::Utf16:
            ok = qrts_bs_put_utf16(&st, v, s.flags);
            break;
        case C::Utf32:
            // A utf32 segment is simply a 32-bit integer in the chosen byte order. The range of
            // the code point is not checked, so a row must hold a valid one.
            ok = (s.flags & QRTS_BSF_LITTLE ? qrts_bs_put_integer_le : qrts_bs_put_integer_be)(&st, v, 32);
            break;
        case C::Str:
            qrts_bs_put_string(&st, (const byte*)s.value.data(), s.value.size());
            break;
        }
        // No bitstring prints as this word, so a put that fails here cannot agree with a program
        // that succeeded.
        if (!ok)
            return "failed";
    }
    // Only the bits up to the final offset go into the result, so a length that is not a multiple
    // of 8 ends in a partial byte.
    return print(qrts_new_bitstring_from_data(p, st.offset, buf.data()));
}

const std::vector<Constructor>& constructors()
{
    const UWord L = QRTS_BSF_LITTLE, S = QRTS_BSF_SIGNED;
    // Some results by hand. one_byte puts a 1 before the 7 bits of 5, which is 128 + 5 = 133. In
    // big64 the second value is 2^64 + 1 and is stored as 1, and the third, -(2^64 - 5), is stored
    // as 5. In bins the size argument 27 takes all of <<4, 5, 6, 7:3>>, 24 bits and 3 more. Names
    // must be unique for each arity, as they become functions of one module.
    static const std::vector<Constructor> table = {
        // 1 + 7 bits in one byte; 32 + 32 + 1 bits in a word and a byte.
        {"one_byte", {{C::Int, 1, "1"}, {C::Int, 7, "5"}}},
        {"word_and_bit", {{C::Int, 32, "4294967295"}, {C::Int, 32, "-2"}, {C::Int, 1, "1"}}},
        {"le12", {{C::Int, 12, "2748", L}, {C::Int, 4, "9"}}},
        {"le_mixed", {{C::Int, 16, "4660", L}, {C::Int, 24, "-2", L | S}, {C::Int, 40, "1099511627775", L},
                      {C::Int, 13, "8191", L}, {C::Int, 3, "5"}}},
        // Groups at bit offsets 3 and 13, stored unaligned.
        {"offsets", {{C::Int, 3, "5"}, {C::Int, 10, "1000"}, {C::Int, 16, "43981"}, {C::Int, 13, "4321"},
                     {C::Int, 22, "3000000"}}},
        {"widths", {{C::Int, 3, "1"}, {C::Int, 24, "11259375"}, {C::Int, 40, "987654321"}, {C::Int, 56, "-7"},
                    {C::Int, 64, "-1"}, {C::Int, 5, "3"}}},
        // 64-bit fields of bignums: the value modulo 2^64.
        {"big64", {{C::Int, 64, "18446744073709551615"}, {C::Int, 64, "18446744073709551617"},
                   {C::Int, 64, "-18446744073709551611"}, {C::Int, 60, "1152921504606846975"}}},
        {"big_fields", {{C::Int, 65, "36893488147419103231"}, {C::Int, 100, "-3"}, {C::Int, 7, "1"}}},
        {"zeros", {{C::Int, 65, "#0", 0, 1, true}, {C::Int, 100, "#0", 0, 1, true}, {C::Int, 300, "#0", 0, 1, true},
                   {C::Int, 8, "255"}}},
        {"zeros_sized", {{C::Int, 8, "255"}, {C::Int, -1, "#0", 0, 8, true, 3}, {C::Int, 3, "#0", 0, 1, true},
                         {C::Int, 8, "254"}}},
        {"sized", {{C::Int, -1, "-1", S, 1, false, 37}, {C::Int, -1, "12345", L, 8, false, 3}, {C::Int, 4, "15"}}},
        // Bitstrings: 512 bits stay on the heap, 513 go off it.
        {"bin512", {{C::Bin, 512, counting(64, 1)}}},
        {"bin513", {{C::Bin, 512, counting(64, 1)}, {C::Int, 1, "1"}}},
        {"all512", {{C::BinAll, 0, counting(64, 1), 0, 8}}},
        {"all513", {{C::BinAll, 0, counting(64, 1), 0, 1}, {C::Int, 1, "1"}}},
        {"bins", {{C::Int, 3, "2"}, {C::Bin, 16, "<<1, 2, 3>>"}, {C::Bin, -1, "<<4, 5, 6, 7:3>>", 0, 1, false, 27},
                  {C::BinAll, 0, "<<8, 9:4>>", 0, 1}}},
        {"big_bin", {{C::BinAll, 0, counting(200, 5), 0, 8}, {C::Bin, -1, counting(70, 9), 0, 8, false, 66}}},
        // UTF segments, also off a byte boundary.
        {"utf8", {{C::Utf8, 0, "65"}, {C::Utf8, 0, "233"}, {C::Utf8, 0, "2048"}, {C::Utf8, 0, "1114111"}}},
        {"utf8_late", {{C::Int, 3, "7"}, {C::Utf8, 0, "233"}, {C::Utf8, 0, "128512"}, {C::Int, 5, "0"}}},
        {"utf8_32", {{C::Int, 32, "1"}, {C::Utf8, 0, "65"}, {C::Int, 24, "1"}, {C::Utf8, 0, "1114111"}}},
        {"utf16", {{C::Utf16, 0, "128512"}, {C::Utf16, 0, "128512", L}, {C::Utf16, 0, "65", L}}},
        {"utf32", {{C::Utf32, 0, "128512"}, {C::Utf32, 0, "65", L}}},
        // Floats of 16, 32 and 64 bits, either order.
        {"floats", {{C::Float, 16, "1.5"}, {C::Float, 32, "-2.25", L}, {C::Float, 64, "3"}, {C::Float, 64, "0.1", L}}},
        {"float_sized", {{C::Float, -1, "2.5", 0, 8, false, 4}}},
        // Strings: up to 4 bytes become an integer at load time.
        {"strings", {{C::Str, 24, "abc"}, {C::Int, 1, "1"}, {C::Str, 40, "defgh"}}},
    };
    return table;
}

// ---------------------------------------------------------------------------
// The tests

std::string module_of(const char* name, const std::vector<std::string>& functions,
                      const std::vector<std::string>& exports)
{
    // The module line comes first, then the exports, then the functions. Each function text must
    // end with a newline, because they are joined with nothing between them.
    std::string text = std::string("module ") + name + "\n";
    for (const std::string& e : exports)
        text += "export " + e + "\n";
    for (const std::string& f : functions)
        text += f;
    return text;
}

// The matchers are generated into one module that is loaded once, and each input then runs as a
// process of its own, so one failing input does not disturb the next.
TEST(BitSyntaxPrograms, MatchingAgreesWithTheTermLayer)
{
    drux_test_in_own_process([] {
        // The three written by hand cover what the table cannot express, such as two contexts or a
        // fail label inside the match. They take one argument where the generated functions take
        // two.
        std::vector<std::string> functions = {SAME_CONTEXT, UTF8_AT_END, UTF32_RETRACT}, exports = {
            "same_context/1", "utf8_at_end/1", "utf32_or_int/1"};
        for (const Matcher& m : matchers()) {
            functions.push_back(matcher_listing(m));
            exports.push_back(std::string(m.name) + "/2");
        }
        start({{module_of("bsm", functions, exports), "bsm"}});

        for (const Matcher& m : matchers()) {
            for (const auto& [input, size] : m.inputs) {
                // The trace names matcher, input and size, since the comparison below is the same
                // statement for each row.
                SCOPED_TRACE(std::string(m.name) + " " + input + " " + std::to_string(size));
                std::string args = "[" + input + ", " + std::to_string(size) + "]";
                EXPECT_EQ(value_of(run("report", "bsm", m.name, args)), matcher_oracle(m, input, size));
            }
        }
        // The first byte is skipped through x0 and the second through x1. The tail read from x0 is
        // <<3>> only if both are one context; with two, it would still hold <<2,3>>.
        EXPECT_EQ(value_of(run("report", "bsm", "same_context", "[<<1, 2, 3>>]")), "<<3>>");
        // With 64 bytes the view of 65 cannot be taken, so this nomatch comes from the step before
        // the UTF-8 decoding.
        EXPECT_EQ(value_of(run("report", "bsm", "utf8_at_end", "[" + counting(64) + "]")), "nomatch");
        // The view covers 65 of these 66 bytes and the program skips 64, so decoding starts at
        // cut[64], the last byte in view. C2 opens a two-byte sequence whose second byte, the 80
        // at cut[65], lies just outside.
        std::vector<byte> cut(66, 0);
        cut[64] = 0xC2;
        cut[65] = 0x80;
        EXPECT_EQ(value_of(run("report", "bsm", "utf8_at_end", "[" + bits_text(cut, 8 * 66) + "]")), "nomatch");
        // A single-byte character in the same place fits the view and gives 65, which shows that
        // the nomatch above comes from the end of the view and not from the position.
        cut[64] = 0x41;
        EXPECT_EQ(value_of(run("report", "bsm", "utf8_at_end", "[" + bits_text(cut, 8 * 66) + "]")), "65");
        // The bytes 0, 0, 216, 0 are D800, a surrogate, so the utf32 read fails. The integer read
        // at the label @int then gets 55296 only if the failed read left the position where it
        // was.
        EXPECT_EQ(value_of(run("report", "bsm", "utf32_or_int", "[<<0, 0, 216, 0>>]")), "{int,55296}");
        EXPECT_EQ(value_of(run("report", "bsm", "utf32_or_int", "[<<0, 1, 246, 0>>]")), "{utf32,128512}");
    });
}

// Each constructor runs once with the arguments of its row. Its printed bitstring must equal the
// one the oracle builds from the same segments, so no expected bytes are written out in the table.
TEST(BitSyntaxPrograms, ConstructionAgreesWithTheTermLayer)
{
    drux_test_in_own_process([] {
        std::vector<std::string> functions, exports;
        for (const Constructor& c : constructors()) {
            functions.push_back(constructor_listing(c));
            exports.push_back(std::string(c.name) + "/" + std::to_string(arity(c)));
        }
        start({{module_of("bsc", functions, exports), "bsc"}});
        for (const Constructor& c : constructors()) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(value_of(run("report", "bsc", c.name, constructor_args(c))), constructor_oracle(c));
        }
    });
}

// Constructions that fail: without a fail label they raise badarg or
// system_limit with the error information of the failing segment; with one
// they jump to it.
const char* const FAILING = R"(
module bse
export size/2
export value/1
export utf8/1
export float/1
export all8/1
export short/1
export second/2
export guard/2

function size/2
    bs_create_bin @none 0 2 1 x0 (binary 1 8 [] x1 x0)
    return

function value/1
    bs_create_bin @none 0 1 1 x0 (integer 1 1 [] x0 8)
    return

function utf8/1
    bs_create_bin @none 0 1 1 x0 (utf8 1 0 [] x0 undefined)
    return

function float/1
    bs_create_bin @none 0 1 1 x0 (float 1 1 [] x0 24)
    return

function all8/1
    bs_create_bin @none 0 1 1 x0 (binary 1 8 [] x0 all)
    return

function short/1
    bs_create_bin @none 0 1 1 x0 (binary 1 1 [] x0 16)
    return

function second/2
    bs_create_bin @none 0 2 1 x0 (integer 1 1 [] x0 8 integer 2 8 [] x0 x1)
    return

function guard/2
    bs_create_bin @failed 0 2 1 x0 (binary 1 8 [] x1 x0)
    return
@failed:
    move failed x0
    return
)";

// The cause in each error is a tuple of the segment's number, its type, the kind of fault and the
// offending value, so {1,binary,short,<<1>>} says that segment 1 asked for more than <<1>> holds.
TEST(BitSyntaxPrograms, FailedConstructionsTellTheSegment)
{
    drux_test_in_own_process([] {
        start({{FAILING, "bse"}});
        struct Case {
            const char* function;
            const char* args;
            const char* reason;
            const char* cause;
        };
        // The numbers mark limits. 1152921504606846976 is 2^60 and 4503599627370496 is 2^52; times
        // the unit 8 they ask for 2^63 and 2^55 bits, a system_limit and not a badarg. 55296 is
        // the first surrogate and 1114112 is one past the last code point. A float of 24 bits is
        // refused for its size even when the value is no number. In second both segments read x0,
        // so [x, 2] blames the first.
        const Case cases[] = {
            {"size", "[-1, <<1>>]", "badarg", "{1,binary,size,-1}"},
            {"size", "[1152921504606846976, <<1>>]", "system_limit", "{1,binary,size,1152921504606846976}"},
            {"size", "[4503599627370496, <<1>>]", "system_limit", "{1,binary,size,4503599627370496}"},
            {"size", "[a, <<1>>]", "badarg", "{1,binary,size,a}"},
            {"size", "[2, <<1>>]", "badarg", "{1,binary,short,<<1>>}"},
            {"size", "[1, {x}]", "badarg", "{1,binary,type,{x}}"},
            {"value", "[a]", "badarg", "{1,integer,type,a}"},
            {"value", "[1.5]", "badarg", "{1,integer,type,1.500000e+00}"},
            {"utf8", "[55296]", "badarg", "{1,utf8,type,55296}"},
            {"utf8", "[1114112]", "badarg", "{1,utf8,type,1114112}"},
            {"utf8", "[-1]", "badarg", "{1,utf8,type,-1}"},
            {"float", "[1.0]", "badarg", "{1,float,invalid,24}"},
            {"float", "[a]", "badarg", "{1,float,invalid,24}"},
            {"all8", "[<<1, 2:4>>]", "badarg", "{1,binary,unit,<<1,2:4>>}"},
            {"all8", "[[]]", "badarg", "{1,binary,type,[]}"},
            {"short", "[<<1>>]", "badarg", "{1,binary,short,<<1>>}"},
            {"second", "[1, -2]", "badarg", "{2,integer,size,-2}"},
            {"second", "[x, 2]", "badarg", "{1,integer,type,x}"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.function) + " " + c.args);
            // The program is run inside drux_run:run, which turns the raised error into a value
            // {error,Reason,Stack}. That value then comes back through the exit report like any
            // other result, and value_of takes it out.
            std::string outcome =
                value_of(run("report", "drux_run", "run", std::string("[bse, ") + c.function + ", " + c.args + "]"));
            // The head stops before the arguments, so the reason, module and function are compared
            // exactly while the rest of the stack entry is left to the search for the error
            // information.
            std::string head = std::string("{error,") + c.reason + ",[{bse," + c.function + ",";
            // substr takes what there is when the outcome is shorter than the head, so a short
            // answer fails the comparison without throwing.
            EXPECT_EQ(outcome.substr(0, head.size()), head) << outcome;
            std::string info = std::string("{error_info,#{cause=>") + c.cause +
                               ",function=>format_bs_fail,module=>qmb_qrts_errors}}";
            EXPECT_NE(outcome.find(info), std::string::npos) << outcome;
        }
        // With a fail label the same faults, a negative size and a binary that is too short, raise
        // nothing: the program goes on at @failed. The third call shows that the same instruction
        // succeeds when the size fits.
        EXPECT_EQ(value_of(run("report", "bse", "guard", "[-1, <<1>>]")), "failed");
        EXPECT_EQ(value_of(run("report", "bse", "guard", "[3, <<1, 2>>]")), "failed");
        EXPECT_EQ(value_of(run("report", "bse", "guard", "[2, <<1, 2>>]")), "<<1,2>>");
    });
}

// A stream of length-prefixed records parsed out of one binary into a list
// of records, and built again by appending them one by one; appending also
// to an empty writable bitstring, and privately.
const char* const RECORDS = R"(
module bsr
export roundtrip/1
export count/1
export writable/1

function roundtrip/1
    allocate 1 1
    move x0 y0
    move [] x1
    call 2 @parse/2
    move [] x1
    call 2 @reverse/2
    move <<>> x1
    call 2 @build/2
    is_eq_exact @different x0 y0
    move same x0
    deallocate 1
    return
@different:
    move different x0
    deallocate 1
    return

function count/1
    allocate 0 1
    move [] x1
    call 2 @parse/2
    move #0 x1
    call 2 @length/2
    deallocate 0
    return

function parse/2
    bs_start_match4 @bad 2 x0 x0
@loop:
    bs_test_tail2 @more x0 0
    move x1 x0
    return
@more:
    bs_match @bad x0 (ensure_at_least 16 1 integer 2 [] 16 1 x2)
    bs_get_binary2 @bad x0 3 x2 8 0 x3
    test_heap 2 4
    put_list x3 x1 x1
    jump @loop
@bad:
    move bad x0
    return

function reverse/2
@loop:
    is_nonempty_list @end x0
    get_list x0 x2 x0
    test_heap 2 3
    put_list x2 x1 x1
    jump @loop
@end:
    move x1 x0
    return

function length/2
@loop:
    is_nonempty_list @end x0
    get_tl x0 x0
    gc_bif2 @none 2 quimbo:'+'/2 x1 #1 x1
    jump @loop
@end:
    move x1 x0
    return

function build/2
@loop:
    is_nonempty_list @end x0
    get_list x0 x2 x0
    gc_bif1 @none 3 quimbo:byte_size/1 x2 x3
    bs_create_bin @none 0 4 1 x1 (append 1 8 [] x1 all integer 2 1 [] x3 16 binary 3 8 [] x2 all)
    jump @loop
@end:
    move x1 x0
    return

function writable/1
    move x0 x1
    move #16 x0
    bs_init_writable
    bs_create_bin @none 0 2 1 x0 (private_append 1 8 [] x0 all integer 2 1 [] x1 8)
    bs_create_bin @none 0 2 1 x0 (private_append 1 8 [] x0 all integer 2 1 [] x1 16)
    bs_create_bin @none 0 2 1 x0 (append 1 8 [] x0 all utf8 2 0 [] x1 undefined)
    return
)";

TEST(BitSyntaxPrograms, RecordStreamParsedAndBuiltAgain)
{
    drux_test_in_own_process([] {
        start({{RECORDS, "bsr"}});
        // 10 000 records of 0 .. 40 bytes.
        std::vector<byte> stream;
        // The seed is fixed, so each run parses the same stream. The arithmetic is on unsigned
        // 32-bit numbers, where overflow wraps and is well defined.
        Uint32 seed = 12345;
        for (int r = 0; r < 10000; r++) {
            seed = seed * 1103515245 + 12345;
            // The length is drawn from the upper half of the seed and reduced to 0 .. 40, so empty
            // records occur as well and must survive the round trip.
            unsigned len = (seed >> 16) % 41;
            // The prefix is 16 bits with the high byte first, as the parser reads it. The high
            // byte is 0 for these lengths.
            stream.push_back((byte)(len >> 8));
            stream.push_back((byte)len);
            for (unsigned k = 0; k < len; k++)
                stream.push_back((byte)(r + 7 * k));
        }
        const std::string arg = "[" + bits_text(stream, 8 * stream.size()) + "]";
        // Counting comes first as a check of the parser alone: a wrong length prefix leads to the
        // atom bad or to another number before building is involved.
        EXPECT_EQ(value_of(run("report", "bsr", "count", arg)), "10000");
        // The program keeps the original in y0 across its calls and compares it with the rebuilt
        // bitstring, so the answer is one word and the large binary need not be printed.
        EXPECT_EQ(value_of(run("report", "bsr", "roundtrip", arg)), "same");
        // The value 233 is appended three ways: as 8 bits, 233; as 16 bits, 0 and 233; and as
        // UTF-8, 195 and 169. The five bytes in this order show that each append kept what the
        // earlier ones wrote.
        EXPECT_EQ(value_of(run("report", "bsr", "writable", "[233]")), "<<233,0,233,195,169>>");
    });
}

// The plans in the assembly listing: adjacent fields and literals share one
// load and one compare; 1 + 7 bits are one byte store; the bitstring lives
// on the heap up to 512 bits.
const char* const PLANS = R"(
module bsl
export merged/1
export one_byte/2
export heap512/1
export binary513/1

function merged/1
    bs_start_match4 @fail 1 x0 x0
    bs_match @fail x0 (ensure_at_least 40 1 integer 1 [] 8 1 x1 integer 2 [] 16 1 x2 '=:=' nil 8 5 '=:=' nil 8 6)
    move x2 x0
    return
@fail:
    move nomatch x0
    return

function one_byte/2
    bs_create_bin @none 0 2 1 x0 (integer 1 1 [] x0 1 integer 2 1 [] x1 7)
    return

function heap512/1
    bs_create_bin @none 0 1 1 x0 (binary 1 8 [] x0 64)
    return

function binary513/1
    bs_create_bin @none 0 1 1 x0 (binary 1 1 [] x0 513)
    return
)";

// Only loading is tested here, so no scheduler is started and none of the programs runs. The
// checks search for the comments that the loader writes into its assembly listing, so rewording
// one of those comments makes this test fail.
TEST(BitSyntaxPrograms, ListingsShowThePlans)
{
    drux_test_in_own_process([] {
        test_boot_code_tables();
        test_register_bif_exports();
        test_terms_init();
        // The listing is read back below by its bare name, so the scratch directory has to be in
        // place before the module is loaded.
        ScratchDirectory dir;
        // The dump is switched on for this one load and off again directly after it, so that a
        // single listing is written.
        drux_jit_set_asm_dump(true);
        load_listing(PLANS, "bsl");
        drux_jit_set_asm_dump(false);
        const std::string listing = read_file("bsl.asm");
        // These find the first match and the first construction. The function merged builds no
        // bitstring, so the first construction is that of one_byte. The later searches rely on the
        // functions keeping their order in the module.
        const size_t match = listing.find("# i_bs_match"), create = listing.find("# i_bs_create_bin");
        ASSERT_NE(match, std::string::npos);
        ASSERT_NE(create, std::string::npos);

        // One load of 40 bits, two extracts, one compare of 16 bits.
        const std::string plan = listing.substr(match, listing.find("# ", listing.find("=:=", match)) - match);
        // The two integers and the two literals take 8 + 16 + 8 + 8 = 40 bits, one read. The
        // literals 5 and 6 are adjacent bytes and merge into 5 * 256 + 6 = 1286, compared as 16
        // bits.
        for (const char* line : {"# read 40", "# extract integer 8", "# extract integer 16", "# =:= 16 1286"})
            EXPECT_NE(plan.find(line), std::string::npos) << line << "\nin\n" << plan;
        // A second read in the plan would mean that the fields no longer share one load. The
        // search starts one character after the first hit so as not to find it again.
        EXPECT_EQ(plan.find("# read", plan.find("# read") + 1), std::string::npos) << plan;

        // Both segments in the accumulator's top byte, one byte store.
        const std::string build = listing.substr(create, listing.find("# i_bs_create_bin", create + 1) - create);
        // The accumulator is filled from its top: the 1-bit field sits at bit 63 and the 7-bit
        // field at bits 56 to 62, together the top byte. The comparison covers two demands at
        // once: the text "(cannot fail)" must be absent, and each of the others must be present.
        for (const char* line : {"# allocate heap bitstring of static size",
                                 "# accumulate value for integer segment at offset 63",
                                 "# accumulate value for integer segment at offset 56",
                                 "# construct integer segment from accumulator",
                                 "# optimized updating of binary construction state", "(cannot fail)"})
            EXPECT_EQ(build.find(line) == std::string::npos, std::string(line) == "(cannot fail)") << line << "\nin\n"
                                                                                                  << build;
        // The range is cut down to the store itself, from its own heading to the next "# done", so
        // that a strb elsewhere in the construction cannot satisfy the check.
        const std::string store = build.substr(build.find("# optimized updating"), build.find("# done") -
                                                                                       build.find("# optimized updating"));
        EXPECT_NE(store.find("strb"), std::string::npos) << store;
        // A field that starts on a byte boundary needs no unaligned store, so the general routine
        // must not appear in this part.
        EXPECT_EQ(store.find("store_unaligned"), std::string::npos) << store;

        // 512 bits of static size are a heap bitstring, 513 a Binary.
        const size_t heap = listing.find("# i_bs_create_bin", create + 1);
        // Each search starts one past the previous hit and so moves on to the next function:
        // one_byte, then heap512, then binary513. The last section runs to the end of the listing.
        const size_t off_heap = listing.find("# i_bs_create_bin", heap + 1);
        ASSERT_NE(off_heap, std::string::npos);
        const std::string small = listing.substr(heap, off_heap - heap), large = listing.substr(off_heap);
        // Each plan is checked both ways, for the allocation it must contain and for the one it
        // must not, so a listing with both kinds would fail.
        EXPECT_NE(small.find("# allocate heap bitstring of static size"), std::string::npos) << small;
        EXPECT_EQ(small.find("# allocate binary"), std::string::npos) << small;
        EXPECT_NE(large.find("# allocate binary"), std::string::npos) << large;
        EXPECT_EQ(large.find("# allocate heap bitstring"), std::string::npos) << large;
    });
}

}  // namespace
