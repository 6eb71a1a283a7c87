// The segment allocator's information (drux/mem/qrts_mseg.h).
#pragma once

#include "drux/mem/qrts_mseg.h"
#include "drux/qmb_term.h"

// Information of instance ix, as text for a print target and as a term
// built in two passes (szp to size, then hpp to build). sizes_only: only the
// segment sizes. begin_max_per: the maxima restart at the current values
// once reported.
Term qrts_mseg_info(int ix, void* print_to, void* print_arg, int begin_max_per, int sizes_only, Uint** hpp,
                    Uint* szp);
Term qrts_mseg_info_options(int ix, void* print_to, void* print_arg, Uint** hpp, Uint* szp);
