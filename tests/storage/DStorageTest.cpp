// SPDX-License-Identifier: GPL-3.0-or-later
// The data file's operations on real files, in both record framings.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "StorageFiles.h"
#include "TempDir.h"
#include "storage/DStorage.h"

using dv::EInOutError;
using dv::TDStorage;
using Records = std::vector<std::string>;

namespace {

// One change applied to a file: the result and the records afterwards.
struct EditCase {
    // Label passed to SCOPED_TRACE, so a failure names the case it came from.
    const char* what;
    Records before;
    // Runs on a storage object newly opened on the before records, and its bool is compared with
    // result; the WriteValue and WriteList wrappers below return true every time, because those
    // calls give back no result.
    std::function<bool(TDStorage&)> edit;
    bool result;
    // The records decoded from disk after the edit, read back in the same framing that was used to
    // write them.
    Records after;
};

// The bool parameter picks the framing: true means encoded records and false means plain lines.
// Given and OnDisk pass the same flag to the StorageFiles.h helpers, so the bytes on disk always
// match what the TDStorage object expects. Each test gets its own TempDir, so no test sees a file
// left by another.
class StorageTest : public ::testing::TestWithParam<bool> {
protected:
    bool encoded() const { return GetParam(); }
    // The tests rely on the stem of this name: the temporary file used for rewrites is expected at
    // "Dvnw.$$$" next to it.
    std::string path() const { return dir_.file("Dvnw.dat"); }
    void Given(const Records& records) { WriteRecords(path(), records, encoded()); }
    Records OnDisk() const { return ReadRecords(path(), encoded()); }
    // v is set to "stale" first, so a lookup that reports success but never assigns would show up.
    // On a miss, EXPECT_TRUE records the failure and v is still returned, so the test goes on.
    std::string Value(TDStorage& s, const std::string& section, const std::string& key) {
        std::string v = "stale";
        EXPECT_TRUE(s.ReadValue(section, key, v)) << section << "/" << key;
        return v;
    }
    // Each case writes its before records again and opens a new TDStorage on them. No case sees
    // the changes made by an earlier one, and the storage always opens a file that already exists.
    void RunEdits(const std::vector<EditCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            Given(c.before);
            TDStorage s(path(), encoded());
            EXPECT_EQ(c.edit(s), c.result);
            EXPECT_EQ(OnDisk(), c.after);
        }
    }

    TempDir dir_;
};

