// qasm: assembles a listing into a module file, or with -d prints a module
// file as a listing.
//
//   qasm [-o module.qmb] listing.qasm
//   qasm -d [-o listing.qasm] module.qmb
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/qasm/qasm.h"

static int usage()
{
    fprintf(stderr, "usage: qasm [-o module.qmb] listing.qasm\n       qasm -d [-o listing.qasm] module.qmb\n");
    return 2;
}

static bool read_file(const char* path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

static bool write_file(const char* path, const void* data, size_t size)
{
    FILE* f = path ? fopen(path, "wb") : stdout;
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    if (path)
        ok = fclose(f) == 0 && ok;
    return ok;
}

int main(int argc, char** argv)
{
    bool disassemble = false;
    const char* out = nullptr;
    const char* in = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-d"))
            disassemble = true;
        else if (!strcmp(argv[i], "-o") && i + 1 < argc)
            out = argv[++i];
        else if (argv[i][0] == '-' || in)
            return usage();
        else
            in = argv[i];
    }
    if (!in)
        return usage();
    std::string input;
    if (!read_file(in, input)) {
        fprintf(stderr, "qasm: cannot read %s\n", in);
        return 1;
    }
    std::string error;
    bool ok;
    if (disassemble) {
        std::string listing;
        ok = qasm::disassemble((const uint8_t*)input.data(), input.size(), listing, error);
        if (!ok)
            error = std::string(in) + ": " + error;
        else
            ok = write_file(out, listing.data(), listing.size()) || (error = "cannot write output", false);
    } else {
        std::vector<uint8_t> module;
        ok = qasm::assemble(input, in, module, error);
        // A failed assembly leaves no file behind, so the build does not pick up a stale one.
        if (ok && !(ok = write_file(out, module.data(), module.size())))
            error = "cannot write output";
        if (!ok && out)
            remove(out);
    }
    if (!ok) {
        fprintf(stderr, "qasm: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
