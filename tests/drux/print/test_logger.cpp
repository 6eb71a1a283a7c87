// Logger messages: the message term each sender builds, the text buffers'
// growth, and the standard-error line of a message that no logger takes.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "drux/bits/qrts_bits.h"
#include "drux/print/qrts_logger.h"
#include "drux/print/qrts_term_print.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_atom_list.h"
#include "drux/term/qrts_term_offheap.h"
#include "drux/trace/qrts_sys_msg.h"
#include "sys/posix/qrts_os_clocks.h"
#include "tests/support/term_support.h"

namespace {

// Renders a term through the printf engine's %T, so tests can compare whole messages as text.
// Terms passed here should print in fewer than 4096 bytes, the size of the buffer.
std::string text_of(Term t)
{
    char buf[4096];
    qrts_snprintf(buf, sizeof buf, "%T", t);
    return buf;
}

// The keys of a flatmap, in its order, and the value of one key.
std::vector<Term> map_keys(Term map)
{
    Flatmap* mp = flatmap_val(map);
    std::vector<Term> keys;
    // Word 0 of the key tuple is its arity header, so key i sits at word 1 + i while its value is
    // simply values[i].
    for (Uint i = 0; i < mp->size; i++)
        keys.push_back(tuple_val(mp->keys)[1 + i]);
    return keys;
}

// Compares keys as raw words, which is enough for atoms but would not find a boxed key equal only
// in content. An absent key gives THE_NON_VALUE.
Term map_get(Term map, Term key)
{
    Flatmap* mp = flatmap_val(map);
    for (Uint i = 0; i < mp->size; i++)
        if (tuple_val(mp->keys)[1 + i] == key)
            return mp->values[i];
    return THE_NON_VALUE;
}

Term element(Term tuple, Uint i) { return tuple_val(tuple)[i]; }

// Every word of the message lies in its fragment, which is exactly full.
void expect_in_fragment(Term t, const HeapFragment* hf)
{
    // Equality, not just an upper bound: a sender has to compute the size of its message exactly
    // before it builds it.
    EXPECT_EQ(hf->used_size, hf->alloc_size);
    if (!is_immed(t)) {
        // Immediates occupy no heap words and are skipped. Only the term's own address is looked
        // at, so nested terms need a call of their own, as the copied group leader and arguments
        // get below.
        const Term* p = ptr_val(t);
        EXPECT_TRUE(p >= hf->mem && p < hf->mem + hf->used_size);
    }
}

// Owns the fragment that msg points into. hf must have been filled by qrts_logger_message before
// the struct goes out of scope, and no term of the message may be used after that.
struct Message {
    Term msg;
    HeapFragment* hf;
    ~Message() { free_message_buffer(hf); }
};

// The division by 1000 brings the clock to the unit of the time value in the message, so the two
// can be compared directly.
Sint64 now_us() { return qrts_os_system_time() / 1000; }

}  // namespace

TEST(Logger, TextMessageWithoutGroupLeaderOrSender)
{
    // The clock is read before and after the call, so the message's time can be checked against a
    // range without knowing its exact value.
    Sint64 before = now_us();
    Message m;
    m.msg = qrts_logger_message(am_info, NIL, NIL, (const byte*)"ab", 2, THE_NON_VALUE, &m.hf);
    Sint64 after = now_us();

    ASSERT_TRUE(is_tuple_arity(m.msg, 5));
    expect_in_fragment(m.msg, m.hf);
    EXPECT_EQ(element(m.msg, 1), am_log);
    EXPECT_EQ(element(m.msg, 2), am_info);
    Term meta = element(m.msg, 5);
    ASSERT_TRUE(is_flatmap(meta));
    EXPECT_EQ(map_keys(meta), (std::vector<Term>{am_error_logger, am_time}));
    Term t = map_get(meta, am_time);
    ASSERT_TRUE(is_small(t));
    EXPECT_GE(signed_val(t), before);
    EXPECT_LE(signed_val(t), after);
    std::string time = std::to_string(signed_val(t));
    // The time just checked is pasted into the expected text because it differs on each run. All
    // the rest of the message is fixed.
    EXPECT_EQ(text_of(m.msg),
              "{log,info,\"~s~n\",[\"ab\"],#{error_logger=>#{emulator=>true,tag=>info_msg},time=>" + time + "}}");
    // The text is a list of byte values: [[97, 98]].
    Term args = element(m.msg, 4);
    EXPECT_EQ(test_list_to_vector(CAR(list_val(args))), (std::vector<Term>{make_small(97), make_small(98)}));
    EXPECT_EQ(CDR(list_val(args)), NIL);
}

