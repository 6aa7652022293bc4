// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The data file: every setting of the program and of each connection entry,
// kept as records organised like an initialisation file (sections, scalar
// keys, list keys). There is no cache: every read scans the file from its
// start and every change rewrites the whole file, so a change is seen at once
// by every reader.
//
// Record kinds (outside list mode): a header "[name]"; a scalar "key=value";
// a list header "key=" followed by the character 3, then one record per item
// and a terminator record that is exactly the character 4. Section names and
// keys compare case-insensitively (ASCII letters only).
//
// In encoded mode every record is scrambled into upper-case hexadecimal pairs
// and ends with "!"; in plain mode records are lines ending with CR LF.
//
// Reads that find the file unchanged since the previous read (same inode,
// size and time stamps) answer from an index of its scalar keys, built on
// the second such read; any change of the file, ours or another program's,
// makes the next read scan the file again.
//
// A change is written to a temporary file beside the data file (its
// extension replaced by ".$$$"), flushed to disk and renamed over the data
// file, so the file on disk is always either the old or the new one.
//
// Used only from the main thread.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/Autostart.h"

namespace dv {

// An I/O error of the file layer: the message names the file and the
// system's error text; ErrorCode is the errno value.
class EInOutError : public std::runtime_error {
public:
    EInOutError(const std::string& message, int errorCode)
        : std::runtime_error(message), ErrorCode(errorCode) {}
    int ErrorCode;
};

// Called for every item of a list read by ReadList: the item may be changed,
// and it is kept only while accept stays true (it is preset to true).
using TListItemCallback = std::function<void(std::string& item, bool& accept, void* data)>;

class TDStorage {
public:
    // Creates the file empty (mode 0600) when it does not exist yet.
    // Throws EInOutError when it cannot be created.
    TDStorage(const std::string& fileName, bool encoded);
    TDStorage(const TDStorage&) = delete;
    TDStorage& operator=(const TDStorage&) = delete;

    // Full path of the data file.
    std::string FileName;
    // Mode bits of the data file, saved while it is replaced and given to the
    // new file.
    std::int32_t SavedAttr = 0;
    // Records are scrambled; the program always uses this.
    bool Encoded;

    // The first scalar key of that name in a section of that name. Returns
    // false and an empty value when there is none.
    bool ReadValue(const std::string& section, const std::string& key, std::string& value);
    // The value of that key, or fallback when there is none or it is empty
    // (a setting stored empty stands for its default).
    std::string ReadValueOr(const std::string& section, const std::string& key, const std::string& fallback = {});

    // Clears *lines (when given), then passes each item of the first list of
    // that key in a section of that name to onItem (when given) and appends
    // each item still accepted to *lines.
    void ReadList(const std::string& section, const std::string& key,
                  std::vector<std::string>* lines,
                  const TListItemCallback& onItem = nullptr, void* data = nullptr);
    // Convenience: the items of the list (all accepted).
    std::vector<std::string> ReadList(const std::string& section, const std::string& key);

    // Replaces the first scalar key of that name in the section (dropping
    // later duplicates there), else adds it as the last record of the
    // section, else appends a new section with the key.
    void WriteValue(const std::string& section, const std::string& key, const std::string& value);

    // Replaces the first list of that key in the section, else adds it as the
    // last records of the section, else appends a new section with the list.
    void WriteList(const std::string& section, const std::string& key,
                   const std::vector<std::string>& lines);

    // Removes every scalar record of the key in sections of that name (lists
    // are kept). True if any was removed.
    bool DeleteKey(const std::string& section, const std::string& key);
    // Renames every scalar record of the key in sections of that name. True
    // if any.
    bool RenameKey(const std::string& section, const std::string& oldKey, const std::string& newKey);
    // Removes every section of that name with all its records. True if any
    // record was removed.
    bool DeleteSection(const std::string& section);
    // Renames every header of that name. True if any.
    bool RenameSection(const std::string& oldName, const std::string& newName);

    // The temporary file used while the data file is replaced.
    std::string TempFileName() const;

private:
    struct Scanner;
    template <class Edit>
    bool Rewrite(Edit&& edit);
    const std::string& ReadAll();
    bool IndexedRead(const std::string& section, const std::string& key, std::string& value, bool& found);
    void BuildIndex();

    // Identity of the file as last read: device, inode, size, mtime, ctime.
    struct FileIdentity {
        unsigned long long dev = 0, ino = 0;
        long long size = -1, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    FileIdentity lastRead_;          // identity seen by the previous ReadValue
    bool indexValid_ = false;        // index_ describes lastRead_
    // lower-case section + '\0' + lower-case key -> value of its first scalar
    std::unordered_map<std::string, std::string> index_;

    std::string raw_;   // the file's bytes of the current operation (buffer reuse only)
    std::string out_;   // the rewritten file being built
};

}  // namespace dv
