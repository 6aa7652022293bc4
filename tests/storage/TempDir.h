// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A fresh directory under $TMPDIR (or /tmp) for one test, removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place and makes the directory. An unset or empty
    // TMPDIR falls back to /tmp. Throwing on failure means a test never runs without its
    // directory.
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/dv-storage-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails; the
        // failure is ignored.
        std::filesystem::remove_all(path_, ec);
    }
    // Copies are refused because each copy would remove the same directory in its destructor.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Only joins the path with "/"; the file itself is not made.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
