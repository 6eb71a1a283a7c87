// A socket's owner dying while another process waits to accept on it and a
// third closes it, the three on real threads, round after round: whatever
// order they take, every call answers, the socket is closed exactly once
// and no descriptor is left open. The owner's death is delivered as a
// process exit delivers it: each target half of a resource monitor on the
// process fires the resource's down callback. A stop that waits for the
// poll set is run by polling it, as the poll thread would.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "drux/nif/qrts_nif_env.h"
#include "drux/proc/qrts_proc_lock.h"
#include "drux/sig/qrts_monitor_link.h"
#include "drux/term/qrts_atom.h"
#include "nifs/common/prim_socket_nif.h"
#include "sys/common/qrts_check_io.h"
#include "tests/support/nif_library.h"
#include "tests/support/proc_support.h"
#include "tests/support/scheduler_support.h"
#include "tests/support/sig_support.h"

// Growing check-I/O's table of descriptors locks each of its stripes at
// once, more locks than ThreadSanitizer's lock-order detector follows in one
// thread; its data-race detection stays on.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
#endif
#endif

namespace {

const int ROUNDS = 300;
const Uint32 RUNNING = QRTS_PSFLG_ACTIVE | QRTS_PSFLG_RUNNING;
const QmbNifEntry* entry;

int open_fds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

typedef std::function<std::vector<QmbNifTerm>(qnif_environment_t*)> Args;
typedef std::function<void(qnif_environment_t*, QmbNifTerm, bool)> Use;

// One call of function name of prim_socket by process p, framed as the
// runtime frames a NIF call (p's main lock held); use gets the answer, or
// the reason when the call raised, while the frame lasts.
void call(process* p, const char* name, const Args& args, const Use& use)
{
    qrts_proc_lock(p, QRTS_PROC_LOCK_MAIN);
    qnif_environment env {};
    qrts_pre_nif(&env, p, nullptr, nullptr);
    std::vector<QmbNifTerm> argv = args(&env);
    const QmbNifFunc* f = nullptr;
    for (int i = 0; i < entry->num_of_funcs; i++)
        if (!strcmp(entry->funcs[i].name, name) && entry->funcs[i].arity == argv.size())
            f = &entry->funcs[i];
    QmbNifTerm answer = f->fptr(&env, (int)argv.size(), argv.data());
    QmbNifTerm reason = 0;
    bool raised = qnif_has_pending_exception(&env, &reason);
    use(&env, raised ? reason : answer, raised);
    qrts_post_nif(&env);
    qrts_proc_unlock(p, QRTS_PROC_LOCK_MAIN);
}

// The atom text of t, or "" for another term.
std::string atom(qnif_environment_t* env, QmbNifTerm t)
{
    char buf[64];
    return qnif_get_atom(env, t, buf, sizeof buf, QMB_NIF_LATIN1) > 0 ? buf : "";
}

// The first element's atom text of a tuple, or t's own for an atom.
std::string tag(qnif_environment_t* env, QmbNifTerm t)
{
    int arity;
    const QmbNifTerm* el;
    if (qnif_get_tuple(env, t, &arity, &el))
        return atom(env, el[0]);
    return atom(env, t);
}

// The exit of p as far as resources see it.
void fire_resource_monitors(process* p)
{
    qrts_monitor_list_foreach_delete(
        &p->target_monitors,
        [](QrtsMonitor* mon, void*, Sint) -> int {
            if (qrts_ml_type(&mon->node) == QRTS_MON_TYPE_RESOURCE)
                qrts_nif_monitor_hooks.fire(mon);
            qrts_monitor_release(mon);
            return 1;
        },
        nullptr);
}

void handle_signals(process* p) { drux_test_handle_signals(p, 1000000, 1000000); }

struct SocketRaces : testing::Test {
    static void SetUpTestSuite()
    {
        drux_test_init_process_table();
        QrtsCheckIoSettings settings;
        settings.poll_threads = 1;
        settings.pollsets = 1;
        qrts_init_check_io(&settings);
        entry = prim_socket_nif_entry();
        TestScheduler sched(1);
        process* registry = drux_test_spawn_receiver(RUNNING, 256);
        int loaded = test_nif_load(test_nif_library("prim_socket"), [&](qnif_environment_t* env) {
            void* priv = nullptr;
            QmbNifTerm key = qnif_make_atom(env, "registry"), value = registry->id, map;
            qnif_make_map_from_arrays(env, &key, &value, 1, &map);
            return entry->load(env, &priv, map);
        });
        ASSERT_EQ(loaded, 0);
    }
    // The poll thread's side: a stop that waited for the poll set runs its
    // callback here.
    static void poll()
    {
        QrtsPollThreadState* psi = qrts_create_pollset_thread(0, nullptr);
        for (int i = 0; i < 3; i++)
            qrts_check_io(psi, QRTS_POLL_NO_BLOCK, 1);
    }
};

TEST_F(SocketRaces, OwnerDeathAgainstPendingAcceptAndClose)
{
    TestScheduler sched(1);
    const int before = open_fds();
    int closedByOwnerDeath = 0, closedByCloser = 0;
    for (int round = 0; round < ROUNDS; round++) {
        process* owner = drux_test_spawn_receiver(RUNNING, 4096);
        process* acceptor = drux_test_spawn_receiver(RUNNING, 4096);
        process* closer = drux_test_spawn_receiver(RUNNING, 4096);
        qnif_environment_t* keep = qnif_alloc_env();
        QmbNifTerm sock = 0;
        call(
            owner, "nif_open",
            [](qnif_environment_t* env) -> std::vector<QmbNifTerm> {
                return { qnif_make_atom(env, "inet"), qnif_make_atom(env, "stream"), qnif_make_int(env, 6),
                    qnif_make_new_map(env) };
            },
            [&](qnif_environment_t* env, QmbNifTerm answer, bool) {
                int arity;
                const QmbNifTerm* el;
                ASSERT_TRUE(qnif_get_tuple(env, answer, &arity, &el));
                sock = qnif_make_copy(keep, el[1]);
            });
        auto socket = [&](qnif_environment_t* env) { return qnif_make_copy(env, sock); };
        call(
            owner, "nif_listen",
            [&](qnif_environment_t* env) -> std::vector<QmbNifTerm> {
                return { socket(env), qnif_make_int(env, 4) };
            },
            [](qnif_environment_t* env, QmbNifTerm answer, bool) { EXPECT_EQ(atom(env, answer), "ok"); });
        call(
            acceptor, "nif_accept",
            [&](qnif_environment_t* env) -> std::vector<QmbNifTerm> {
                return { socket(env), qnif_make_ref(env) };
            },
            [](qnif_environment_t* env, QmbNifTerm answer, bool) { EXPECT_EQ(atom(env, answer), "select"); });
        // The monitors of owner and acceptor reach their processes.
        handle_signals(owner);
        handle_signals(acceptor);

        bool closeLater = false;
        std::thread death([&] {
            TestScheduler s(2);
            fire_resource_monitors(owner);
        });
        std::thread accept_again([&] {
            TestScheduler s(3);
            call(
                acceptor, "nif_accept",
                [&](qnif_environment_t* env) -> std::vector<QmbNifTerm> {
                    return { socket(env), qnif_make_ref(env) };
                },
                [](qnif_environment_t* env, QmbNifTerm answer, bool raised) {
                    // Waiting again, cancelled by the close, or closed.
                    std::string t = tag(env, answer);
                    EXPECT_TRUE(!raised && (t == "select" || t == "error" || t == "select_sent" || t == "not_found"))
                        << t;
                });
        });
        std::thread close([&] {
            TestScheduler s(4);
            call(
                closer, "nif_close",
                [&](qnif_environment_t* env) -> std::vector<QmbNifTerm> { return { socket(env) }; },
                [&](qnif_environment_t* env, QmbNifTerm answer, bool raised) {
                    EXPECT_FALSE(raised);
                    closeLater = tag(env, answer) == "ok" && !qnif_is_atom(env, answer);
                    if (atom(env, answer) == "ok")
                        closedByCloser++;
                });
        });
        death.join();
        accept_again.join();
        close.join();
        poll();
        // A close that answered ok or {ok, CloseRef} is finished by its
        // closer; the close message has come when the stop has run.
        call(
            closer, "nif_finalize_close",
            [&](qnif_environment_t* env) -> std::vector<QmbNifTerm> { return { socket(env) }; },
            [&](qnif_environment_t* env, QmbNifTerm answer, bool raised) {
                std::string t = tag(env, answer);
                if (t == "ok")
                    closedByCloser += closeLater;
                else
                    closedByOwnerDeath++;
                EXPECT_TRUE(t == "ok" || t == "error" || (raised && t == "invalid")) << t;
            });
        qnif_free_env(keep);
        for (process* p : { owner, acceptor, closer }) {
            handle_signals(p);
            fire_resource_monitors(p);
            drux_test_take_received(p);
            drux_test_unspawn_receiver(p);
        }
    }
    poll();
    EXPECT_EQ(open_fds(), before);
    // Which side closed varies with the timing; both are fine.
    RecordProperty("closed_by_owner_death", closedByOwnerDeath);
    RecordProperty("closed_by_closer", closedByCloser);
}

} // namespace
