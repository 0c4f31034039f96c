#pragma once

// A new folder of the fuzzer's own under TMPDIR (the runner gives each target one and removes it).
#include <cstdlib>
#include <string>

inline std::string fuzzTempFolder(const char* name)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    if (!mkdtemp(folder.data()))
        std::abort();
    return folder;
}
