// SPDX-License-Identifier: GPL-3.0-or-later
#include "storage/DStorage.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <ctime>
#include <unordered_map>

#include "platform/Trim.h"
#include "storage/FileAccess.h"
#include "storage/RecordCodec.h"

namespace dv {

namespace {

constexpr char kListStart = '\x03';
constexpr std::string_view kListEndRecord("\x04", 1);
// Buffers grown beyond this by one big file are given back afterwards.
constexpr std::size_t kKeepBufferBytes = 4u << 20;
// Files changed less than this ago are not answered from the index.
constexpr long long kYoungFileNs = 20'000'000;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

enum class Kind { Other, Header, Scalar, ListHeader };

struct Record {
    Kind kind = Kind::Other;
    std::string_view name;    // section name of a header, key of a scalar or list header
    std::string_view value;   // value of a scalar
};

// Classifies one record outside list mode. Keys are parsed only where they
// can matter (inside the wanted section).
Record Classify(std::string_view text, bool parseKey) {
    Record r;
    std::size_t i = 0;
    while (i < text.size() && IsBlankUnit(text[i])) ++i;
    if (i < text.size() && text[i] == '[') {
        const void* close = std::memchr(text.data() + i + 1, ']', text.size() - i - 1);
        if (close) {
            r.kind = Kind::Header;
            r.name = text.substr(i + 1, static_cast<std::size_t>(static_cast<const char*>(close) - text.data()) - i - 1);
            return r;
        }
    }
    if (!parseKey) return r;
    const void* eqp = std::memchr(text.data(), '=', text.size());
    if (eqp) {
        const auto eq = static_cast<std::size_t>(static_cast<const char*>(eqp) - text.data());
        // The blanks skipped above all lie before "=", which is no blank.
        r.name = text.substr(i, eq - i);
        r.value = text.substr(eq + 1);
        r.kind = (r.value.size() == 1 && r.value[0] == kListStart) ? Kind::ListHeader : Kind::Scalar;
    }
    return r;
}

std::string ChangeExtension(const std::string& path, const char* ext) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return path.substr(0, dot) + ext;
    return path + ext;
}

}  // namespace

// Walks the records of the file with the scan state every operation shares:
// list mode and whether the current section is the wanted one.
struct TDStorage::Scanner {
    Scanner(std::string_view data, bool encoded, std::string_view section)
        : reader(data, encoded), section(section) {}

    // Reads and classifies the next record; headers update inSection.
    bool Next() {
        int firstNonBlank = 0;
        bool listStart = false;
        if (decodeAll) {
            if (!reader.Next()) return false;
        } else if (!reader.Skim(firstNonBlank, listStart)) {
            return false;
        }
        // The previous record's list marks take effect before this one.
        inList = nextInList;
        wasInSection = inSection;
        if (inList) {
            // Items are not classified, so they need no decoding.
            rec = Record{};
            if (reader.IsListEnd()) nextInList = false;
            return true;
        }
        if (!decodeAll && !inSection && firstNonBlank != '[') {
            // Neither a header nor a key that could matter: only its list
            // mark counts, which needs no decoding.
            rec = Record{};
        } else {
            rec = Classify(reader.Text(), inSection);
            if (rec.kind == Kind::Header) inSection = SameText(rec.name, section);
            listStart = reader.HasListStart();
        }
        if (listStart) nextInList = true;
        return true;
    }
    bool IsKey(Kind kind, std::string_view key) const {
        return inSection && rec.kind == kind && SameText(rec.name, key);
    }

    RecordReader reader;
    std::string_view section;
    // A rewrite copies every record, which decodes it anyway.
    bool decodeAll = false;
    Record rec;
    bool inList = false;
    bool nextInList = false;
    bool inSection = false;
    bool wasInSection = false;
};

namespace {

// Builds the rewritten file in the mode of the data file.
class Writer {
public:
    Writer(std::string& out, bool encoded) : out_(out), encoded_(encoded) {}
    void Put(std::string_view record) {
        if (encoded_) AppendEncodedRecord(out_, record);
        else AppendPlainRecord(out_, record);
    }
    void Copy(RecordReader& r) {
        if (r.Canonical()) out_.append(r.Raw());
        else Put(r.Text());
    }
    void Header(std::string_view section) {
        scratch_.clear();
        scratch_.push_back('[');
        scratch_.append(TrimBlanksView(section));
        scratch_.push_back(']');
        Put(scratch_);
    }
    void Scalar(std::string_view key, std::string_view value) {
        scratch_.assign(TrimBlanksLeftView(key));
        scratch_.push_back('=');
        scratch_.append(value);
        Put(scratch_);
    }
    void List(std::string_view key, const std::vector<std::string>& lines) {
        scratch_.assign(TrimBlanksLeftView(key));
        scratch_.push_back('=');
        scratch_.push_back(kListStart);
        Put(scratch_);
        for (const auto& line : lines) Put(line);
        Put(kListEndRecord);
    }

private:
    std::string& out_;
    bool encoded_;
    std::string scratch_;
};

}  // namespace