// Every TEST_P runs twice, once per framing. The name generator adds Encoded or Plain to each test
// name, so the failing framing can be read off the test name.
INSTANTIATE_TEST_SUITE_P(Framing, StorageTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Encoded" : "Plain"; });

// A file with every record kind, blanks, duplicates and list items that read
// like headers and keys.
const Records kSample = {
    "Orphan=before any header",
    "  [Main]  trailing",
    "  Username=alice",
    "Password= with blanks ",
    "Empty=",
    "Username=second",
    "Phones=" + kL,
    "[Other]",
    "Key=1",
    "Mark=x" + kL + "y",
    kE,
    "Phones=scalar",
    "Eq=a=b",
    "[Other]",
    "Odd=x" + kL + "y",       // a scalar, yet it starts list mode
    "Hidden=1",
    kE,
    "Later=1",
    "[ Spaced ]",
    "In=1",
    "[]",
    "Nameless=1",
};

// Opening a path that does not exist creates an empty file. A path inside a missing directory
// cannot be created, so the constructor throws EInOutError.
TEST_P(StorageTest, NewFileIsCreatedEmpty) {
    const std::string file = dir_.file("sub.dat");
    TDStorage s(file, encoded());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    std::string v = "stale";
    // On a miss ReadValue returns false and also clears the output, so "stale" does not survive.
    EXPECT_FALSE(s.ReadValue("*", "Key", v));
    EXPECT_EQ(v, "");
    std::vector<std::string> lines = {"stale"};
    // A missing list empties the vector the caller passed in.
    s.ReadList("*", "Key", &lines);
    EXPECT_TRUE(lines.empty());
    EXPECT_THROW(TDStorage(dir_.file("missing/sub.dat"), encoded()), EInOutError);
}

TEST_P(StorageTest, ReadValueClassifiesRecords) {
    Given(kSample);
    TDStorage s(path(), encoded());
    struct Case { std::string section, key; bool found; std::string value; };
    const std::vector<Case> cases = {
        {"Main", "Username", true, "alice"},       // first match wins, leading blanks of the key go
        {"MAIN", "USERNAME", true, "alice"},       // case-insensitive
        {"Main", "Password", true, " with blanks "},
        {"Main", "Empty", true, ""},
        {"Main", "Phones", true, "scalar"},        // the list of that key is skipped
        {"Main", "Eq", true, "a=b"},
        {"Main", " Username", false, ""},          // the caller's key is not trimmed
        {"Main", "Orphan", false, ""},             // before the first header
        {"Main", "Key", false, ""},                // list items are not keys
        {"Other", "Key", false, ""},               // nor headers
        {"Other", "Odd", true, "x" + kL + "y"},
        {"Other", "Hidden", false, ""},
        {"Other", "Later", true, "1"},             // a second section of that name
        {" Spaced ", "In", true, "1"},             // the name between the brackets as it is
        {"Spaced", "In", false, ""},
        {"", "Nameless", true, "1"},
        {"Missing", "Username", false, ""},
    };
    // For each lookup the found flag, the output value and ReadValueOr must all agree. Main/Empty
    // is found with an empty value, so it still gets the fallback.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section + "/" + c.key);
        std::string v = "stale";
        EXPECT_EQ(s.ReadValue(c.section, c.key, v), c.found);
        EXPECT_EQ(v, c.value);
        // A missing key and an empty value both give the fallback.
        EXPECT_EQ(s.ReadValueOr(c.section, c.key, "fallback"), c.value.empty() ? "fallback" : c.value);
    }
}

TEST_P(StorageTest, ReadListPassesItemsThroughTheCallback) {
    Given(kSample);
    TDStorage s(path(), encoded());
    // The list header "Phones=" + kL opens list mode, and every record up to kE counts as an item.
    // "[Other]" therefore starts no section, and the kL inside "Mark=x" + kL + "y" does not start
    // a nested list.
    EXPECT_EQ(s.ReadList("main", "PHONES"), (Records{"[Other]", "Key=1", "Mark=x" + kL + "y"}));

    // The callback edits, rejects and sees its data; without a list only it runs.
    int calls = 0;
    // The item is passed by reference, so changes to it reach the output. Setting accept to false
    // drops the item, and data is the pointer given to ReadList. This callback counts its calls,
    // rejects items that begin with "Key" and wraps the rest in angle brackets.
    auto onItem = [](std::string& item, bool& accept, void* data) {
        ++*static_cast<int*>(data);
        if (item.rfind("Key", 0) == 0) accept = false;
        item = "<" + item + ">";
    };
    std::vector<std::string> lines = {"stale"};
    s.ReadList("Main", "Phones", &lines, onItem, &calls);
    // The callback runs for all three items, rejected ones included, so two lines remain.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(lines, (Records{"<[Other]>", "<Mark=x" + kL + "y>"}));
    // With no output vector the callback still runs once per item, so calls goes from 3 to 6.
    s.ReadList("Main", "Phones", nullptr, onItem, &calls);
    EXPECT_EQ(calls, 6);

    // The callback may use the storage itself, also to change the file.
    s.ReadList("Main", "Phones", &lines, [](std::string& item, bool& accept, void* data) {
        auto* self = static_cast<TDStorage*>(data);
        std::string v;
        accept = self->ReadValue("Main", "Username", v) && v == "alice";
        self->WriteValue("Main", "Seen", item + std::string(5000, '.'));
        item += v;
    }, &s);
    EXPECT_EQ(lines, (Records{"[Other]alice", "Key=1alice", "Mark=x" + kL + "yalice"}));
    EXPECT_EQ(Value(s, "Main", "Seen"), "Mark=x" + kL + "y" + std::string(5000, '.'));

    // A scalar of that name is no list; a missing list clears the lines.
    s.ReadList("Main", "Username", &lines);
    EXPECT_TRUE(lines.empty());
}

