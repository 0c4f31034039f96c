// The folder of a run of files kept open, so that each file is reached by its name alone: a copy
// in walk order opens a folder once for all its files instead of looking up every folder on the
// way for each of them.
#pragma once

#include "OSAL.h"

#include <cstdint>
#include <string>

#include <fcntl.h>
#include <unistd.h>

class OS_OpenFolder
{
public:
    OS_OpenFolder() = default;
    OS_OpenFolder(const OS_OpenFolder&) = delete;
    OS_OpenFolder& operator=(const OS_OpenFolder&) = delete;
    ~OS_OpenFolder() { close(); }

    // The open folder that holds path, or -1 (the caller then uses the whole path); nameAt is
    // where path's name begins, 0 without a folder.
    int forPath(const std::string& path, int32_t& nameAt)
    {
        nameAt = 0;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == path.size())
            return -1;
        if (m_fd < 0 || m_path.size() != slash || path.compare(0, slash, m_path) != 0)
            folder(path.substr(0, slash));
        if (m_fd >= 0)
            nameAt = int32_t(slash + 1);
        return m_fd;
    }

    // The folder at path itself, kept open while the same path is asked again; opened anew by its
    // whole path when it changes, so a disk that went away shows as gone. -1 when it cannot be.
    int folder(const std::string& path)
    {
        if (m_fd >= 0 && path == m_path)
            return m_fd;
        close();
        m_fd = OS_OpenFolderLong(path.c_str(), O_PATH); // in steps when deeper than one call reaches
        if (m_fd >= 0)
            m_path = path;
        return m_fd;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_path.clear();
    }

private:
    std::string m_path;
    int m_fd = -1;
};