TEST(Logger, MetaKeysForGroupLeaderAndSender)
{
    Term gl = make_internal_pid_data(5);
    Term sender = make_internal_pid_data(9);
    // The atom is entered by its text here. In the expected key lists it follows time, so the
    // order of the keys is not alphabetical.
    Term am_gl = am_atom_put("gl", 2);
    struct Case {
        Term gl, sender;
        std::vector<Term> keys;
    };
    // NIL for a group leader or sender leaves its key out of the map altogether; the two optional
    // keys are independent of each other.
    const Case cases[] = {
        {gl, NIL, {am_error_logger, am_time, am_gl}},
        {NIL, sender, {am_error_logger, am_pid, am_time}},
        {gl, sender, {am_error_logger, am_pid, am_time, am_gl}},
    };
    for (const Case& c : cases) {
        Message m;
        m.msg = qrts_logger_message(am_error, c.gl, c.sender, (const byte*)"x", 1, THE_NON_VALUE, &m.hf);
        expect_in_fragment(m.msg, m.hf);
        Term meta = element(m.msg, 5);
        EXPECT_EQ(map_keys(meta), c.keys) << "keys in atom order";
        if (is_not_nil(c.gl)) {
            EXPECT_EQ(map_get(meta, am_gl), gl);
        }
        if (is_not_nil(c.sender)) {
            EXPECT_EQ(map_get(meta, am_pid), sender);
        }
        EXPECT_EQ(text_of(map_get(meta, am_error_logger)), "#{emulator=>true,tag=>error}");
    }
}

TEST(Logger, GroupLeaderAndArgumentsAreCopied)
{
    // A group leader that is no immediate, and an argument term with a
    // bignum, a tuple, a list and an off-heap binary: copied into the
    // fragment, so the originals may go.
    TestProcess tp(256);
    // Seven words are laid out by hand: the tuple {true,7} in 0 to 2, the bignum in 3 and 4, and a
    // one-element list holding it in 5 and 6. The value 2^62 lies outside the range of small
    // integers.
    Term* hp = tp.p.htop;
    Term gl = make_boxed(hp);
    hp[0] = make_arityval(2);
    hp[1] = am_true;
    hp[2] = make_small(7);
    Term big = make_boxed(hp + 3);
    hp[3] = make_pos_bignum_header(1);
    hp[4] = Uint64(1) << 62;
    Term list = CONS(hp + 5, big, NIL);
    // The heap top has to move past these words before the next line, since the binary is created
    // on the same process heap and would otherwise overwrite them.
    tp.p.htop = hp + 7;
    std::string bytes(100, 'q');
    Term bin = qrts_new_binary_from_data(&tp.p, bytes.size(), (const byte*)bytes.data());
    // Three cells at offsets 0, 2 and 4 form the list [gl, list, bin]; the heap top then moves by
    // their six words.
    Term args = CONS(tp.p.htop, gl, CONS(tp.p.htop + 2, list, CONS(tp.p.htop + 4, bin, NIL)));
    tp.p.htop += 6;
    std::string args_text = text_of(args);

    Message m;
    m.msg = qrts_logger_message(am_error, gl, NIL, (const byte*)"fmt ~p", 6, args, &m.hf);
    expect_in_fragment(m.msg, m.hf);
    Term meta = element(m.msg, 5);
    Term gl_copy = map_get(meta, am_atom_put("gl", 2));
    // A different word means a different address, so the tuple was really copied. The text
    // comparison below shows that its contents came along.
    EXPECT_NE(gl_copy, gl);
    expect_in_fragment(gl_copy, m.hf);
    EXPECT_EQ(text_of(gl_copy), "{true,7}");
    EXPECT_EQ(text_of(element(m.msg, 3)), "\"fmt ~p\"");
    Term args_copy = element(m.msg, 4);
    expect_in_fragment(args_copy, m.hf);
    EXPECT_EQ(text_of(args_copy), args_text);
    EXPECT_NE(m.hf->off_heap.first, nullptr) << "the copied BinRef counts its Binary";
}

