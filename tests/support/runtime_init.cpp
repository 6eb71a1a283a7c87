#include "tests/support/runtime_init.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "drux/gc/qrts_gc.h"
#include "sys/start/qrts_layers.h"
#include "tests/support/thread_init.h"

static bool alloc_flags_given;

void drux_test_init_runtime(void)
{
    // The thread library gets counting callbacks and memory hooks, so that
    // its tests see which it uses, and a fixed reader-group and main-thread
    // configuration. The allocators take their -M flags from
    // DRUX_TEST_ALLOC_FLAGS (words separated by spaces), as the executable
    // takes them from its command line.
    static std::vector<std::string> words = {"test"};
    static std::vector<char*> argv;
    const char* flags = getenv("DRUX_TEST_ALLOC_FLAGS");
    if (flags && *flags) {
        std::istringstream in(flags);
        for (std::string w; in >> w;)
            words.push_back(w);
        alloc_flags_given = true;
    }
    // DRUX_TEST_GC_TORTURE (set and not empty) turns on the collector's
    // torture configuration for the whole program.
    qrts_test_gc_torture_from_env();
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    static int argc = (int)words.size();
    const QrtsLayersInit init = {&drux_test_qthr_callbacks, &drux_test_qthr_late_data, &argc, argv.data()};
    qrts_init_layers(&init);
}

bool drux_test_default_alloc_config(void) { return !alloc_flags_given; }