// With no kE the list runs to the end of the file, so "[T]" becomes an item rather than a header,
// and section T does not exist.
TEST_P(StorageTest, ReadListWithoutTerminatorRunsToTheEnd) {
    Given({"[S]", "L=" + kL, "a", "[T]"});
    TDStorage s(path(), encoded());
    EXPECT_EQ(s.ReadList("S", "L"), (Records{"a", "[T]"}));
    std::string v;
    EXPECT_FALSE(s.ReadValue("T", "x", v));
}


TEST_P(StorageTest, WriteValuePlacement) {
    // Each wrapper copies its arguments into the returned closure, so the closure outlives the
    // wrapper's parameters.
    auto write = [](std::string sec, std::string key, std::string value) {
        return [=](TDStorage& s) { s.WriteValue(sec, key, value); return true; };
    };
    // On a write the caller's section and key are trimmed, unlike on a read. A matched header
    // keeps the file's spelling, while a replaced key takes the caller's spelling. A missing key
    // goes after the last record of the first matching section, just before the next header.
    const std::vector<EditCase> cases = {
        {"empty file", {}, write(" Main ", "  Key", "v"), true, {"[Main]", "Key=v"}},
        {"replaced in place, later duplicates dropped",
         {"[A]", "K=1", "X=2", "k=3", "[B]", "K=4"}, write("a", "K", "new"), true,
         {"[A]", "K=new", "X=2", "[B]", "K=4"}},
        {"case-insensitive section and key",
         {"[my entry]", "UserName=x"}, write("My Entry", "USERNAME", "y"), true,
         {"[my entry]", "USERNAME=y"}},
        {"missing key goes last in its section",
         {"[A]", "X=1", "[B]", "Y=2"}, write("A", "K", "v"), true,
         {"[A]", "X=1", "K=v", "[B]", "Y=2"}},
        {"missing key in the last section",
         {"[A]", "X=1"}, write("A", "K", "v"), true, {"[A]", "X=1", "K=v"}},
        {"missing section is appended",
         {"[A]", "X=1"}, write("B", "K", "v"), true, {"[A]", "X=1", "[B]", "K=v"}},
        {"list items and list keys are left alone",
         {"[A]", "K=" + kL, "K=1", "[B]", kE, "[B]"}, write("A", "K", "v"), true,
         {"[A]", "K=" + kL, "K=1", "[B]", kE, "K=v", "[B]"}},
        {"key in a repeated section goes into the first",
         {"[A]", "X=1", "[A]", "K=old"}, write("A", "K", "v"), true,
         {"[A]", "X=1", "K=v", "[A]"}},
        // An unterminated list at the end is closed so the new key is a key.
        {"unterminated list at the end",
         {"[A]", "L=" + kL, "item"}, write("B", "K", "v"), true,
         {"[A]", "L=" + kL, "item", kE, "[B]", "K=v"}},
    };
    RunEdits(cases);
    // And the value reads back.
    Given({"[A]", "X=1"});
    TDStorage s(path(), encoded());
    // A value holding '=', blanks and kL reads back whole, because only the first '=' separates
    // key from value.
    s.WriteValue("A", "K", "a=b " + kL + " c");
    EXPECT_EQ(Value(s, "A", "K"), "a=b " + kL + " c");
}

