// Brings up the layers of the runtime that test programs stand on, in the
// order start-up uses. Called once by the test main before any test runs.
#pragma once

void drux_test_init_runtime(void);

// False when DRUX_TEST_ALLOC_FLAGS configured the allocators otherwise.
bool drux_test_default_alloc_config(void);
