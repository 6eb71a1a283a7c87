// The executable exports the entry points of the driver thread API to the
// libraries it loads, and none of the runtime's internal symbols.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

// The names of the symbols the executable defines in its dynamic symbol
// table.
static std::set<std::string> exported_symbols(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); k++)
            if (syms[k].st_shndx != SHN_UNDEF && ELF64_ST_BIND(syms[k].st_info) != STB_LOCAL)
                names.insert(strings + syms[k].st_name);
    }
    return names;
}

TEST(DruxExports, OnlyTheMarkedEntryPoints)
{
    const std::set<std::string> names = exported_symbols(DRUX_EXE_PATH);
    for (const char* api : {"qmb_drv_mutex_create", "qmb_drv_thread_create", "qmb_drv_tsd_get",
                            "qmb_drv_steal_main_thread"})
        EXPECT_EQ(names.count(api), 1u) << api << " is not exported";
    for (const std::string& name : names) {
        bool internal = name.rfind("qrts_", 0) == 0 || name.rfind("qthr_", 0) == 0 ||
                        (name.rfind("qmb_", 0) == 0 && name.rfind("qmb_drv_", 0) != 0) ||
                        name.find("drux") != std::string::npos;
        EXPECT_FALSE(internal) << name << " is exported";
    }
    EXPECT_EQ(names.count("qmb_drv_thr_init"), 0u) << "start-up is not part of the API";
}
