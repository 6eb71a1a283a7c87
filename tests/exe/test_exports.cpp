// The executable exports exactly the entry points that the public headers
// (drux/include/) declare, to the drivers and native libraries it loads, and
// none of the runtime's internal symbols; a NIF library that calls every
// group of the services the NIF API passes on to other layers loads into it
// and runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#if DRUX_JIT
#include "tests/support/boot_listing.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tools/qasm/qasm.h"
#endif

// The names of the symbols the executable defines in its dynamic symbol
// table. Objects of which a process must hold one instance however many
// libraries define them (binding STB_GNU_UNIQUE: the C++ library's static
// data of inline functions) are exported by their nature, not by the
// runtime, and are left out.
static std::set<std::string> exported_symbols(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> file((size_t)std::max<std::streamoff>(in.tellg(), 0));
    in.seekg(0);
    in.read(file.data(), (std::streamsize)file.size());
    std::set<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr) || memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        return names;
    const char* base = file.data();
    const Elf64_Ehdr* eh = (const Elf64_Ehdr*)base;
    const Elf64_Shdr* sections = (const Elf64_Shdr*)(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sections[i].sh_type != SHT_DYNSYM)
            continue;
        const char* strings = base + sections[sections[i].sh_link].sh_offset;
        const Elf64_Sym* syms = (const Elf64_Sym*)(base + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); k++) {
            const int bind = ELF64_ST_BIND(syms[k].st_info);
            if (syms[k].st_shndx != SHN_UNDEF && bind != STB_LOCAL && bind != STB_GNU_UNIQUE)
                names.insert(strings + syms[k].st_name);
        }
    }
    return names;
}

// The functions the public headers declare as entry points: each line that
// begins with QMB_EXPORT (after QMB_DRV_NORETURN) names one, just before its
// first parenthesis.
static std::set<std::string> declared_entry_points()
{
    const std::string dir = std::string(DRUX_SOURCE_DIR) + "/drux/include";
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (const dirent* e = readdir(d)) {
        const std::string file = e->d_name;
        if (file.size() < 2 || file.compare(file.size() - 2, 2, ".h") != 0)
            continue;
        std::ifstream in(dir + "/" + file);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("QMB_DRV_NORETURN ", 0) == 0)
                line.erase(0, strlen("QMB_DRV_NORETURN "));
            if (line.rfind("QMB_EXPORT ", 0) != 0)
                continue;
            size_t end = line.find('(');
            size_t start = end;
            while (start > 0 && (isalnum((unsigned char)line[start - 1]) || line[start - 1] == '_'))
                start--;
            names.insert(line.substr(start, end - start));
        }
    }
    closedir(d);
    return names;
}

TEST(DruxExports, ExactlyTheEntryPointsOfThePublicHeaders)
{
    const std::set<std::string> declared = declared_entry_points();
    // The NIF API, its forwarded services, the driver thread API.
    for (const char* api : {"qnif_alloc_env", "qnif_monotonic_time", "qnif_mutex_create", "qnif_fprintf",
                            "qnif_dlopen", "qmb_drv_mutex_create", "qmb_drv_steal_main_thread"})
        EXPECT_EQ(declared.count(api), 1u) << api << " is not declared";
    EXPECT_EQ(declared.count("qmb_drv_thr_init"), 0u) << "start-up is not part of the API";

#if DRUX_SANITIZER_BUILD
    // A sanitizer's run-time library exports its own interface and
    // interceptors beside them: there the names of the runtime's families
    // are compared.
    auto compared = [](const std::string& name) {
        for (const char* family : {"qnif_", "qmb_", "qrts_", "qthr_", "drux"})
            if (name.rfind(family, 0) == 0)
                return true;
        return false;
    };
#else
    auto compared = [](const std::string&) { return true; };
#endif
    const std::set<std::string> exported = exported_symbols(DRUX_EXE_PATH);
    for (const std::string& name : declared)
        EXPECT_EQ(exported.count(name), 1u) << name << " is not exported";
    for (const std::string& name : exported) {
        if (compared(name)) {
            EXPECT_EQ(declared.count(name), 1u) << name << " is exported";
        }
    }
}

#if DRUX_JIT
// The library calls every group of forwarded services: a thread with a
// mutex, a condition variable, a read/write lock and thread-specific data;
// time; the runtime's printf; opening a library and finding a symbol in it.
TEST(DruxExports, ALibraryOfTheForwardedServicesLoadsAndRuns)
{
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(qasm::assemble(source_listing("tests/exe/nif_services.qasm"), "nif_services.qasm", bytes, error))
        << error;
    TempDir dir;
    std::ofstream(dir / "nif_services.qmb", std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());

    const std::string exe = DRUX_EXE_PATH;
    ProgramResult r = run_program(exe, {exe, "--", "-noshell", "-pa", dir.path, "-run", "nif_services", "main",
                                        NIF_SERVICES_LIB, "-s", "init", "stop"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, crlf("ok\n"
                          "{42,own,[\"nif_services\",\"nif_services mutex\",\"nif_services cond\","
                          "\"nif_services rwlock\"]}\n"
                          "{3000,monotonic,offset}\n"
                          "\"printed {hello,[1,2]}\"\n"
                          "{found,7,reported}\n"
                          "2\n"
                          "{dirty,1}\n"
                          "{dirty_self,[2,3]}\n"));
    EXPECT_EQ(r.err, crlf("nif_services: {hello,[1,2]}\n"));
}
#endif
