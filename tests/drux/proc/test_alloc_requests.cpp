// Requests that the threads owning allocator instances answer with
// messages: allocator information from every such thread, and block scans
// (histograms of tagged blocks, carrier information) on the thread of one
// instance. Each test runs the scheduler engine in a process of its own;
// the requester is a process whose first run, on a normal scheduler, makes
// the requests, and the test thread collects what it receives.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "drux/bits/qrts_binary.h"
#include "drux/gc/qrts_gc.h"
#include "drux/mem/qrts_alloc_util.h"
#include "drux/meminfo/qrts_alloc_blockscan.h"
#include "drux/meminfo/qrts_alloc_stats.h"
#include "drux/proc/qrts_alloc_requests.h"
#include "drux/proc/qrts_run_queue.h"
#include "drux/sig/qrts_signal_queue.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_ref.h"
#include "tests/drux/mem/alloc_test_support.h"
#include "tests/drux/mem/alloc_thr_test_support.h"
#include "tests/drux/proc/sched_test_support.h"
#include "tests/support/sig_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

namespace {

const int SCHEDULERS = 3;

// The allocators get their instances per scheduler of the engine these
// tests run, as the executable's start-up gives them: the counts are set
// before the test main brings the layers up.
const bool counts_set = [] {
    qrts_no_schedulers = SCHEDULERS;
    qrts_no_dirty_cpu_schedulers = 1;
    return true;
}();

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

Term list_of(Term* cells, std::initializer_list<Term> items, Term tail = NIL)
{
    Term l = tail;
    int n = (int)items.size();
    const Term* it = items.begin();
    for (int i = n - 1; i >= 0; i--) {
        cells[2 * i] = it[i];
        cells[2 * i + 1] = l;
        l = make_list(&cells[2 * i]);
    }
    return l;
}

// The requester's reference count before any request.
Sint requester_refc;

// Starts the engine and a requester on scheduler 1's queue, with message
// data off its heap or (on_heap) on its heap when there is room; its first
// run calls first_run(p, scheduler number), every run makes it wait again.
process* start_requester(void (*first_run)(process*, int), bool on_heap = false)
{
    static void (*first)(process*, int);
    static std::atomic<bool> started{false};
    first = first_run;
    drux_sched_runner_body = [](process* p) {
        qthr_atomic32_read_band(&p->state, ~(Sint32)QRTS_PSFLG_ACTIVE);
        if (!started.exchange(true))
            first(p, (int)qrts_get_scheduler_data()->no);
        return 10;
    };
    drux_sched_runner_start(SCHEDULERS, 1, 1);
    test_terms_init();
    // Kept where the leak checker sees it: it may still be switching out
    // when the test ends.
    static process* p;
    p = drux_test_spawn_receiver(sched_test_prios(QRTS_PRIORITY_NORMAL), 200000,
                                 on_heap ? QRTS_SIGQ_ON_HEAP : QRTS_SIGQ_OFF_HEAP, qrts_schedid2runq(1));
    requester_refc = qthr_atomic_read(&p->ref_count);
    qrts_schedule_process(p, qrts_proc_read_state(p), 0);
    return p;
}

// The texts of the next n messages p receives; the messages are freed.
std::vector<std::string> receive(process* p, size_t n)
{
    std::vector<std::string> texts;
    for (long round = 0; round < 200000000 && texts.size() < n; round++) {
        // Answers built on p's heap are read before p can be collected.
        drux_test_take_received_locked(p, [&](qmb_mesg* m) {
            texts.push_back(test_term_text(qrts_msg_term(m)));
            EXPECT_EQ(qrts_msg_from(m), am_system);
            qrts_free_message(m);
        });
        if (texts.size() < n)
            sched_yield();
    }
    EXPECT_EQ(texts.size(), n);
    return texts;
}

// Waits until the requests have dropped their references to p.
void await_refc(process* p, Sint refc)
{
    for (long round = 0; round < 200000000 && qthr_atomic_read(&p->ref_count) != refc; round++)
        sched_yield();
    EXPECT_EQ(qthr_atomic_read(&p->ref_count), refc);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// Allocator information

struct InfoRun {
    static inline int sched;
    static inline Term ref_words[REF_THING_SIZE];
    static inline int accepted[2];
    static inline MagicBinary* mb;
};

// Every thread with instances answers once; the requester's own scheduler
// adds the shared entries after its own, in request order. A magic
// reference is held counted until every answer carries its own. Answers
// are built off the requester's heap, or on it (the requester's own
// answer while it runs, holding its main lock).
TEST(AllocInfoRequest, EveryThreadAnswersInRequestOrder)
{
    for (bool on_heap : {false, true}) {
      SCOPED_TRACE(on_heap ? "on heap" : "off heap");
      drux_test_in_own_process([on_heap] {
        process* p = start_requester([](process* rp, int sched) {
            InfoRun::sched = sched;
            Term ref = qrts_make_ref_in_buffer(InfoRun::ref_words);
            static Term cells[10];
            InfoRun::accepted[0] = qrts_request_alloc_info(rp, ref, list_of(cells, {atom("temp_alloc")}), 0, 0);
            InfoRun::mb = qrts_create_magic_binary(8, [](Binary*) { return 1; });
            static Term magic_words[MAGIC_REF_THING_SIZE];
            static OffHeap oh;
            Term* hp = magic_words;
            Term magic = qrts_mk_magic_ref(&hp, &oh, InfoRun::mb);
            InfoRun::accepted[1] = qrts_request_alloc_info(
                rp, magic,
                list_of(cells + 2, {atom("qrts_mmap"), atom("mseg_alloc"), atom("alloc_util"), atom("sys_alloc")}),
                1, 0);
        }, on_heap);
        const Sint refc = requester_refc;
        const int answers = qrts_no_aux_work_threads - 1;
        ASSERT_EQ(answers, SCHEDULERS);
        std::vector<std::string> got = receive(p, 2 * answers);
        await_refc(p, refc);
        EXPECT_EQ(InfoRun::accepted[0], 1);
        EXPECT_EQ(InfoRun::accepted[1], 1);

        int full = 0, sizes = 0;
        std::vector<bool> seen(2 * (answers + 1));
        for (const std::string& t : got) {
            SCOPED_TRACE(t.substr(0, 400));
            ASSERT_EQ(t.rfind("{<ref>,", 0), 0u);
            size_t comma = t.find(",") + 1;
            int f = atoi(t.c_str() + comma);
            ASSERT_GE(f, 1);
            ASSERT_LE(f, answers);
            std::string entries = t.substr(t.find(',', comma) + 1);
            bool own = f == InfoRun::sched;
            if (has(entries, "{'temp_alloc',")) {
                full++;
                EXPECT_FALSE(seen[f]) << "one answer per thread";
                seen[f] = true;
                std::string mine = "[{'temp_alloc'," + std::to_string(f) + ",[{'versions',";
                EXPECT_EQ(entries.rfind(mine, 0), 0u);
                size_t shared = entries.find("{'temp_alloc',0,[{'versions',");
                EXPECT_EQ(shared != std::string::npos, own);
            } else {
                sizes++;
                EXPECT_FALSE(seen[answers + 1 + f]);
                seen[answers + 1 + f] = true;
                std::string mseg = "{'mseg_alloc'," + std::to_string(f) + ",[";
                if (!own) {
                    EXPECT_EQ(entries.rfind("[" + mseg, 0), 0u);
                    EXPECT_EQ(entries.find("'sys_alloc'"), std::string::npos);
                    continue;
                }
                // Request order; mseg_alloc's own entry before the shared one.
                size_t lit = entries.find("{'qrts_mmap','literal_mmap',[]}");
                size_t dflt = entries.find("{'qrts_mmap','default_mmap',[]}");
                size_t own_mseg = entries.find(mseg);
                size_t shared_mseg = entries.find("{'mseg_alloc',0,[");
                size_t au = entries.find("{'alloc_util',0,[]}");
                size_t sys = entries.find("{'sys_alloc',0,[]}");
                EXPECT_EQ(lit, 1u);
                EXPECT_LT(lit, dflt);
                EXPECT_LT(dflt, own_mseg);
                EXPECT_LT(own_mseg, shared_mseg);
                EXPECT_LT(shared_mseg, au);
                EXPECT_LT(au, sys);
                EXPECT_NE(sys, std::string::npos);
            }
        }
        EXPECT_EQ(full, answers);
        EXPECT_EQ(sizes, answers);
        // The answers are freed: only the requester's own count is left. The
        // last answering thread lets go of the request's count after its
        // process reference, so that is awaited first.
        Binary* bin = qrts_magic_binary_as_binary(InfoRun::mb);
        const Sint most = on_heap ? 1 + answers : 1;
        for (long round = 0; round < 200000000 && bin->refc.load() > most; round++)
            sched_yield();
        if (on_heap && !qrts_test_gc_torture) {
            // Those on the heap hold theirs until the heap is collected. (In
            // the collector's torture configuration every heap test asks for
            // a collection, so the answers go to fragments instead.)
            EXPECT_GT(p->htop - p->heap, 0) << "answers were built on the heap";
            EXPECT_GT(bin->refc.load(), 1);
            EXPECT_LE(bin->refc.load(), 1 + answers);
        } else if (!on_heap) {
            EXPECT_EQ(bin->refc.load(), 1);
        }
        qrts_bin_release(bin);
      });
    }
}

// A refused request answers 0 and sends nothing.
TEST(AllocInfoRequest, RefusalsSendNothing)
{
    drux_test_in_own_process([] {
        process* p = start_requester([](process* rp, int) {
            static Term ref_words[REF_THING_SIZE];
            static Term cells[16];
            Term ref = qrts_make_ref_in_buffer(ref_words);
            const Term au = atom("alloc_util");
            struct {
                Term ref;
                Term list;
            } rows[] = {
                {ref, list_of(cells, {au, au})},
                {ref, list_of(cells + 4, {atom("no_such_alloc")})},
                {ref, list_of(cells + 6, {atom("temp_alloc")}, make_small(1))},
                {ref, list_of(cells + 8, {make_small(2)})},
                {make_small(7), list_of(cells + 10, {au})},
                {ref, make_small(3)},
            };
            for (auto& row : rows)
                EXPECT_EQ(qrts_request_alloc_info(rp, row.ref, row.list, 0, 0), 0);
            // One accepted request afterwards: its answers are all that come.
            EXPECT_EQ(qrts_request_alloc_info(rp, ref, NIL, 1, 0), 1);
        });
        const Sint refc = requester_refc;
        std::vector<std::string> got = receive(p, SCHEDULERS);
        for (const std::string& t : got)
            EXPECT_TRUE(t.size() > 4 && t.compare(t.size() - 4, 4, ",[]}") == 0) << t;
        await_refc(p, refc);
        EXPECT_TRUE(drux_test_take_received(p).empty());
    });
}

// ---------------------------------------------------------------------------
// Block scans

// binary_alloc tags its blocks: these, allocated while the requester runs,
// carry its pid.
const Uint payloads[] = {100, 100, 1000, 3000, 3000, 3000};

struct ScanRun {
    static inline int sched;
    static inline Term pid;
    static inline void* blocks[sizeof(payloads) / sizeof(payloads[0])];
    static inline int started[6];
};

// Histograms count the requester's blocks by size; carrier information
// lists the instance's carriers with their blocks; the widths are as asked,
// cut to 64; requests that cannot run answer 0.
TEST(BlockScan, HistogramsAndCarriers)
{
    drux_test_in_own_process([] {
        process* p = start_requester([](process* rp, int sched) {
            ScanRun::sched = sched;
            ScanRun::pid = rp->id;
            for (size_t i = 0; i < sizeof(payloads) / sizeof(payloads[0]); i++)
                ScanRun::blocks[i] = qrts_alloc(QRTS_ALC_T_BINARY, payloads[i]);
            static Term ref_words[REF_THING_SIZE];
            Term ref = qrts_make_ref_in_buffer(ref_words);
            const int bin = QRTS_ALC_A_BINARY_ALLOC;
            ScanRun::started[0] = qrts_request_alloc_histograms(rp, bin, sched, 8, 128,
                                                                    QRTS_ALCU_HIST_KEEP_PIDS, ref);
            ScanRun::started[1] = qrts_request_carrier_info(rp, bin, sched, 1000, 64, ref);
            ScanRun::started[2] = qrts_request_alloc_histograms(rp, bin, sched, 1, 128, 0, ref);
            // Nothing to scan: a disabled kind, a scheduler of a kind with
            // one instance, a scheduler that does not exist.
            ScanRun::started[3] = qrts_request_carrier_info(rp, QRTS_ALC_A_TEST_ALLOC, 0, 4, 64, ref);
            ScanRun::started[4] = qrts_request_carrier_info(rp, QRTS_ALC_A_LITERAL_ALLOC, 1, 4, 64, ref);
            ScanRun::started[5] = qrts_request_alloc_histograms(rp, bin, 99, 4, 64, 0, ref);
        });
        const Sint refc = requester_refc;
        std::vector<std::string> got = receive(p, 3);
        await_refc(p, refc);
        EXPECT_EQ(std::vector<int>(ScanRun::started, ScanRun::started + 6), std::vector<int>({1, 1, 1, 0, 0, 0}));

        // Block sizes: payload, header and tag words in 8-byte units; the
        // counter is the bit length of size / 128.
        std::vector<int> counts(8);
        for (Uint pl : payloads) {
            Uint sz = (pl + 8 + 16 + 7) & ~(Uint)7;
            int bits = 0;
            for (Uint v = sz / 128; v; v >>= 1)
                bits++;
            counts[bits]++;
        }
        std::string want = "{" + test_term_text(ScanRun::pid) + ",'binary',{";
        for (int i = 0; i < 8; i++)
            want += std::to_string(counts[i]) + (i < 7 ? "," : "}}");
        int found = 0;
        for (const std::string& t : got) {
            SCOPED_TRACE(t.substr(0, 600));
            ASSERT_EQ(t.rfind("{<ref>,", 0), 0u);
            if (has(t, "'binary_alloc'")) {
                // {Ref, [{binary_alloc, InPool, Size, Unscanned, Blocks, Free}]}
                found |= 1;
                EXPECT_TRUE(has(t, "{'binary_alloc','false',"));
                EXPECT_TRUE(has(t, ",0,[{'binary_alloc',6,")) << "the six blocks, nothing unscanned";
                                size_t tuple = t.rfind('{');
                EXPECT_EQ(std::count(t.begin() + (long)tuple, t.end(), ','), 63) << "64 free-block counters";
            } else if (has(t, "'binary',{6}")) {
                // Width 1: every size in the one counter; origins not kept.
                found |= 2;
                EXPECT_TRUE(has(t, "{'system','binary',{6}}"));
            } else {
                found |= 4;
                EXPECT_TRUE(has(t, want)) << want;
                EXPECT_EQ(t.substr(t.find(",") + 1, 2), "0,") << "nothing left unscanned";
            }
        }
        EXPECT_EQ(found, 7);
        for (void* b : ScanRun::blocks)
            qrts_free(QRTS_ALC_T_BINARY, b);
    });
}

// The carriers of a scan's reply: (in pool, block count) per entry.
std::vector<std::pair<bool, int>> carrier_entries(const std::string& t)
{
    std::vector<std::pair<bool, int>> out;
    const std::string head = "{'test_alloc',";
    for (size_t at = t.find(head); at != std::string::npos; at = t.find(head, at + 1)) {
        bool in_pool = t.compare(at + head.size(), 6, "'true'") == 0;
        size_t blocks = t.find("[{'test_alloc',", at);
        out.emplace_back(in_pool, atoi(t.c_str() + blocks + 15));
        at = t.find("]", blocks);
    }
    return out;
}

// One case of the pool scan: carriers of the test allocator's instances
// (0: their default sizes), and the blocks the requester fills them with.
struct PoolCase {
    Uint carrier_size;
    int count;
    Uint size;
};

struct PoolRun {
    static inline PoolCase c;
    static inline AlcThrPrefSet* set;
    static inline UWord pooled;
    static inline UWord listed;
    static inline int started[2];
    static inline std::vector<void*> kept;
};

// Carriers the scanned instance gave to the pool are found there (in-pool,
// marked busy while they are read), also when each of them uses up a step
// (the place kept in the pool between steps); a locked instance is scanned
// one carrier per step, its place kept in its carrier list between steps.
TEST(BlockScan, PooledCarriersAndOneCarrierPerStep)
{
    const PoolCase cases[] = {
        {0, 300, 1000},               // several carriers in a step
        {(Uint)1 << 20, 63000, 16},  // more than a step's blocks per carrier
    };
    for (const PoolCase& pc : cases) {
      SCOPED_TRACE(pc.count);
      PoolRun::c = pc;
      drux_test_in_own_process([] {
        // The test allocator as a pooled, thread-preferred kind; the
        // schedulers bind to its instances when they start.
        static AlcThrPrefSet set(SCHEDULERS, [](QrtsAllctrInit* in) {
            if (PoolRun::c.carrier_size)
                in->smbcs = in->lmbcs = PoolRun::c.carrier_size;
        });
        PoolRun::set = &set;
        QrtsAllctrInfo* info = &qrts_allctrs_info[QRTS_ALC_A_TEST_ALLOC];
        info->enabled = info->alloc_util = 1;
        info->thr_spec = SCHEDULERS + 1;
        // Instance 0 serves this thread, which no scheduler owns.
        static std::vector<void*> zero;
        for (int i = 0; i < 120; i++)
            zero.push_back(set.alloc(20000));
        const UWord zero_carriers = alc_test_carriers(set.allctr[0]);
        ASSERT_GE(zero_carriers, 3u);

        process* p = start_requester([](process* rp, int sched) {
            // Carriers filled, then thinned to three blocks in ten: the
            // poorly used ones go to the pool.
            const int n = PoolRun::c.count;
            std::vector<void*> blocks;
            for (int i = 0; i < n; i++)
                blocks.push_back(PoolRun::set->alloc(PoolRun::c.size));
            for (int round = 0; round < 10; round++)
                for (int i = round; i < n; i += 10) {
                    if (round < 7)
                        PoolRun::set->free(blocks[i]);
                    else
                        PoolRun::kept.push_back(blocks[i]);
                }
            QrtsAllctr* a = PoolRun::set->allctr[sched];
            PoolRun::pooled = (UWord)qthr_atomic_read(&a->cpool.stat.no_carriers);
            PoolRun::listed = alc_test_carriers(a);
            static Term ref_words[REF_THING_SIZE];
            Term ref = qrts_make_ref_in_buffer(ref_words);
            PoolRun::started[0] = qrts_request_carrier_info(rp, QRTS_ALC_A_TEST_ALLOC, sched, 4, 64, ref);
            PoolRun::started[1] = qrts_request_carrier_info(rp, QRTS_ALC_A_TEST_ALLOC, 0, 4, 64, ref);
        });
        const Sint refc = requester_refc;
        std::vector<std::string> got = receive(p, 2);
        await_refc(p, refc);
        EXPECT_EQ(PoolRun::started[0], 1);
        EXPECT_EQ(PoolRun::started[1], 1);
        ASSERT_GT(PoolRun::pooled, 0u) << "poorly used carriers were abandoned";

        // Which reply is which: instance 0 holds only carriers of its own.
        std::vector<std::pair<bool, int>> sched_entries, zero_entries;
        for (const std::string& t : got) {
            auto e = carrier_entries(t);
            bool any_pooled = false;
            for (auto& c : e)
                any_pooled |= c.first;
            (any_pooled ? sched_entries : zero_entries) = e;
        }
        int in_pool = 0, blocks = 0;
        for (auto& c : sched_entries) {
            in_pool += c.first;
            blocks += c.second;
        }
        EXPECT_EQ((UWord)in_pool, PoolRun::pooled);
        EXPECT_EQ(sched_entries.size(), PoolRun::listed + PoolRun::pooled);
        EXPECT_EQ((size_t)blocks, PoolRun::kept.size()) << "the blocks kept";
        EXPECT_EQ(zero_entries.size(), zero_carriers);
        blocks = 0;
        for (auto& c : zero_entries) {
            EXPECT_FALSE(c.first);
            blocks += c.second;
        }
        EXPECT_EQ(blocks, 120);
        // Every place mark left the lists and the pool again.
        for (QrtsCarrier* c = set.allctr[0]->mbc_list.first; c; c = c->next)
            EXPECT_GT(c->chdr, QRTS_CRR_FLAGS);
        QrtsCarrier* sentinel = set.allctr[1]->cpool.sentinel;
        for (QrtsCarrier* c = (QrtsCarrier*)qthr_atomic_read(&sentinel->cpool.next); c != sentinel;
             c = (QrtsCarrier*)qthr_atomic_read(&c->cpool.next))
            EXPECT_GT(c->chdr, QRTS_CRR_FLAGS);
        for (void* b : zero)
            set.free(b);
        zero.clear();
      });
    }
}

struct LongRun {
    static inline int started[2];
};

// A carrier of more blocks than one carrier's walk inspects: the rest of it
// counts as unscanned, in carrier information and in histograms; an
// instance without allocation tags has no histogram entries.
TEST(BlockScan, RestOfALongCarrierIsUnscanned)
{
    drux_test_in_own_process([] {
        static AlcThrPrefSet set(SCHEDULERS, [](QrtsAllctrInit* in) { in->smbcs = in->lmbcs = (Uint)4 << 20; });
        QrtsAllctrInfo* info = &qrts_allctrs_info[QRTS_ALC_A_TEST_ALLOC];
        info->enabled = info->alloc_util = 1;
        info->thr_spec = SCHEDULERS + 1;
        static std::vector<void*> blocks;
        const int n = 17000;
        for (int i = 0; i < n; i++)
            blocks.push_back(set.alloc(16));
        QrtsCarrier* crr = qrts_ablk2mbc(qrts_umem2blk(blocks[0]));
        ASSERT_EQ(alc_test_carriers(set.allctr[0]), 1u) << "one carrier holds them all";
        // In address order from the carrier's first block: the walk stops
        // before block 16001.
        std::vector<byte*> at;
        for (void* b : blocks)
            at.push_back((byte*)qrts_umem2blk(b));
        std::sort(at.begin(), at.end());
        ASSERT_EQ(at[0], (byte*)qrts_mbc2first_blk(set.allctr[0], crr));
        const UWord unscanned = qrts_crr_sz(crr) - (UWord)(at[16000] - (byte*)crr);

        process* p = start_requester([](process* rp, int) {
            static Term ref_words[REF_THING_SIZE];
            Term ref = qrts_make_ref_in_buffer(ref_words);
            LongRun::started[0] = qrts_request_carrier_info(rp, QRTS_ALC_A_TEST_ALLOC, 0, 2, 64, ref);
            LongRun::started[1] = qrts_request_alloc_histograms(rp, QRTS_ALC_A_TEST_ALLOC, 0, 2, 64, 0, ref);
        });
        const Sint refc = requester_refc;
        std::vector<std::string> got = receive(p, 2);
        await_refc(p, refc);
        EXPECT_EQ(LongRun::started[0], 1);
        EXPECT_EQ(LongRun::started[1], 1);
        const std::string carrier = "{'test_alloc','false'," + std::to_string(qrts_crr_sz(crr)) + "," +
                                    std::to_string(unscanned) + ",[{'test_alloc'," + std::to_string(n) + ",";
        const std::string histogram = "{<ref>," + std::to_string(unscanned) + ",[]}";
        for (const std::string& t : got) {
            SCOPED_TRACE(t.substr(0, 400));
            EXPECT_TRUE(has(t, carrier) || t == histogram) << carrier << " / " << histogram;
        }
        for (void* b : blocks)
            set.free(b);
        blocks.clear();
    });
}

}  // namespace