TDStorage::TDStorage(const std::string& fileName, bool encoded) : FileName(fileName), Encoded(encoded) {
    CreateFileIfMissing(FileName, 0600);
}

std::string TDStorage::TempFileName() const { return ChangeExtension(FileName, ".$$$"); }

const std::string& TDStorage::ReadAll() {
    if (raw_.capacity() > kKeepBufferBytes) std::string().swap(raw_);
    ReadWholeFile(FileName, raw_);
    return raw_;
}

template <class Edit>
bool TDStorage::Rewrite(Edit&& edit) {
    const std::string& in = ReadAll();
    if (out_.capacity() > kKeepBufferBytes) std::string().swap(out_);
    out_.clear();
    out_.reserve(in.size() + 256);
    Scanner scan(in, Encoded, std::string_view());
    scan.decodeAll = true;
    Writer writer(out_, Encoded);
    const bool result = edit(scan, writer);
    if (out_ != in) {
        lastRead_ = FileIdentity{};
        indexValid_ = false;
        // A symbolic link stays a link: the file it points at is replaced.
        std::string target = FileName;
        std::string temp = TempFileName();
        struct stat lst {};
        if (::lstat(FileName.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            if (char* real = ::realpath(FileName.c_str(), nullptr)) {
                target = real;
                std::free(real);
                temp = ChangeExtension(target, ".$$$");
            }
        }
        SavedAttr = static_cast<std::int32_t>(ReplaceFileAtomically(target, temp, out_));
    }
    return result;
}

namespace {
std::string IndexKey(std::string_view section, std::string_view key) {
    std::string k;
    k.reserve(section.size() + key.size() + 1);
    for (char c : section) k.push_back(LowerAscii(c));
    k.push_back('\0');
    for (char c : key) k.push_back(LowerAscii(c));
    return k;
}
}  // namespace

void TDStorage::BuildIndex() {
    index_.clear();
    RecordReader reader(ReadAll(), Encoded);
    bool inList = false;
    bool haveSection = false;
    std::string current;
    while (reader.Next()) {
        if (inList) {
            if (reader.IsListEnd()) inList = false;
            continue;
        }
        Record rec = Classify(reader.Text(), haveSection);
        if (rec.kind == Kind::Header) {
            current = IndexKey(rec.name, {});
            haveSection = true;
        } else if (rec.kind == Kind::Scalar && haveSection) {
            // The first scalar of a key in sections of that name wins.
            index_.try_emplace(current + IndexKey({}, rec.name).substr(1), rec.value);
        }
        if (reader.HasListStart()) inList = true;
    }
}

// Answers from the index when the file is as it was at the previous read.
// Returns false when the caller must scan the file itself.
bool TDStorage::IndexedRead(const std::string& section, const std::string& key, std::string& value,
                            bool& found) {
    struct stat st {};
    if (::stat(FileName.c_str(), &st) != 0) {
        lastRead_ = FileIdentity{};
        indexValid_ = false;
        return false;
    }
    FileIdentity id{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                    static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                    static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                    static_cast<long long>(st.st_ctim.tv_nsec)};
    if (!(id == lastRead_)) {
        // First read of this version of the file: a plain scan, which is
        // cheaper than indexing when a change follows.
        lastRead_ = id;
        indexValid_ = false;
        return false;
    }
    // A change within the file system's time-stamp granularity of the last
    // one could keep size and time stamps: such a young file is scanned.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long ageNs = (static_cast<long long>(now.tv_sec) - id.mtimeSec) * 1000000000LL +
                            (static_cast<long long>(now.tv_nsec) - id.mtimeNsec);
    if (ageNs < kYoungFileNs) return false;
    if (!indexValid_) {
        BuildIndex();
        indexValid_ = true;
    }
    auto it = index_.find(IndexKey(section, key));
    found = it != index_.end();
    if (found) value = it->second;
    return true;
}

bool TDStorage::ReadValue(const std::string& section, const std::string& key, std::string& value) {
    value.clear();
    bool found = false;
    if (IndexedRead(section, key, value, found)) return found;
    Scanner scan(ReadAll(), Encoded, section);
    while (scan.Next()) {
        if (scan.IsKey(Kind::Scalar, key)) {
            value.assign(scan.rec.value);
            return true;
        }
    }
    return false;
}

std::string TDStorage::ReadValueOr(const std::string& section, const std::string& key, const std::string& fallback) {
    std::string value;
    ReadValue(section, key, value);
    return value.empty() ? fallback : value;
}

void TDStorage::ReadList(const std::string& section, const std::string& key,
                         std::vector<std::string>* lines, const TListItemCallback& onItem, void* data) {
    if (lines) lines->clear();
    // The callback may use this storage again, which reuses the read buffer:
    // the scan keeps the bytes to itself until it is done.
    struct Hold {
        std::string& shared;
        std::string own;
        ~Hold() {
            if (own.capacity() > shared.capacity()) shared.swap(own);
        }
    } hold{raw_, {}};
    ReadAll();
    hold.own.swap(raw_);
    Scanner scan(hold.own, Encoded, section);
    while (scan.Next()) {
        if (!scan.IsKey(Kind::ListHeader, key)) continue;
        std::string item;
        while (scan.Next()) {
            if (scan.reader.IsListEnd()) return;
            item.assign(scan.reader.Text());
            bool accept = true;
            if (onItem) onItem(item, accept, data);
            if (accept && lines) lines->push_back(item);
        }
        return;
    }
}

std::vector<std::string> TDStorage::ReadList(const std::string& section, const std::string& key) {
    std::vector<std::string> lines;
    ReadList(section, key, &lines);
    return lines;
}

void TDStorage::WriteValue(const std::string& section, const std::string& key, const std::string& value) {
    Rewrite([&](Scanner& scan, Writer& w) {
        scan.section = section;
        bool written = false;
        while (scan.Next()) {
            const bool header = scan.rec.kind == Kind::Header;
            // The section ends without the key: it goes before this header.
            const bool endsSection = header && scan.wasInSection && !written;
            const bool match = scan.IsKey(Kind::Scalar, key);
            if (endsSection || match) {
                if (!written) w.Scalar(key, value);
                written = true;
                if (header) w.Copy(scan.reader);
                // A matching old record, or a later duplicate, is dropped.
            } else {
                w.Copy(scan.reader);
            }
        }
        if (!written) {
            // An unterminated list at the end would swallow what follows.
            if (scan.nextInList) w.Put(kListEndRecord);
            if (!scan.inSection) w.Header(section);
            w.Scalar(key, value);
        }
        return true;
    });
}

void TDStorage::WriteList(const std::string& section, const std::string& key,
                          const std::vector<std::string>& lines) {
    Rewrite([&](Scanner& scan, Writer& w) {
        scan.section = section;
        bool written = false;
        bool dropping = false;   // inside an old list of the key
        while (scan.Next()) {
            if (dropping) {
                if (scan.reader.IsListEnd()) dropping = false;
                continue;
            }
            const bool header = scan.rec.kind == Kind::Header;
            const bool endsSection = header && scan.wasInSection && !written;
            const bool match = scan.IsKey(Kind::ListHeader, key);
            if (endsSection || match) {
                if (!written) w.List(key, lines);
                written = true;
                if (header) w.Copy(scan.reader);
                if (match) dropping = true;
            } else {
                w.Copy(scan.reader);
            }
        }
        if (!written) {
            if (scan.nextInList) w.Put(kListEndRecord);
            if (!scan.inSection) w.Header(section);
            w.List(key, lines);
        }
        return true;
    });
}

bool TDStorage::DeleteKey(const std::string& section, const std::string& key) {
    return Rewrite([&](Scanner& scan, Writer& w) {
        scan.section = section;
        bool any = false;
        while (scan.Next()) {
            if (scan.IsKey(Kind::Scalar, key)) any = true;
            else w.Copy(scan.reader);
        }
        return any;
    });
}

bool TDStorage::RenameKey(const std::string& section, const std::string& oldKey, const std::string& newKey) {
    return Rewrite([&](Scanner& scan, Writer& w) {
        scan.section = section;
        bool any = false;
        while (scan.Next()) {
            if (scan.IsKey(Kind::Scalar, oldKey)) {
                w.Scalar(newKey, scan.rec.value);
                any = true;
            } else {
                w.Copy(scan.reader);
            }
        }
        return any;
    });
}

bool TDStorage::DeleteSection(const std::string& section) {
    return Rewrite([&](Scanner& scan, Writer& w) {
        scan.section = section;
        bool any = false;
        while (scan.Next()) {
            if (scan.inSection) any = true;
            else w.Copy(scan.reader);
        }
        return any;
    });
}

bool TDStorage::RenameSection(const std::string& oldName, const std::string& newName) {
    return Rewrite([&](Scanner& scan, Writer& w) {
        scan.section = oldName;
        bool any = false;
        while (scan.Next()) {
            if (scan.rec.kind == Kind::Header && scan.inSection) {
                w.Header(newName);
                any = true;
            } else {
                w.Copy(scan.reader);
            }
        }
        return any;
    });
}

}  // namespace dv