// A list is written as the header "key=" + kL, then its items, then kE. An existing list of the
// key is replaced where it stands, and a scalar with the same key name is left in place.
TEST_P(StorageTest, WriteListPlacement) {
    auto write = [](std::string sec, std::string key, Records lines) {
        return [=](TDStorage& s) { s.WriteList(sec, key, lines); return true; };
    };
    const std::vector<EditCase> cases = {
        {"empty file", {}, write("S", "L", {"a", "b"}), true, {"[S]", "L=" + kL, "a", "b", kE}},
        {"empty list is a header and a terminator", {}, write("S", "L", {}), true, {"[S]", "L=" + kL, kE}},
        {"replaced in place, old items vanish",
         {"[S]", "X=1", "l=" + kL, "old", "[T]", kE, "Y=2"}, write("s", "L", {"new"}), true,
         {"[S]", "X=1", "L=" + kL, "new", kE, "Y=2"}},
        {"a scalar of that key stays, the list goes last in the section",
         {"[S]", "L=scalar", "[T]"}, write("S", "L", {"a"}), true,
         {"[S]", "L=scalar", "L=" + kL, "a", kE, "[T]"}},
        {"missing section is appended",
         {"[S]", "X=1"}, write("T", "L", {"a"}), true, {"[S]", "X=1", "[T]", "L=" + kL, "a", kE}},
        {"a later list of the key in the section is dropped",
         {"[S]", "L=" + kL, "1", kE, "X=1", "L=" + kL, "2", kE}, write("S", "L", {"n"}), true,
         {"[S]", "L=" + kL, "n", kE, "X=1"}},
        {"items that look like anything",
         {}, write("S", "L", {"[T]", "K=1", "", " x "}), true,
         {"[S]", "L=" + kL, "[T]", "K=1", "", " x ", kE}},
    };
    RunEdits(cases);

    Given({"[S]", "L=scalar"});
    TDStorage s(path(), encoded());
    s.WriteList("S", "L", {"[T]", "K=1"});
    // The scalar and the list of one key live side by side. ReadValue sees only the scalar and
    // ReadList sees only the list.
    EXPECT_EQ(Value(s, "S", "L"), "scalar");
    EXPECT_EQ(s.ReadList("S", "L"), (Records{"[T]", "K=1"}));
    std::string v;
    // The item "[T]" sits inside the list, so it opens no section T.
    EXPECT_FALSE(s.ReadValue("T", "K", v));
}

TEST_P(StorageTest, DeleteAndRename) {
    // Each wrapper returns the operation's bool, so the case checks whether anything matched.
    auto delKey = [](std::string sec, std::string key) {
        return [=](TDStorage& s) { return s.DeleteKey(sec, key); };
    };
    auto renKey = [](std::string sec, std::string from, std::string to) {
        return [=](TDStorage& s) { return s.RenameKey(sec, from, to); };
    };
    auto delSec = [](std::string sec) { return [=](TDStorage& s) { return s.DeleteSection(sec); }; };
    auto renSec = [](std::string from, std::string to) {
        return [=](TDStorage& s) { return s.RenameSection(from, to); };
    };
    // Section A holds K=1, the list L (its items "K=item" and "[B]", ended by kE) and k=2. The
    // real B holds K=3. Because names match case-insensitively, [a] is a second A section and
    // holds K=4.
    const Records base = {"[A]", "K=1", "L=" + kL, "K=item", "[B]", kE, "k=2", "[B]", "K=3", "[a]", "K=4"};
    const std::vector<EditCase> cases = {
        {"DeleteKey: every scalar in every section of the name, lists kept", base, delKey("A", "K"), true,
         {"[A]", "L=" + kL, "K=item", "[B]", kE, "[B]", "K=3", "[a]"}},
        {"DeleteKey: none", base, delKey("A", "Missing"), false, base},
        {"DeleteKey: a list key is no scalar", base, delKey("A", "L"), false, base},
        {"RenameKey keeps the value", base, renKey("B", "K", "  New"), true,
         {"[A]", "K=1", "L=" + kL, "K=item", "[B]", kE, "k=2", "[B]", "New=3", "[a]", "K=4"}},
        {"RenameKey: none", base, renKey("C", "K", "N"), false, base},
        {"DeleteSection of the last section runs to the end", base, delSec("A"), true,
         {"[B]", "K=3"}},
        {"DeleteSection: a list item like a header does not end it", base, delSec("B"), true,
         {"[A]", "K=1", "L=" + kL, "K=item", "[B]", kE, "k=2", "[a]", "K=4"}},
        {"DeleteSection of the only section", {"[S]", "K=1"}, delSec("s"), true, {}},
        {"DeleteSection keeps records before the first header", {"X=1", "[S]"}, delSec("S"), true, {"X=1"}},
        {"DeleteSection: none", base, delSec("C"), false, base},
        {"RenameSection renames every header of the name", base, renSec("a", " New "), true,
         {"[New]", "K=1", "L=" + kL, "K=item", "[B]", kE, "k=2", "[B]", "K=3", "[New]", "K=4"}},
        {"RenameSection: none", base, renSec("C", "D"), false, base},
    };
    RunEdits(cases);
}

