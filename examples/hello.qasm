; hello: prints a greeting on standard output.
;
;   build-release/drux -- -noshell -pa build-release/examples -s hello main -s init stop
module hello
export main/0

function main/0
    move stdout x0
    move "Hello from Quimbo!\n" x1
    call_ext_only 2 quimbo:display_string/2
