// Check-I/O with ports stood in by a small model: driver_select on pipes,
// socket pairs and regular files, one input task per arming, the fallback
// set for what the kernel refuses, descriptors above 1024 and at the limit,
// steals and stale ports, releasing descriptors with stop_select, the move
// of busy input to the scheduler poll set, bad descriptors, the growth of
// the result array, and what check-I/O tells about itself: the information
// lists, the memory figure and the consistency dump.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/qrts_printf.h"
#include "drux/print/qrts_logger.h"
#include "drux/term/qrts_atom.h"
#include "sys/common/qrts_check_io.h"
#include "sys/common/qrts_check_io_info.h"
#include "sys/common/qrts_check_io_state.h"
#include "tests/support/fd_support.h"
#include "tests/support/term_support.h"
#include "tests/support/term_text.h"
#include "tests/support/thr_progress_support.h"

// Growing the descriptor table holds all 128 stripe locks at once, more than
// ThreadSanitizer's deadlock detector can track in one thread (64); its race
// detection stays on.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
#endif
#endif

// ---------------------------------------------------------------------------
// The model of ports, port tasks and drivers.

struct QrtsDriver {
    explicit QrtsDriver(const char* n) : name(n) {}
    const char* name;
    std::vector<int> stop_selects;  // descriptors its stop_select got
    int refs = 0;
};

struct Port {
    Term id;
    QrtsDriver* drv;
    const char* name;
    bool alive = true;
    bool check_fd_cleanup = false;
};

namespace {

struct Task {
    Term port;
    QrtsPortTaskHandle* handle;
    int type, fd, flags;
};

std::deque<Port> ports;
std::vector<Task> tasks;  // scheduled and not yet run or aborted
int aborted;
std::vector<std::pair<Term, int>> stale;  // {port, fd}

Port* find_port(Term id)
{
    for (Port& p : ports)
        if (p.id == id)
            return &p;
    return nullptr;
}

}  // namespace

Port* qrts_drvport2port(QmbDrvPort port)
{
    return port != (QmbDrvPort)-1 && port->alive ? port : nullptr;
}
Term qrts_port_id(const Port* prt) { return prt->id; }
QrtsDriver* qrts_port_driver(const Port* prt) { return prt->drv; }
void qrts_port_set_check_fd_cleanup(Port* prt) { prt->check_fd_cleanup = true; }
Port* qrts_port_lookup_alive(Term id)
{
    Port* p = find_port(id);
    return p && p->alive ? p : nullptr;
}
int qrts_port_task_schedule(Term id, QrtsPortTaskHandle* handle, int type, int fd, int flags)
{
    if (!qrts_port_lookup_alive(id))
        return 1;
    EXPECT_EQ(qthr_atomic_read(handle), 0);
    qthr_atomic_set_relb(handle, 1);
    tasks.push_back({id, handle, type, fd, flags});
    return 0;
}
void qrts_port_task_abort(QrtsPortTaskHandle* handle)
{
    for (size_t i = 0; i < tasks.size(); i++)
        if (tasks[i].handle == handle) {
            tasks.erase(tasks.begin() + (long)i);
            aborted++;
        }
    qthr_atomic_set_relb(handle, 0);
}
// NIF select input handles: no NIF owns a descriptor here.
void qrts_port_task_count_io_handle(int) { ADD_FAILURE() << "a NIF select input handle"; }
void qrts_stale_drv_select(Term id, Port*, int fd, int, int) { stale.push_back({id, fd}); }
QrtsPortNames* qrts_get_port_names(Term id, Port* prt)
{
    Port* p = prt ? prt : qrts_port_lookup_alive(id);
    QrtsPortNames* n = new QrtsPortNames{};
    if (p) {
        n->name = p->name;
        n->driver_name = p->drv->name;
    }
    return n;
}
void qrts_free_port_names(QrtsPortNames* names) { delete names; }
const char* qrts_driver_name(const QrtsDriver* drv) { return drv->name; }
void qrts_driver_stop_select(QrtsDriver* drv, int fd) { drv->stop_selects.push_back(fd); }
void qrts_ddll_reference_referenced_driver(QrtsDriver* drv) { drv->refs++; }
void qrts_ddll_dereference_driver(QrtsDriver* drv) { drv->refs--; }

