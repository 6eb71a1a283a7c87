; hello: prints a greeting on standard output.
;
;   build-release/tools/qasm -o examples/hello.qmb examples/hello.qasm
;   build-release/drux -- -noshell -pa examples -s hello main -s init stop
module hello
export main/0

function main/0
    move stdout x0
    move "Hello from Quimbo!\n" x1
    call_ext_only 2 quimbo:display_string/2
