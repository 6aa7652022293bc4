// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the data file as its content, in encoded and in
// plain framing, then reads and rewrites it. The first byte picks the framing
// and the operations; the rest is the file.
//
// Reads must agree with the reading rules written out plainly, and after a
// change the storage must read back what was written.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "storage/DStorage.h"
#include "storage/FileAccess.h"
#include "storage/RecordCodec.h"

namespace {

// Set once by WorkFile; RemoveWorkDir reads it at exit to find the directory.
std::string workDir;

void RemoveWorkDir() {
    // Tries all three names in turn: the data file, the .tmp name passed to ReplaceFileAtomically
    // below, and one more neighbour. A missing name only makes unlink fail, and rmdir succeeds
    // only once the directory is empty.
    for (const char* name : {"/Dvnw.dat", "/Dvnw.dat.tmp", "/Dvnw.$$$"}) ::unlink((workDir + name).c_str());
    ::rmdir(workDir.c_str());
}

// One file in memory (tmpfs) for every run, removed at exit.
std::string WorkFile() {
    // The static initialiser runs once per process, so every run reuses one directory and one file
    // path.
    static const std::string path = [] {
        // /dev/shm is used when writable so the file stays in memory; /tmp is the fallback.
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        workDir = std::string(base) + "/dv-fuzz-storage-XXXXXX";
        // mkdtemp fills in the XXXXXX suffix in place, which is why workDir's own buffer is
        // passed.
        if (!::mkdtemp(workDir.data())) std::abort();
        std::atexit(RemoveWorkDir);
        return workDir + "/Dvnw.dat";
    }();
    return path;
}

// __builtin_trap stops the run at once, so the fuzzer reports this input as a crash.
void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Printable text from the input, for values and list items.
std::string Printable(const std::uint8_t* data, std::size_t size) {
    std::string s;
    // Maps each byte into the 95 characters from ' ' to '~', at most 40 of them; e.g. byte 1 gives
    // '!' and byte 95 gives ' '. The text therefore holds no control bytes.
    for (std::size_t i = 0; i < size && i < 40; ++i) s.push_back(static_cast<char>(' ' + data[i] % 95));
    return s;
}

bool SameAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only ASCII A to Z fold, so "Entry" matches "ENTRY" while every other byte must be equal.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The reading rules written out plainly over fully decoded records: what
// ReadValue (list == false) and ReadList (list == true) must answer.
bool ReadPlainly(std::string_view data, bool encoded, const std::string& section, const std::string& key, bool list,
                 std::string& value, std::vector<std::string>& items) {
    value.clear();
    items.clear();
    // Any byte up to and including space counts as blank; the unsigned cast keeps bytes 128 and up
    // non-blank.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    // Records come from dv::RecordReader with the framing chosen by flag bit 0.
    dv::RecordReader r(data, encoded);
    bool inList = false, inSection = false;
    while (r.Next()) {
        const std::string t(r.Text());
        // Records inside a list, from one holding \x03 up to a \x04 record, are never headers or
        // keys.
        if (!inList) {
            std::size_t b = 0, e = t.size();
            while (b < e && blank(t[b])) ++b;
            while (e > b && blank(t[e - 1])) --e;
            const std::string trimmed = t.substr(b, e - b);
            // A header is a trimmed record that starts with '[' and holds a ']' anywhere; the name
            // is what lies between, e.g. "  [Entry] x" names "Entry".
            if (!trimmed.empty() && trimmed[0] == '[' && trimmed.find(']') != std::string::npos) {
                inSection = SameAscii(trimmed.substr(1, trimmed.find(']') - 1), section);
            } else if (inSection && t.find('=') != std::string::npos) {
                std::string k = t.substr(0, t.find('='));
                k.erase(0, std::find_if(k.begin(), k.end(), [&](char c) { return !blank(c); }) - k.begin());
                const std::string v = t.substr(t.find('=') + 1);
                // A value read skips a key whose value is exactly "\x03", since that opens a list,
                // and answers with the first other match.
                if (SameAscii(k, key) && !list && v != "\x03") {
                    value = v;
                    return true;
                }
                if (SameAscii(k, key) && list && v == "\x03") {
                    while (r.Next() && r.Text() != "\x04") items.emplace_back(r.Text());
                    return true;
                }
            }
        }
        // Any record containing \x03 anywhere opens list mode, not only a list key; only a record
        // equal to "\x04" closes it.
        if (t.find('\x03') != std::string::npos) inList = true;
        if (t == "\x04") inList = false;
    }
    return false;
}

}  // namespace

// Flag bit 0 picks the framing, bits 1 to 2 the section, bits 3 to 4 the key and bits 5 to 7 the
// operation.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const bool encoded = (flags & 1) != 0;
    const std::string path = WorkFile();
    {
        // The whole file is replaced before the storage opens it, so each run starts from exactly
        // the input bytes.
        dv::ReplaceFileAtomically(path, path + ".tmp",
                                  std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    }
    // Case variants, the empty name and "*" are mixed in so that name matching meets unusual
    // names.
    static const char* const kSections[] = {"Entry", "*", "", "entry"};
    static const char* const kKeys[] = {"Username", "PhoneList", "K", "username"};
    const std::string section = kSections[(flags >> 1) & 3];
    const std::string key = kKeys[(flags >> 3) & 3];
    // The same input bytes also make the text written back, so the written value varies with the
    // input.
    const std::string text = Printable(data + 1, size - 1);

    dv::TDStorage s(path, encoded);
    const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string value, expectedValue;
    std::vector<std::string> lines, expectedLines;
    const bool found = s.ReadValue(section, key, value);
    // The found flag and the value must both match the plain rules; value starts empty, so on a
    // miss it must stay empty.
    Check(found == ReadPlainly(file, encoded, section, key, false, expectedValue, expectedLines));
    Check(value == expectedValue);
    s.ReadList(section, key, &lines);
    // Only the items of the list read are compared; the found flag of this second plain read is
    // ignored.
    ReadPlainly(file, encoded, section, key, true, expectedValue, expectedLines);
    Check(lines == expectedLines);
    // The filter accepts only items of even length; the call only exercises the filter path, and
    // its result goes unchecked.
    s.ReadList(section, key, &lines, [](std::string& item, bool& accept, void*) { accept = item.size() % 2 == 0; });

    // flags >> 5 is 0 to 7, so 6 and 7 both fall to default.
    switch (flags >> 5) {
        case 0:
            s.WriteValue("Entry", "Username", text);
            // Written with one spelling and read with another, so lookup must ignore ASCII case
            // and find the new value whatever the input file held.
            Check(s.ReadValue("entry", "USERNAME", value) && value == text);
            break;
        case 1: {
            // Items that look like a header, a key line and an empty line must read back as items,
            // not as file structure.
            const std::vector<std::string> items = {text, "[Entry]", "Username=x", ""};
            s.WriteList("Entry", "PhoneList", items);
            Check(s.ReadList("ENTRY", "phonelist") == items);
            break;
        }
        case 2:
            s.DeleteKey(section, key);
            break;
        case 3:
            s.RenameKey(section, key, "Renamed");
            break;
        case 4:
            s.DeleteSection(section);
            break;
        case 5:
            s.RenameSection(section, "Other");
            break;
        default:
            // Writes under the chosen, possibly unusual, section and key and reads back without a
            // check, only to catch crashes.
            s.WriteValue(section, key, text);
            s.ReadValue(section, key, value);
            break;
    }
    return 0;
}
