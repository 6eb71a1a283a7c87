// The main-thread service.
//
// A request travels through a pipe as two native 64-bit words {function,
// argument}, written in one write of 16 bytes (below PIPE_BUF, so requests of
// concurrent writers never interleave). Requests are served one at a time in
// pipe order.
//
// Each request carries its own result slot: the pipe transports the request
// record, the main thread stores the result in that record and wakes its
// owner. A single shared result pipe was rejected: results would come back in
// serving order, and of two threads that join at once each could read the
// other's result.
#include "sys/unix/qrts_main_thread.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "drux/mem/qrts_alloc.h"
#include "sys/posix/qrts_exit.h"
#include "sys/unix/qrts_signals.h"

struct QrtsMainThreadRequest {
    QrtsMainThreadFn fn;
    void* argument;
    void* result;  // written by the main thread before done is set
    // 0 until the main thread has stored the result. Release on the main
    // thread's store, acquire on the owner's load: the owner then sees result.
    std::atomic<Uint32> done;
};

// The request pipe, made at first use from either side, so that a request
// written before the main thread reaches its service loop is kept, not lost.
static int* request_pipe(void)
{
    static int fds[2];
    static bool made = [] {
        if (pipe2(fds, O_CLOEXEC) < 0)
            qrts_exit(QRTS_EXIT_ERROR, "Fatal error initializing Darwin main thread stealing");
        return true;
    }();
    (void)made;
    return fds;
}

// Reads or writes all `size` bytes, going on after interruptions and short
// transfers; false on an error or the end of the pipe.
static bool transfer_all(int fd, void* buf, size_t size, int writing)
{
    byte* p = (byte*)buf;
    while (size > 0) {
        ssize_t res = writing ? write(fd, p, size) : read(fd, p, size);
        if (res < 0 && errno == EINTR)
            continue;
        if (res <= 0)
            return false;
        p += res;
        size -= (size_t)res;
    }
    return true;
}

static void* run_request(void* argument)
{
    QrtsMainThreadRequest* request = (QrtsMainThreadRequest*)argument;
    request->result = request->fn(request->argument);
    request->done.store(1, std::memory_order_release);
    request->done.notify_all();
    return nullptr;
}

QrtsMainThreadRequest* qrts_sys_main_thread_submit(QrtsMainThreadFn fn, void* argument)
{
    QrtsMainThreadRequest* request =
        (QrtsMainThreadRequest*)qrts_alloc(QRTS_ALC_T_DRIVER_TID, sizeof(QrtsMainThreadRequest));
    request->fn = fn;
    request->argument = argument;
    request->result = nullptr;
    request->done.store(0, std::memory_order_relaxed);
    Uint64 words[2] = {(Uint64)(UWord)run_request, (Uint64)(UWord)request};
    if (!transfer_all(request_pipe()[1], words, sizeof(words), 1))
        qrts_exit(QRTS_EXIT_ERROR, "Failed to send a request to the main thread: %d\n", errno);
    return request;
}

void* qrts_sys_main_thread_join(QrtsMainThreadRequest* request)
{
    while (request->done.load(std::memory_order_acquire) == 0)
        request->done.wait(0, std::memory_order_acquire);
    void* result = request->result;
    qrts_free(QRTS_ALC_T_DRIVER_TID, request);
    return result;
}

static bool read_word(int fd, Uint64* word)
{
    return transfer_all(fd, word, sizeof(*word), 0);
}

void qrts_sys_main_thread(void)
{
    int fd = request_pipe()[0];
    qrts_signal_notify(0);
    for (;;) {
        // poll, not select: with many threads started before it the pipe's
        // descriptor may lie beyond what a select set can hold.
        struct pollfd readable = {fd, POLLIN, 0};
        int res = poll(&readable, 1, -1);
        if (res < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (!(readable.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        Uint64 fn_word, argument_word;
        if (!read_word(fd, &fn_word) || !read_word(fd, &argument_word))
            break;
        QrtsMainThreadFn fn = (QrtsMainThreadFn)(UWord)fn_word;
        fn((void*)(UWord)argument_word);
    }
    for (;;)
        poll(nullptr, 0, -1);
}
