// A fresh directory under /tmp for tests that make files, removed with
// everything in it at the end.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/drux_test_XXXXXX";
        if (!mkdtemp(name))
            abort();
        path = name;
    }
    ~TempDir() { remove(); }
    // Removes the directory and everything in it, depth first, without
    // following links: a link is removed, never what it points at. For a
    // program that ends without running destructors.
    void remove()
    {
        nftw(
            path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The path of name inside the directory.
    std::string operator/(const std::string& name) const
    {
        return path + "/" + name;
    }
};
