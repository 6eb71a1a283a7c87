; prim_eval: the evaluator's primitives. The interactive evaluator that
; uses them does not exist in this system, and nothing of the runtime calls
; into this module: it is loaded, and empty.
module prim_eval
