// The map BIFs that never yield: the guard functions map_size/1, map_get/2
// (also maps:get/2) and is_map_key/2 (also maps:is_key/2), the single-key
// functions of module maps, the helpers that iteration builds on and the
// trie statistics. A map argument is a flatmap or a hashmap head; any other
// term, an inner hashmap node included, fails with {badmap, Term} where a
// map is required. Generated code compiles most calls of the guard
// functions inline; calls through exports land here with the same results.
#pragma once

#include "drux/qmb_process.h"
#include "drux/term/qrts_code_info.h"

// map_size(Map): the number of keys.
Term map_size_1(process* p, Term* args, QrtsCodePtr I);

// map_get(Key, Map): the value of Key; {badkey, Key} when Map lacks it.
Term map_get_2(process* p, Term* args, QrtsCodePtr I);

// maps:find(Key, Map): {ok, Value}, or error.
Term maps_find_2(process* p, Term* args, QrtsCodePtr I);
// maps:is_key(Key, Map) and is_map_key(Key, Map): true or false.
Term maps_is_key_2(process* p, Term* args, QrtsCodePtr I);
// maps:put(Key, Value, Map).
Term maps_put_3(process* p, Term* args, QrtsCodePtr I);
// maps:update(Key, Value, Map): {badkey, Key} when Map lacks it.
Term maps_update_3(process* p, Term* args, QrtsCodePtr I);
// maps:remove(Key, Map): Map itself when it lacks Key.
Term maps_remove_2(process* p, Term* args, QrtsCodePtr I);
// maps:take(Key, Map): {Value, MapWithoutKey}, or error.
Term maps_take_2(process* p, Term* args, QrtsCodePtr I);

// qrts_internal:map_to_tuple_keys(Map): a flatmap's keys tuple (shared);
// badarg for a hashmap.
Term qrts_internal_map_to_tuple_keys_1(process* p, Term* args, QrtsCodePtr I);
// qrts_internal:map_hashmap_children(Node): the children of a hashmap head
// or inner node, the last slot's first; badarg for a flatmap.
Term qrts_internal_map_hashmap_children_1(process* p, Term* args, QrtsCodePtr I);
// qrts_internal:map_next(Path, Map, Acc): the next batch of a walk over Map
// (see the definition); every bad argument fails with badarg.
Term qrts_internal_map_next_3(process* p, Term* args, QrtsCodePtr I);
// qrts_debug:map_info(Map): [{depth, D}, {arrays, N, []}, {collisions, N,
// Counts16}, {bitmaps, N, Counts16}, {leafs, N, DepthCounts18}] of a
// hashmap; badarg for a flatmap.
Term qrts_debug_map_info_1(process* p, Term* args, QrtsCodePtr I);
