#include "tests/support/runtime_init.h"

#include "sys/common/qrts_layers.h"
#include "tests/support/thread_init.h"

void drux_test_init_runtime(void)
{
    // The thread library gets counting callbacks and memory hooks, so that
    // its tests see which it uses, and a fixed reader-group and main-thread
    // configuration.
    const QrtsLayersInit init = {&drux_test_qthr_callbacks, &drux_test_qthr_late_data, nullptr, nullptr};
    qrts_init_layers(&init);
}
