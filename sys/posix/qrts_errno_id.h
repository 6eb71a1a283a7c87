// Symbolic names of error numbers, as messages print them ("eagain").
#pragma once

// The lower-case symbolic name of an error number; "unknown" for a number
// this system defines no name for.
const char* qmb_errno_id(int error);
