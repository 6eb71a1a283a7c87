// Helpers for tests that build and inspect terms.
#pragma once

#include <vector>

#include "drux/qmb_term.h"
#include "drux/qrts_process.h"

// A process record with just the term layer's fields, optionally with a heap
// of the given size (stack top at its end). Releases its off-heap list and
// frees its heap fragments when it goes.
struct TestProcess {
    process p{};
    std::vector<Term> heap_words;

    explicit TestProcess(Uint heap_size = 0);
    ~TestProcess();
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;
};

// The elements of a proper list.
std::vector<Term> test_list_to_vector(Term list);