// The messages the senders hand the system logger, as printed terms, while
// a capture lives.
static std::vector<std::string> queued;
// Stands in for the logger queue and takes over the fragment, as the queue would. The text must be
// made before the fragment is freed, because msg points into it.
static int queue_to_test(Term from, Term msg, HeapFragment* bp)
{
    queued.push_back(text_of(msg));
    free_message_buffer(bp);
    return 0;
}
struct QueueCapture {
    // The initialiser runs before the constructor's body, so the old hook is saved before it is
    // replaced. The destructor puts it back.
    int (*saved)(Term, Term, HeapFragment*) = qrts_logger_queue_hook;
    QueueCapture()
    {
        queued.clear();
        qrts_logger_queue_hook = queue_to_test;
    }
    ~QueueCapture() { qrts_logger_queue_hook = saved; }
};

TEST(Logger, WarningLevelFollowsTheFlag)
{
    Term saved = qrts_error_logger_warnings;
    struct Case {
        Term level;
        const char* tag;
    };
    for (Case c : {Case{am_warning, "warning_msg"}, Case{am_error, "error"}, Case{am_info, "info_msg"}}) {
        qrts_error_logger_warnings = c.level;
        // A capture per round empties the list, so the size check below counts this round's
        // message only.
        QueueCapture capture;
        qrts_send_warning_to_logger_str_nogl("careful");
        ASSERT_EQ(queued.size(), 1u);
        std::string out = queued[0];
        // The expected text stops right before the time's value, which varies, and is therefore
        // searched for and not compared whole.
        std::string want = "{log," + text_of(c.level) + ",\"~s~n\",[\"careful\"],#{error_logger=>#{emulator=>true,tag=>" +
                           c.tag + "},time=>";
        EXPECT_NE(out.find(want), std::string::npos) << out;
    }
    qrts_error_logger_warnings = saved;
}

TEST(Logger, WithoutALoggerMessagesGoToStandardError)
{
    // As the text of their format and arguments; a message whose arguments
    // do not fit its format as the term it is.
    Term words[8];
    Term text = CONS(words, make_small('h'), CONS(words + 2, make_small(0xe9), NIL));
    Term format_args = CONS(words + 4, make_small(7), CONS(words + 6, text, NIL));
    testing::internal::CaptureStderr();
    qrts_send_info_to_logger_str_nogl("ab");
    DsBuf* ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "value %d of %T", 3, make_small(-4));
    qrts_send_error_to_logger(make_internal_pid_data(1), ds);
    ds = qrts_create_logger_dsbuf();
    // Covers the directives one by one: ~~ gives a tilde, ~w the 7, ~ts the text with 0xe9 written
    // as the two UTF-8 bytes c3 a9, and ~n the line end.
    qrts_dsprintf(ds, "~~ ~w and ~ts~n");
    qrts_send_error_term_to_logger(NIL, ds, format_args);
    ds = qrts_create_logger_dsbuf();
    qrts_dsprintf(ds, "bad: ~p");
    // An atom is no argument list, so formatting cannot succeed and the fallback line with the
    // whole term is expected.
    qrts_send_error_term_to_logger(NIL, ds, am_undefined);
    std::string out = testing::internal::GetCapturedStderr();

    const std::regex want(
        "ab\n"
        "value 3 of -4\n"
        "~ 7 and h\xc3\xa9\n"
        "\\(no logger present\\) unexpected logger message: "
        "\\{log,error,\"bad: ~p\",undefined,#\\{error_logger=>#\\{emulator=>true,tag=>error\\},time=>[0-9]+\\}\\}\n");
    EXPECT_TRUE(std::regex_match(out, want)) << out;

    // A report in the older {_, {A, _, {_, _, [B | _]}}} shape prints A and B.
    HeapFragment* hf = new_message_buffer(2 + 4 + 4 + 4);
    // Words 0 and 1 hold the list [badarg], 2 to 5 the report tuple, 6 to 9 the tuple around it
    // and 10 to 12 the outer pair. A is the error atom in word 7, B the head of the list.
    Term* hp = hf->mem;
    Term args = CONS(hp, am_badarg, NIL);
    Term report = make_boxed(hp + 2);
    hp[2] = make_arityval(3);
    hp[3] = NIL;
    hp[4] = NIL;
    hp[5] = args;
    Term inner = make_boxed(hp + 6);
    hp[6] = make_arityval(3);
    hp[7] = am_error;
    hp[8] = NIL;
    hp[9] = report;
    Term msg = make_boxed(hp + 10);
    hp[10] = make_arityval(2);
    hp[11] = am_notify;
    hp[12] = inner;
    hp[13] = NIL;  // unused
    testing::internal::CaptureStderr();
    // The fragment is handed over with the message, so the test does not free it.
    EXPECT_EQ(qrts_queue_error_logger_message(NIL, msg, hf), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "(no logger present) error: badarg\n");
}

