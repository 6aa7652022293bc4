// Feeds arbitrary bytes to the data file as its content, in encoded and in
// plain framing, then reads and rewrites it. The first byte picks the framing
// and the operations; the rest is the file.
//
// After a change the storage must read back what was written.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "storage/DStorage.h"
#include "storage/FileAccess.h"

namespace {

std::string WorkFile() {
    static const std::string path = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string dir = std::string(base) + "/dv-fuzz-storage-XXXXXX";
        if (!::mkdtemp(dir.data())) std::abort();
        return dir + "/Dvnw.dat";
    }();
    return path;
}

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Printable text from the input, for values and list items.
std::string Printable(const std::uint8_t* data, std::size_t size) {
    std::string s;
    for (std::size_t i = 0; i < size && i < 40; ++i) s.push_back(static_cast<char>(' ' + data[i] % 95));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const bool encoded = (flags & 1) != 0;
    const std::string path = WorkFile();
    {
        dv::ReplaceFileAtomically(path, path + ".tmp",
                                  std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    }
    static const char* const kSections[] = {"Entry", "*", "", "entry"};
    static const char* const kKeys[] = {"Username", "PhoneList", "K", "username"};
    const std::string section = kSections[(flags >> 1) & 3];
    const std::string key = kKeys[(flags >> 3) & 3];
    const std::string text = Printable(data + 1, size - 1);

    dv::TDStorage s(path, encoded);
    std::string value;
    s.ReadValue(section, key, value);
    std::vector<std::string> lines;
    s.ReadList(section, key, &lines, [](std::string& item, bool& accept, void*) { accept = item.size() % 2 == 0; });

    switch (flags >> 5) {
        case 0:
            s.WriteValue("Entry", "Username", text);
            Check(s.ReadValue("entry", "USERNAME", value) && value == text);
            break;
        case 1: {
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
            s.WriteValue(section, key, text);
            s.ReadValue(section, key, value);
            break;
    }
    return 0;
}