namespace {

void reset_handle(QrtsPortTaskHandle* h) { qthr_atomic_set_relb(h, 0); }

class CheckIoTest : public testing::Test {
protected:
    QrtsDriver tcp{"tcp_inet"}, fd_drv{"fd"};

    static void SetUpTestSuite()
    {
        static bool done = false;
        if (done)
            return;
        done = true;
        // Two poll threads on two kernel poll sets, the scheduler poll set,
        // the fallback set.
        QrtsCheckIoSettings settings;
        settings.poll_threads = 2;
        settings.pollsets = 2;
        qrts_init_check_io(&settings);
    }
    void SetUp() override
    {
        tasks.clear();
        stale.clear();
        aborted = 0;
    }

    Port* port(QrtsDriver* drv, const char* name)
    {
        ports.push_back({make_internal_port_data(ports.size() + 1), drv, name});
        return &ports.back();
    }
    // The waiting role of the poll thread whose kernel set holds fd, of the
    // scheduler poll set (-1), of the fallback set (-2).
    QrtsPollThreadState* role_of(int fd) { return qrts_create_pollset_thread(fd % 2, nullptr); }
    QrtsPollThreadState* sched_role() { return qrts_create_pollset_thread(-1, nullptr); }
    QrtsPollThreadState* flbk_role() { return qrts_create_pollset_thread(-2, nullptr); }
    // Polls a role without blocking, a few times (a fallback wait may first
    // report only the wake-up of a control call).
    void poll(QrtsPollThreadState* psi)
    {
        for (int i = 0; i < 3; i++)
            qrts_check_io(psi, QRTS_POLL_NO_BLOCK, psi != sched_role() && psi != flbk_role());
    }
    int tasks_for(int fd, int type)
    {
        int n = 0;
        for (Task& t : tasks)
            n += t.fd == fd && t.type == type;
        return n;
    }
    // Runs the tasks of fd as port-task execution does.
    void run_tasks(int fd)
    {
        std::vector<Task> run;
        for (size_t i = 0; i < tasks.size();)
            if (tasks[i].fd == fd) {
                run.push_back(tasks[i]);
                tasks.erase(tasks.begin() + (long)i);
            } else {
                i++;
            }
        for (Task& t : run)
            qrts_io_notify_port_task_executed(t.type, t.handle, reset_handle);
    }
    int flags_of(int fd)
    {
        QrtsDrvEventState* st = qrts_check_io_lock_entry(fd);
        int flags = st->flags;
        qrts_check_io_unlock_entry(fd);
        return flags;
    }
    int type_of(int fd)
    {
        QrtsDrvEventState* st = qrts_check_io_lock_entry(fd);
        int type = st->type;
        qrts_check_io_unlock_entry(fd);
        return type;
    }
};

TEST_F(CheckIoTest, DefaultsAndRoles)
{
    EXPECT_EQ(qrts_no_poll_threads, 2);
    EXPECT_EQ(qrts_no_pollsets, 2);
    EXPECT_EQ(qrts_check_io_have_sched_pollset, 1);
    EXPECT_EQ(qrts_check_io_max_files(), qrts_poll_max_fds());
    EXPECT_NE(flbk_role()->flbk, nullptr);
    EXPECT_EQ(sched_role()->ps, qrts_check_io_sched_pollset);
    EXPECT_EQ(role_of(0)->ps, qrts_check_io_pollsets[0]);
    EXPECT_EQ(role_of(1)->ps, qrts_check_io_pollsets[1]);
    EXPECT_EQ(role_of(0)->capacity, 512);
}

TEST_F(CheckIoTest, OneInputTaskPerArming)
{
    for (bool socket_pair : {false, true}) {
        SCOPED_TRACE(socket_pair ? "socket pair" : "pipe");
        Port* p = port(&tcp, "tcp_inet");
        FdPair fds(socket_pair);
        ASSERT_EQ(driver_select(p, fds.r, QMB_DRV_READ | QMB_DRV_USE, 1), 0);
        poll(role_of(fds.r));
        EXPECT_EQ(tasks_for(fds.r, QRTS_PORT_TASK_INPUT), 0);

        fds.put();
        poll(role_of(fds.r));
        ASSERT_EQ(tasks_for(fds.r, QRTS_PORT_TASK_INPUT), 1);
        EXPECT_EQ(tasks[0].port, p->id);
        // More data before the task ran: still one task.
        fds.put();
        poll(role_of(fds.r));
        EXPECT_EQ(tasks_for(fds.r, QRTS_PORT_TASK_INPUT), 1);
        // The task ran (and left data unread): armed again, one more task.
        run_tasks(fds.r);
        poll(role_of(fds.r));
        EXPECT_EQ(tasks_for(fds.r, QRTS_PORT_TASK_INPUT), 1);
        run_tasks(fds.r);
        fds.drain();

        // Output: writable at once.
        ASSERT_EQ(driver_select(p, fds.w, QMB_DRV_WRITE | QMB_DRV_USE, 1), 0);
        poll(role_of(fds.w));
        EXPECT_EQ(tasks_for(fds.w, QRTS_PORT_TASK_OUTPUT), 1);
        run_tasks(fds.w);

        // Released: stop_select runs at once for descriptors of the kernel
        // sets.
        for (int fd : {fds.r, fds.w})
            ASSERT_EQ(driver_select(p, fd, QMB_DRV_READ | QMB_DRV_WRITE | QMB_DRV_USE, 0), 0);
        EXPECT_EQ(tcp.stop_selects, (std::vector<int>{fds.r, fds.w}));
        tcp.stop_selects.clear();
        EXPECT_EQ(type_of(fds.r), QRTS_EV_TYPE_NONE);
        fds.put();
        poll(role_of(fds.r));
        EXPECT_TRUE(tasks.empty());
    }
}

TEST_F(CheckIoTest, RefusedDescriptorsAreServedByTheFallbackSet)
{
    Port* p = port(&fd_drv, "fd");
    RegularFile file;
    FdPair high_pipe;
    high_pipe.move_read_end(1600);
    RegularFile high_file;
    ASSERT_EQ(dup2(high_file.fd, 1700), 1700);
    for (int fd : {file.fd, 1700}) {
        SCOPED_TRACE(fd);
        ASSERT_EQ(driver_select(p, fd, QMB_DRV_READ | QMB_DRV_USE, 1), 0);
        EXPECT_TRUE(flags_of(fd) & QRTS_EV_FLG_FLBK);
        poll(role_of(fd));
        EXPECT_TRUE(tasks.empty());
        poll(flbk_role());
        EXPECT_EQ(tasks_for(fd, QRTS_PORT_TASK_INPUT), 1);
        // Always readable: re-armed after its task, reported again.
        run_tasks(fd);
        poll(flbk_role());
        EXPECT_EQ(tasks_for(fd, QRTS_PORT_TASK_INPUT), 1);
        run_tasks(fd);
    }
    // Above 1024 in a kernel set.
    ASSERT_EQ(driver_select(p, 1600, QMB_DRV_READ | QMB_DRV_USE, 1), 0);
    EXPECT_FALSE(flags_of(1600) & QRTS_EV_FLG_FLBK);
    high_pipe.put();
    poll(role_of(1600));
    EXPECT_EQ(tasks_for(1600, QRTS_PORT_TASK_INPUT), 1);
    run_tasks(1600);

    // Releasing a descriptor of the fallback set waits for the poller: the
    // stop_select call comes from the wait loop, once.
    EXPECT_EQ(driver_select(p, file.fd, QMB_DRV_USE, 0), 0);
    EXPECT_EQ(type_of(file.fd), QRTS_EV_TYPE_DRIVER_STOP);
    EXPECT_EQ(fd_drv.refs, 1);
    EXPECT_TRUE(fd_drv.stop_selects.empty());
    testing::internal::CaptureStderr();
    EXPECT_EQ(driver_select(p, file.fd, QMB_DRV_USE, 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ignored repeated call"), std::string::npos) << err;
    poll(flbk_role());
    EXPECT_EQ(fd_drv.stop_selects, (std::vector<int>{file.fd}));
    EXPECT_EQ(fd_drv.refs, 0);
    EXPECT_EQ(type_of(file.fd), QRTS_EV_TYPE_NONE);
    EXPECT_EQ(flags_of(file.fd), 0);
    for (int fd : {1600, 1700})
        driver_select(p, fd, QMB_DRV_READ | QMB_DRV_USE_NO_CALLBACK, 0);
    poll(flbk_role());
    close(1700);
}

TEST_F(CheckIoTest, DescriptorsOutOfRange)
{
    Port* p = port(&tcp, "tcp_inet");
    int limit = qrts_check_io_max_files();
    testing::internal::CaptureStderr();
    EXPECT_EQ(driver_select(p, limit, QMB_DRV_READ, 1), -1);
    EXPECT_EQ(driver_select(p, -1, QMB_DRV_READ, 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    char line[128];
    snprintf(line, sizeof line, "fd=%d is larger than the largest allowed fd=%d", limit, limit - 1);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_NE(err.find("driver_select("), std::string::npos) << err;
    EXPECT_NE(err.find(" QMB_DRV_READ, 1) by tcp_inet driver #Port<0."), std::string::npos) << err;
    // Exactly one report: nothing for the negative descriptor.
    EXPECT_EQ(err.find("larger than", err.find("larger than") + 1), std::string::npos) << err;
    // A dead port fails at once.
    p->alive = false;
    FdPair fds;
    EXPECT_EQ(driver_select(p, fds.r, QMB_DRV_READ, 1), -1);
    EXPECT_EQ(driver_select((QmbDrvPort)-1, fds.r, QMB_DRV_READ, 1), -1);
}

TEST_F(CheckIoTest, StopOnANeverSelectedDescriptorCallsStopSelectAtOnce)
{
    Port* p = port(&tcp, "tcp_inet");
    FdPair fds;
    EXPECT_EQ(driver_select(p, fds.r, QMB_DRV_USE, 0), 0);
    EXPECT_EQ(tcp.stop_selects, (std::vector<int>{fds.r}));
    tcp.stop_selects.clear();
    // With _NO_CALLBACK, and a plain deselect: nothing.
    EXPECT_EQ(driver_select(p, fds.r, QMB_DRV_USE_NO_CALLBACK, 0), 0);
    EXPECT_EQ(driver_select(p, fds.r, QMB_DRV_READ, 0), 0);
    EXPECT_TRUE(tcp.stop_selects.empty());
}

TEST_F(CheckIoTest, StealsAndStalePorts)
{
    Port* a = port(&tcp, "tcp_inet");
    Port* b = port(&fd_drv, "named_b");
    FdPair fds;
    fds.put();
    ASSERT_EQ(driver_select(a, fds.r, QMB_DRV_READ, 1), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(driver_select(b, fds.r, QMB_DRV_READ, 1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    char expected[200];
    qrts_snprintf(expected, sizeof expected, "by fd (named_b) driver %T stealing control of fd=%d from input driver tcp_inet %T ",
                  b->id, fds.r, a->id);
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    poll(role_of(fds.r));
    ASSERT_EQ(tasks_for(fds.r, QRTS_PORT_TASK_INPUT), 1);
    EXPECT_EQ(tasks[0].port, b->id);
    run_tasks(fds.r);

    // The owner died without deselecting: the next selector takes over
    // without a steal report, and the dead port is reported stale.
    b->alive = false;
    testing::internal::CaptureStderr();
    ASSERT_EQ(driver_select(a, fds.r, QMB_DRV_READ, 1), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("stealing"), std::string::npos) << err;
    EXPECT_EQ(stale, (std::vector<std::pair<Term, int>>{{b->id, fds.r}}));
    poll(role_of(fds.r));
    ASSERT_EQ(tasks_for(fds.r, QRTS_PORT_TASK_INPUT), 1);
    EXPECT_EQ(tasks[0].port, a->id);
    // A deselect aborts the scheduled task.
    ASSERT_EQ(driver_select(a, fds.r, QMB_DRV_READ, 0), 0);
    EXPECT_EQ(aborted, 1);
    EXPECT_TRUE(tasks.empty());
}

TEST_F(CheckIoTest, BusyInputMovesToTheSchedulerPollSet)
{
    Port* p = port(&tcp, "tcp_inet");
    FdPair fds;
    ASSERT_EQ(driver_select(p, fds.r, QMB_DRV_READ | QMB_DRV_USE, 1), 0);
    for (int i = 1; i <= 12; i++) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(flags_of(fds.r) & QRTS_EV_FLG_SCHD);
        fds.put();
        poll(role_of(fds.r));
        ASSERT_EQ(tasks_for(fds.r, QRTS_PORT_TASK_INPUT), 1);
        EXPECT_EQ(tasks[0].flags, 0);
        run_tasks(fds.r);
        fds.drain();
    }
    // After the 12th input task the schedulers poll its input themselves.
    EXPECT_EQ(flags_of(fds.r) & (QRTS_EV_FLG_SCHD | QRTS_EV_FLG_IN_SCHD), QRTS_EV_FLG_SCHD | QRTS_EV_FLG_IN_SCHD);
    fds.put();
    poll(role_of(fds.r));
    EXPECT_TRUE(tasks.empty());
    poll(sched_role());
    ASSERT_EQ(tasks_for(fds.r, QRTS_PORT_TASK_INPUT), 1);
    EXPECT_EQ(tasks[0].flags, QRTS_EV_FLG_IN_SCHD);
    tasks.clear();
    // Releasing it marks the port for the clean-up of its next task.
    ASSERT_EQ(driver_select(p, fds.r, QMB_DRV_READ | QMB_DRV_USE, 0), 0);
    EXPECT_TRUE(p->check_fd_cleanup);
    EXPECT_EQ(tcp.stop_selects, (std::vector<int>{fds.r}));
    poll(sched_role());
    EXPECT_TRUE(tasks.empty());
}

TEST_F(CheckIoTest, BadDescriptorIsReportedAndDropped)
{
    Port* p = port(&fd_drv, "fd");
    RegularFile file;
    int fd = dup(file.fd);
    ASSERT_EQ(driver_select(p, fd, QMB_DRV_READ, 1), 0);
    ASSERT_TRUE(flags_of(fd) & QRTS_EV_FLG_FLBK);
    poll(flbk_role());
    ASSERT_EQ(tasks_for(fd, QRTS_PORT_TASK_INPUT), 1);
    run_tasks(fd);
    // (Capturing opens a file: before the close, so that it does not take
    // the closed descriptor's number.)
    testing::internal::CaptureStderr();
    close(fd);
    poll(flbk_role());
    std::string err = testing::internal::GetCapturedStderr();
    char expected[160];
    qrts_snprintf(expected, sizeof expected, "Bad input fd in qrts_poll()! fd=%d, port=%T, driver=fd, name=fd", fd,
                  p->id);
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_TRUE(tasks.empty());
    EXPECT_EQ(type_of(fd), QRTS_EV_TYPE_NONE);
}

TEST_F(CheckIoTest, AFullResultArrayGrows)
{
    Port* p = port(&tcp, "tcp_inet");
    std::vector<std::unique_ptr<FdPair>> pairs;
    for (int i = 0; i < 560; i++)
        pairs.push_back(std::make_unique<FdPair>(true));
    // Every end is writable: more than 512 descriptors ready in set 0.
    for (auto& fds : pairs)
        for (int fd : {fds->r, fds->w})
            ASSERT_EQ(driver_select(p, fd, QMB_DRV_WRITE, 1), 0);
    int even_fds = 0;
    for (auto& fds : pairs)
        even_fds += (fds->r % 2 == 0) + (fds->w % 2 == 0);
    ASSERT_GT(even_fds, 512);
    QrtsPollThreadState* psi = role_of(0);
    qrts_check_io(psi, QRTS_POLL_NO_BLOCK, 1);
    EXPECT_EQ(psi->capacity, 1024);
    qrts_check_io(psi, QRTS_POLL_NO_BLOCK, 1);
    int even = 0;
    for (Task& t : tasks)
        even += t.fd % 2 == 0;
    EXPECT_EQ(even, even_fds);
    for (auto& fds : pairs)
        for (int fd : {fds->r, fds->w})
            ASSERT_EQ(driver_select(p, fd, QMB_DRV_WRITE, 0), 0);
    EXPECT_EQ(aborted, even);
}

// ---------------------------------------------------------------------------
// Information, memory and the dump

// One poll set's information list, as {Key, Value} pairs in their order.
using InfoEntry = std::vector<std::pair<Term, Term>>;

Term atom(const char* text) { return am_atom_put(text, (Sint)strlen(text)); }

std::vector<InfoEntry> check_io_info(process* p)
{
    std::vector<InfoEntry> sets;
    for (Term entry : test_list_to_vector(qrts_check_io_info(p))) {
        InfoEntry pairs;
        for (Term t : test_list_to_vector(entry)) {
            Term* tuple = tuple_val(t);
            EXPECT_EQ(arityval(tuple[0]), 2u);
            pairs.push_back({tuple[1], tuple[2]});
        }
        sets.push_back(pairs);
    }
    return sets;
}

Term info_value(const InfoEntry& entry, const char* key)
{
    for (auto& [k, v] : entry)
        if (k == atom(key))
            return v;
    ADD_FAILURE() << "no " << key;
    return NIL;
}

Uint info_uint(const InfoEntry& entry, const char* key)
{
    Term v = info_value(entry, key);
    EXPECT_TRUE(is_small(v)) << key;
    return unsigned_val(v);
}

TEST_F(CheckIoTest, InfoListPerPollSet)
{
    test_terms_init();
    TestProcess tp{1 << 14};
    std::vector<InfoEntry> before = check_io_info(&tp.p);
    // Fallback, scheduler poll set, kernel poll sets 0 and 1.
    ASSERT_EQ(before.size(), 4u);
    const char* const key_names[] = {
        "name",         "primary",         "kernel_poll",   "memory_size",        "total_poll_set_size",
        "lazy_updates", "pending_updates", "batch_updates", "concurrent_updates", "fallback",
        "max_fds",      "active_fds",      "poll_threads"};
    struct Row {
        const char* what;
        Term primary, kernel_poll, lazy, concurrent, fallback;
        Uint poll_threads;
    };
    const Row rows[] = {
        {"fallback", atom("select"), am_false, am_true, am_false, am_true, 0},
        {"scheduler", atom("kqueue"), atom("kqueue"), am_false, am_true, am_false, 0},
        {"kernel 0", atom("kqueue"), atom("kqueue"), am_false, am_true, am_false, 1},
        {"kernel 1", atom("kqueue"), atom("kqueue"), am_false, am_true, am_false, 1},
    };
    for (size_t i = 0; i < before.size(); i++) {
        const InfoEntry& e = before[i];
        const Row& r = rows[i];
        SCOPED_TRACE(r.what);
        std::vector<Term> got, want;
        for (auto& kv : e)
            got.push_back(kv.first);
        for (const char* k : key_names)
            want.push_back(atom(k));
        EXPECT_EQ(got, want);
        EXPECT_EQ(info_value(e, "name"), atom("qrts_poll"));
        EXPECT_EQ(info_value(e, "primary"), r.primary);
        EXPECT_EQ(info_value(e, "kernel_poll"), r.kernel_poll);
        EXPECT_EQ(info_value(e, "lazy_updates"), r.lazy);
        EXPECT_EQ(info_value(e, "batch_updates"), am_false);
        EXPECT_EQ(info_value(e, "concurrent_updates"), r.concurrent);
        EXPECT_EQ(info_value(e, "fallback"), r.fallback);
        EXPECT_EQ(info_uint(e, "max_fds"), (Uint)qrts_poll_max_fds());
        EXPECT_EQ(info_uint(e, "poll_threads"), r.poll_threads);
        if (i > 0) {
            EXPECT_EQ(info_uint(e, "pending_updates"), 0u);
        }
    }

    // A regular file in the fallback set and a pipe's write end in its
    // kernel set, each with a task pending.
    Port* p = port(&fd_drv, "fd");
    RegularFile file;
    FdPair fds;
    ASSERT_EQ(driver_select(p, file.fd, QMB_DRV_READ, 1), 0);
    ASSERT_EQ(driver_select(p, fds.w, QMB_DRV_WRITE, 1), 0);
    size_t kernel = 2 + (size_t)(fds.w % 2), other = 2 + (size_t)(1 - fds.w % 2);
    std::vector<InfoEntry> queued = check_io_info(&tp.p);
    EXPECT_EQ(info_uint(queued[0], "pending_updates"), info_uint(before[0], "pending_updates") + 1);
    EXPECT_EQ(info_uint(queued[kernel], "total_poll_set_size"),
              info_uint(before[kernel], "total_poll_set_size") + 1);
    poll(flbk_role());
    poll(role_of(fds.w));
    ASSERT_EQ(tasks.size(), 2u);
    std::vector<InfoEntry> busy = check_io_info(&tp.p);
    EXPECT_EQ(info_uint(busy[0], "pending_updates"), 0u);
    EXPECT_EQ(info_uint(busy[0], "active_fds"), info_uint(before[0], "active_fds") + 1);
    EXPECT_EQ(info_uint(busy[1], "active_fds"), 0u);
    EXPECT_EQ(info_uint(busy[kernel], "active_fds"), info_uint(before[kernel], "active_fds") + 1);
    EXPECT_EQ(info_uint(busy[other], "active_fds"), info_uint(before[other], "active_fds"));

    run_tasks(file.fd);
    run_tasks(fds.w);
    EXPECT_EQ(info_uint(check_io_info(&tp.p)[0], "active_fds"), info_uint(before[0], "active_fds"));
    ASSERT_EQ(driver_select(p, file.fd, QMB_DRV_READ, 0), 0);
    ASSERT_EQ(driver_select(p, fds.w, QMB_DRV_WRITE, 0), 0);
    poll(flbk_role());
}

TEST_F(CheckIoTest, MemoryFigureCountsPollSetsAndTheTable)
{
    test_terms_init();
    TestProcess tp{1 << 14};
    auto sum_of_sets = [&] {
        Uint sum = 0;
        for (const InfoEntry& e : check_io_info(&tp.p))
            sum += info_uint(e, "memory_size");
        return sum;
    };
    auto table_share = [&] {
        std::vector<InfoEntry> sets = check_io_info(&tp.p);
        // The kernel sets are alike but for the table, counted in set 0.
        return info_uint(sets[2], "memory_size") - info_uint(sets[3], "memory_size");
    };
    Uint size = qrts_check_io_size();
    EXPECT_EQ(size, sum_of_sets());
    EXPECT_EQ(table_share(), (Uint)qrts_check_io_table_len() * sizeof(QrtsDrvEventState));

    // A descriptor beyond the table grows it, and the figure with it.
    int len = qrts_check_io_table_len();
    ASSERT_LT(len + 8, qrts_check_io_max_files());
    Port* p = port(&tcp, "tcp_inet");
    FdPair fds;
    fds.move_read_end(len + 8);
    ASSERT_EQ(driver_select(p, fds.r, QMB_DRV_READ, 1), 0);
    EXPECT_GT(qrts_check_io_table_len(), len);
    EXPECT_GE(qrts_check_io_size(), size + (Uint)(qrts_check_io_table_len() - len) * sizeof(QrtsDrvEventState));
    EXPECT_EQ(qrts_check_io_size(), sum_of_sets());
    EXPECT_EQ(table_share(), (Uint)qrts_check_io_table_len() * sizeof(QrtsDrvEventState));
    ASSERT_EQ(driver_select(p, fds.r, QMB_DRV_READ, 0), 0);
}

std::string fd_line(const char* format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    qrts_vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// The dump's text, its error count and its counts.
struct Dump {
    std::string text;
    int errors;
    QrtsCheckIoDebugCounts counts;
};

Dump take_dump()
{
    Dump d{};
    DsBuf* ds = qrts_create_tmp_dsbuf(0);
    d.errors = qrts_check_io_dump(ds, &d.counts);
    d.text.assign(ds->str, ds->str_len);
    qrts_destroy_tmp_dsbuf(ds);
    return d;
}

TEST_F(CheckIoTest, DumpDescribesEveryDescriptor)
{
    Port* p = port(&tcp, "tcp_inet");
    Port* q = port(&fd_drv, "fd");
    FdPair fds;
    RegularFile file;
    ASSERT_EQ(driver_select(p, fds.r, QMB_DRV_READ | QMB_DRV_USE, 1), 0);
    ASSERT_EQ(driver_select(q, file.fd, QMB_DRV_READ | QMB_DRV_USE, 1), 0);

    // A kernel set cannot say what it holds (N/A, no error); the fallback
    // set agrees with what was selected.
    Dump d = take_dump();
    EXPECT_EQ(d.errors, 0);
    std::string pipe_line = fd_line("pollset=%d fd=%d type=fifo driver_select cio_ev=IN ep_ev=N/A  inport=%T "
                                    "inname=tcp_inet indrv=tcp_inet  flags=USED\r\n",
                                    fds.r % 2, fds.r, p->id);
    std::string file_line =
        fd_line("pollset=-1 fd=%d type=reg driver_select ev=IN  inport=%T inname=fd indrv=fd  flags=USED|FLBK\r\n",
                file.fd, q->id);
    size_t flbk_part = d.text.find("--- fds in flbk pollset ---------------------------------\n");
    size_t sched_part = d.text.find("--- fds in scheduler pollset ----------------------------\n");
    size_t kernel_part = d.text.find("--- fds in pollset --------------------------------------\n");
    EXPECT_EQ(flbk_part, 0u) << d.text;
    EXPECT_NE(sched_part, std::string::npos) << d.text;
    EXPECT_NE(kernel_part, std::string::npos) << d.text;
    // Each line in its poll set's part.
    size_t at = d.text.find(file_line);
    EXPECT_TRUE(at > flbk_part && at < sched_part) << d.text;
    at = d.text.find(pipe_line);
    EXPECT_TRUE(at != std::string::npos && at > kernel_part) << d.text;
    EXPECT_GE(d.counts.used_fds, 2u);
    EXPECT_GE(d.counts.driver_select_structs, 2u);
    EXPECT_EQ(d.counts.nif_select_structs, 0u);
    std::string end = fd_line("\nused fds=%d\nNumber of driver_select() structures=%d\n"
                              "Number of qnif_select() structures=0\ninternal fds=%d\n"
                              "---------------------------------------------------------\n",
                              (int)d.counts.used_fds, (int)d.counts.driver_select_structs, 0);
    EXPECT_TRUE(d.text.size() >= end.size() && d.text.substr(d.text.size() - end.size()) == end) << d.text;

    // The built-in's form blocks thread progress (whose only managed thread
    // here is this one) and logs the same text.
    drux_test_main_thread_leads();
    QrtsCheckIoDebugCounts counts{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(qrts_check_io_debug(&counts), 0);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(counts.used_fds, d.counts.used_fds);
    EXPECT_EQ(counts.driver_select_structs, d.counts.driver_select_structs);
    EXPECT_NE(logged.find("inname=tcp_inet indrv=tcp_inet  flags=USED"), std::string::npos) << logged;

    // Entries put out of joint by hand: the pipe's line, and whether it
    // counts as an error.
    struct Case {
        const char* what;
        void (*mutate)(QrtsDrvEventState* st);
        const char* tail;  // the end of the line after the input port's part
        int errors;
    };
    const Case cases[] = {
        {"selected output without a port",
         [](QrtsDrvEventState* st) {
             st->events |= QRTS_POLL_EV_OUT;
             st->active_events |= QRTS_POLL_EV_OUT;
         },
         "outport=none outname=none outdrv=none  flags=USED ERROR\r\n", 1},
        {"flags of no known kind", [](QrtsDrvEventState* st) { st->flags = QRTS_EV_FLG_IN_SCHD; },
         " flags=ERROR(4)\r\n", 0},
        {"an error wanted", [](QrtsDrvEventState* st) { st->flags |= QRTS_EV_FLG_WANT_ERROR; },
         " flags=WANTERR|USED\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QrtsDrvEventState* st = qrts_check_io_lock_entry(fds.r);
        QrtsDrvEventState saved = *st;
        c.mutate(st);
        qrts_check_io_unlock_entry(fds.r);
        Dump d = take_dump();
        st = qrts_check_io_lock_entry(fds.r);
        *st = saved;
        qrts_check_io_unlock_entry(fds.r);
        EXPECT_EQ(d.errors, c.errors);
        std::string head = fd_line("pollset=%d fd=%d type=fifo driver_select ", fds.r % 2, fds.r);
        size_t at = d.text.find(head);
        ASSERT_NE(at, std::string::npos) << d.text;
        std::string line = d.text.substr(at, d.text.find('\n', at) + 1 - at);
        EXPECT_EQ(line.substr(line.size() - strlen(c.tail)), c.tail) << line;
    }

    // An owner of no known kind is always an error.
    QrtsDrvEventState* st = qrts_check_io_lock_entry(fds.r);
    st->type = QRTS_EV_TYPE_NIF_SELECT;
    qrts_check_io_unlock_entry(fds.r);
    d = take_dump();
    st = qrts_check_io_lock_entry(fds.r);
    st->type = QRTS_EV_TYPE_DRIVER_SELECT;
    qrts_check_io_unlock_entry(fds.r);
    EXPECT_EQ(d.errors, 1);
    EXPECT_NE(d.text.find(fd_line("pollset=%d fd=%d type=fifo control_type=3 cio_ev=IN ep_ev=N/A flags=USED ERROR\r\n",
                                  fds.r % 2, fds.r)),
              std::string::npos)
        << d.text;

    ASSERT_EQ(driver_select(p, fds.r, QMB_DRV_READ | QMB_DRV_USE_NO_CALLBACK, 0), 0);
    ASSERT_EQ(driver_select(q, file.fd, QMB_DRV_READ | QMB_DRV_USE_NO_CALLBACK, 0), 0);
    poll(flbk_role());
}

}  // namespace