TEST_P(StorageTest, DamagedFilesNeverFail) {
    struct Case { const char* what; std::string bytes; };
    // The explicit length 14 keeps the embedded NUL byte in the garbage case. 3u << 20 makes a
    // single record of 3 MiB.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"garbage", std::string("\x00\xff!!\r\n[=\x03\x04\x01zz", 14)},
        {"no record end", "0123456789ABCDEF"},
        {"one huge record", std::string(3u << 20, 'A')},
        {"records in the other framing", encoded() ? "[S]\r\nK=V\r\n" : EncodeRecords({"[S]", "K=V"}, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(path(), c.bytes);
        TDStorage s(path(), encoded());
        std::string v;
        EXPECT_FALSE(s.ReadValue("S", "K", v));
        EXPECT_TRUE(s.ReadList("S", "L").empty());
        // Snapshot of the old file as it decodes, to compare with after the write.
        const Records before = OnDisk();
        // A change keeps every old record's text and adds the new one.
        s.WriteValue("S", "K", "new");
        EXPECT_EQ(Value(s, "S", "K"), "new");
        // The new header and key are the last two records, so removing them should leave the old
        // records.
        Records after = OnDisk();
        ASSERT_GE(after.size(), 2u);
        after.resize(after.size() - 2);
        // If the old file ended inside a list, the write adds a kE to close it first. That kE is
        // dropped here, unless the old file already ended with one.
        if (!after.empty() && after.back() == kE && (before.empty() || before.back() != kE)) after.pop_back();
        EXPECT_EQ(after, before);
    }
}

TEST_P(StorageTest, LastRecordWithoutItsEndIsRead) {
    std::string bytes = EncodeRecords({"[S]", "K=value"}, encoded());
    // Removes the end of the last record: one byte in encoded framing, and CR LF in plain framing.
    bytes.resize(bytes.size() - (encoded() ? 1 : 2));
    WriteBytes(path(), bytes);
    TDStorage s(path(), encoded());
    EXPECT_EQ(Value(s, "S", "K"), "value");
    s.WriteValue("S", "X", "1");
    // The record that lacked its end is kept, and a proper end now separates it from the new
    // record.
    EXPECT_EQ(OnDisk(), (Records{"[S]", "K=value", "X=1"}));
}

// The storage is opened through a symlink. The rewrite must replace the link's target and leave
// the link in place, and the target's mode 0640 must be kept and reported in SavedAttr.
TEST_P(StorageTest, RewriteKeepsModeAndLinks) {
    Given({"[S]", "K=1"});
    ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
    const std::string link = dir_.file("link.dat");
    ASSERT_EQ(::symlink(path().c_str(), link.c_str()), 0);
    TDStorage s(link, encoded());
    s.WriteValue("S", "K", "2");
    EXPECT_EQ(s.SavedAttr, 0640);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(OnDisk(), (Records{"[S]", "K=2"}));
    // The temporary name comes from the name the storage was opened with ("link.$$$"), not from
    // the target, and nothing is left at the target's temporary name.
    EXPECT_NE(::access(dir_.file("Dvnw.$$$").c_str(), F_OK), 0);
    EXPECT_EQ(s.TempFileName(), dir_.file("link.$$$"));
}

TEST_P(StorageTest, FailedRewriteLeavesTheFileAndRaises) {
    Given({"[S]", "K=1"});
    const std::string before = FileBytes(path());
    TDStorage s(path(), encoded());
    // The temporary file cannot be created where a directory stands.
    ASSERT_EQ(::mkdir(s.TempFileName().c_str(), 0700), 0);
    try {
        s.WriteValue("S", "K", "2");
        ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
        // The error names the temporary file and carries a nonzero ErrorCode, and the data file's
        // bytes stay as they were.
        EXPECT_NE(std::string(e.what()).find("Dvnw.$$$"), std::string::npos) << e.what();
        EXPECT_NE(e.ErrorCode, 0);
    }
    EXPECT_EQ(FileBytes(path()), before);
    ASSERT_EQ(::rmdir(s.TempFileName().c_str()), 0);

    // A data file gone after construction is an error, not an empty file.
    ASSERT_EQ(::unlink(path().c_str()), 0);
    std::string v;
    try {
        s.ReadValue("S", "K", v);
        ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_NE(std::string(e.what()).find(path()), std::string::npos) << e.what();
    }
    EXPECT_THROW(s.WriteValue("S", "K", "2"), EInOutError);
    EXPECT_NE(::access(path().c_str(), F_OK), 0);
}

// The folder may be writable by others: whatever is planted at the
// temporary name is never written through.
TEST_P(StorageTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
    // Two kinds of link are planted: one to an existing file and one dangling. The existing file's
    // contents must stay unchanged, and the dangling link's target must never be created.
    const std::string victim = dir_.file("victim"), absent = dir_.file("absent");
    WriteBytes(victim, "precious");
    for (const std::string& target : {victim, absent}) {
        SCOPED_TRACE(target);
        Given({"[S]", "K=1"});
        TDStorage s(path(), encoded());
        ASSERT_EQ(::symlink(target.c_str(), s.TempFileName().c_str()), 0);
        s.WriteValue("S", "K", "2");
        EXPECT_EQ(OnDisk(), (Records{"[S]", "K=2"}));
        EXPECT_EQ(FileBytes(victim), "precious");
        EXPECT_NE(::access(absent.c_str(), F_OK), 0);
        struct stat st {};
        ASSERT_EQ(::lstat(path().c_str(), &st), 0);
        // The data file ends up a regular file, not the planted link, and nothing remains at the
        // temporary name.
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(::lstat(s.TempFileName().c_str(), &st), 0);
    }
}

// Only the last extension is swapped for ".$$$", and a name with no extension gets ".$$$" added.
// The framing flag plays no part here.
TEST(StorageFile, TemporaryNameReplacesTheExtension) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Dvnw.dat", "Dvnw.$$$"},
        {"noext", "noext.$$$"},
        {"a.b.c", "a.b.$$$"},
    };
    for (const auto& [name, temp] : cases) {
        TDStorage s(dir.file(name), true);
        EXPECT_EQ(s.TempFileName(), dir.file(temp));
    }
}

}  // namespace

