; persistent_term: every function is a built-in function; each gets code of
; its own here, which calls it.
module persistent_term
export erase/1
export get/0
export get/1
export get/2
export info/0
export put/2
export put_new/2

function erase/1
    return

function get/0
    return

function get/1
    return

function get/2
    return

function info/0
    return

function put/2
    return

function put_new/2
    return
