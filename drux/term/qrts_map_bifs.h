// The native functions of the map guard BIFs map_size/1 and map_get/2. A map
// argument is a flatmap or a hashmap head; any other term, an inner hashmap
// node included, fails with {badmap, Term}. Generated code compiles most
// calls inline; calls through exports land here with the same results.
#pragma once

#include "drux/code/qrts_code_info.h"
#include "drux/proc/qrts_process.h"

// map_size(Map): the number of keys.
Term map_size_1(process* p, Term* args, QrtsCodePtr I);

// map_get(Key, Map): the value of Key; {badkey, Key} when Map lacks it.
Term map_get_2(process* p, Term* args, QrtsCodePtr I);
