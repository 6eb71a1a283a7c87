; zipped: a module that run_external.py packs into zip archives and puts on
; the code path; the loader reads it out of the archive.
module zipped
export main/0

function main/0
    move <<"loaded from the archive">> x0
    call_ext_only 1 quimbo:display/1