TEST(Logger, SendersFromManyThreads)
{
    // Every sender may run on any thread; each message comes out whole.
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 25; i++) {
                DsBuf* ds = qrts_create_logger_dsbuf();
                qrts_dsprintf(ds, "thread %d message %d", t, i);
                qrts_send_info_to_logger_nogl(ds);
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    std::string out = testing::internal::GetCapturedStderr();
    const std::regex line("thread [0-3] message [0-9]+");
    size_t lines = 0;
    // Cuts the output at each newline. A line mixed from two messages would fail the full match,
    // and text without a final newline would fail the assertion. Four threads with 25 messages
    // each give 100 lines.
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(out.substr(start, end - start), line)) << out.substr(start, end - start);
        lines++;
        start = end + 1;
    }
    EXPECT_EQ(lines, 100u);
}

TEST(Logger, TextBuffersGrowInSteps)
{
    // 256 bytes holding 200: 50 more fit, 100 more give 768, 400 more 1024.
    struct Case {
        size_t need, size;
    };
    QueueCapture capture;
    // The shortage plus 256 is rounded up to a multiple of 256 and added to the old size. With 56
    // bytes free, a need of 100 is 44 short: 300 becomes 512, and 256 + 512 = 768. A need of 400
    // is 344 short: 600 becomes 768, giving 1024.
    for (Case c : {Case{50, 256}, Case{100, 768}, Case{400, 1024}}) {
        DsBuf* ds = qrts_create_logger_dsbuf();
        EXPECT_EQ(ds->size, 256u);
        EXPECT_EQ(ds->str_len, 0u);
        EXPECT_STREQ(ds->str, "");
        memset(ds->str, 'x', 200);
        ds->str_len = 200;
        EXPECT_EQ(ds->grow(ds, c.need), ds);
        EXPECT_EQ(ds->size, c.size) << c.need;
        EXPECT_EQ(std::string(ds->str, 200), std::string(200, 'x')) << "the text moves along";
        // Emptying the text first makes the sender log an empty string, whose argument list prints
        // as [[]].
        ds->str_len = 0;
        qrts_send_info_to_logger_nogl(ds);  // frees it
    }
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_NE(queued[0].find("[[]]"), std::string::npos) << "an empty text: " << queued[0];

    // A size of 0 asks for the default of 256 bytes; other sizes are taken as given.
    DsBuf* tmp = qrts_create_tmp_dsbuf(0);
    EXPECT_EQ(tmp->size, 256u);
    qrts_destroy_tmp_dsbuf(tmp);
    tmp = qrts_create_tmp_dsbuf(64);
    EXPECT_EQ(tmp->size, 64u);
    std::string long_text(1000, 'y');
    EXPECT_EQ(qrts_dsprintf(tmp, "%s", long_text.c_str()), 1000);
    EXPECT_EQ(tmp->str_len, 1000u);
    // The need is 1001 bytes, the text and its terminating NUL. It is 937 short of 64, so 1280
    // bytes are added and the buffer ends at 1344.
    EXPECT_EQ(tmp->size, 64u + ((1001 - 64 + 511) & ~255u));
    EXPECT_EQ(std::string(tmp->str), long_text);
    qrts_destroy_tmp_dsbuf(tmp);
}