// Repeated reads are answered from an index; it must never hide a change made
// through another storage object or by another program writing in place.
TEST_P(StorageTest, RepeatedReadsSeeEveryChangeOfTheFile) {
    Given(kSample);
    TDStorage reader(path(), encoded());
    // Two separate objects on one file: reader must notice every change that writer or WriteBytes
    // makes behind its back.
    TDStorage writer(path(), encoded());
    // Both reads must agree, and the second read can be served from whatever reader kept from the
    // first.
    auto readTwice = [&] {
        std::string first, second;
        reader.ReadValue("Main", "Username", first);
        reader.ReadValue("Main", "Username", second);
        EXPECT_EQ(first, second);
        return second;
    };
    EXPECT_EQ(readTwice(), "alice");
    writer.WriteValue("Main", "Username", "bobby");   // a new file of the same size
    EXPECT_EQ(readTwice(), "bobby");
    const std::string bobby = FileBytes(path());
    writer.WriteValue("Main", "Username", "carol");
    const std::string carol = FileBytes(path());
    // The two snapshots differ only in content, so neither file size nor name can reveal the
    // change.
    ASSERT_EQ(bobby.size(), carol.size());
    EXPECT_EQ(readTwice(), "carol");

    // Rewritten in place (same inode, same size) while the file is young...
    WriteBytes(path(), bobby);
    EXPECT_EQ(readTwice(), "bobby");
    // ...and once it has aged and reads come from the index.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(readTwice(), "bobby");
    // The same size, rewritten in place after the pause, differs from the indexed file only in its
    // bytes.
    WriteBytes(path(), carol);
    EXPECT_EQ(readTwice(), "carol");
}
