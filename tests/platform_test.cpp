// The promises of platform/platform.h on the host's real files, the same
// cases on every host. What the suite needs beyond the interface (making
// and listing files, another program's changes) each host gives in its
// own file (platform_test_files.h); where the hosts keep a promise each
// their own way (a share mode, or a lease and a check), the host says
// which, and the case holds either to its way.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/replacement_protocol.h"
#include "platform_test_files.h"

namespace {

using host_files::Listing;
using platform::Access;
using platform::Handle;
using platform::HandleKind;
using platform::Status;

const std::string old_content = "old content\n";
const std::string new_content = "new content\n";
const std::string other_content = "another program's file\n";
const std::string target = "data.txt";

class Platform : public ::testing::Test {
protected:
    void SetUp() override { directory_ = host_files::enter_new_directory(); }
    void TearDown() override { host_files::leave_and_remove(directory_); }
    // A fresh start for each case of a table.
    void start_afresh() {
        host_files::leave_and_remove(directory_);
        directory_ = host_files::enter_new_directory();
    }
    std::string at(const std::string& name) const { return directory_ + host_files::separator + name; }
    Listing files() const { return host_files::listing(directory_); }

    std::string directory_;
};

std::string qualified(const std::string& name) {
    char out[platform::qualified_name_size];
    return platform::qualify_name(name.c_str(), out, sizeof out) == Status::ok ? std::string(out)
                                                                               : std::string("<failed>");
}

std::string read_through_platform(const std::string& name) {
    Handle handle = 0;
    HandleKind kind;
    if (platform::open_file(name.c_str(), Access::read, &handle, &kind) != Status::ok) return "<not opened>";
    char bytes[64];
    std::size_t got = 0;
    const Status read = platform::read_file(handle, bytes, sizeof bytes, &got);
    platform::close_file(handle);
    return read == Status::ok ? std::string(bytes, got) : "<not read>";
}

// --- names -------------------------------------------------------------------

// A relative name is qualified against the current directory; one separator
// after a file name is dropped, so the name still opens that file.
TEST_F(Platform, NamesAreQualifiedAgainstTheCurrentDirectory) {
    const std::string here = directory_ + host_files::separator;
    EXPECT_EQ(qualified("a.txt"), here + "a.txt");
    EXPECT_EQ(qualified("a.txt" + host_files::separator), here + "a.txt");
    EXPECT_EQ(qualified(host_files::root + "abs"), host_files::root + "abs");

    host_files::make_file(at("f"), "content");
    EXPECT_EQ(qualified("f" + host_files::separator), at("f"));
    EXPECT_EQ(read_through_platform(qualified("f" + host_files::separator)), "content");
}

TEST_F(Platform, AQualifiedNameMustFitItsArea) {
    const std::size_t most = platform::qualified_name_size - 1;
    const std::string& root = host_files::root;
    EXPECT_EQ(qualified(root + std::string(most - root.size(), 'n')).size(), most);
    EXPECT_EQ(qualified(root + std::string(most - root.size() + 1, 'n')), "<failed>");
    const std::size_t room = most - directory_.size() - host_files::separator.size();
    EXPECT_EQ(qualified(std::string(room, 'n')).size(), most);
    EXPECT_EQ(qualified(std::string(room + 1, 'n')), "<failed>");
    // The dropped separator does not count.
    EXPECT_EQ(qualified(std::string(room, 'n') + host_files::separator).size(), most);
}

// --- opening -----------------------------------------------------------------

TEST_F(Platform, ReadersShareAndAWriterExcludesEveryone) {
    host_files::make_file(at("f"), "content");
    const std::string name = at("f");
    Handle first = 0;
    Handle second = 0;
    HandleKind kind;
    ASSERT_EQ(platform::open_file(name.c_str(), Access::read, &first, &kind), Status::ok);
    EXPECT_EQ(kind, HandleKind::disk_file);
    EXPECT_EQ(platform::open_file(name.c_str(), Access::read, &second, &kind), Status::ok);
    Handle writer = 0;
    EXPECT_EQ(platform::open_file(name.c_str(), Access::write, &writer, &kind), Status::sharing_conflict);
    EXPECT_EQ(host_files::read_back(name), "content") << "a refused writer empties nothing";
    platform::close_file(first);
    platform::close_file(second);

    ASSERT_EQ(platform::open_file(name.c_str(), Access::write, &writer, &kind), Status::ok);
    EXPECT_EQ(host_files::read_back(name), "");
    EXPECT_EQ(platform::open_file(name.c_str(), Access::read, &first, &kind), Status::sharing_conflict);
    platform::close_file(writer);
}

TEST_F(Platform, ADeviceOpensAndADirectoryOrAMissingFileNever) {
    Handle handle = 0;
    HandleKind kind;
    ASSERT_EQ(platform::open_file(host_files::null_device.c_str(), Access::read, &handle, &kind), Status::ok);
    EXPECT_EQ(kind, HandleKind::character_device);
    platform::close_file(handle);

    EXPECT_NE(platform::open_file(directory_.c_str(), Access::read, &handle, &kind), Status::ok);
    EXPECT_NE(platform::open_file(directory_.c_str(), Access::write, &handle, &kind), Status::ok);
    EXPECT_NE(platform::open_file(at("missing").c_str(), Access::read, &handle, &kind), Status::ok);
    EXPECT_EQ(files(), Listing{}) << "a read creates nothing";
}

TEST_F(Platform, AMissingFileIsCreatedForWritingAndItsHandleNotInherited) {
    Handle handle = 0;
    HandleKind kind;
    ASSERT_EQ(platform::open_file(at("new").c_str(), Access::write, &handle, &kind), Status::ok);
    EXPECT_EQ(kind, HandleKind::disk_file);
    EXPECT_FALSE(host_files::is_inherited(handle));
    std::size_t accepted = 0;
    EXPECT_EQ(platform::write_file(handle, "bytes", 5, &accepted), Status::ok);
    EXPECT_EQ(accepted, 5u);
    EXPECT_EQ(platform::close_file(handle), Status::ok);
    EXPECT_EQ(files(), (Listing{{"new", "bytes"}}));
}

// --- the replacement ---------------------------------------------------------

// A read of the file, open, as a replacement is opened from.
struct OpenRead {
    Handle handle = 0;
    platform::FileIdentity identity;
};

OpenRead read_of(const std::string& name) {
    OpenRead read;
    HandleKind kind;
    EXPECT_EQ(platform::open_file(name.c_str(), Access::read, &read.handle, &kind), Status::ok);
    EXPECT_EQ(platform::identify_file(read.handle, &read.identity), Status::ok);
    return read;
}

Status open_replacement_of(const std::string& name, const OpenRead& read, Handle* handle) {
    HandleKind kind;
    return platform::open_replacement(read.handle, name.c_str(), read.identity, handle, &kind);
}

Status write_to(Handle replacement, const std::string& bytes) {
    std::size_t accepted = 0;
    const Status written = platform::write_replacement(replacement, bytes.data(), bytes.size(), &accepted);
    return written == Status::ok && accepted != bytes.size() ? Status::failed : written;
}

Status replace_with(const std::string& name, const OpenRead& read, const std::string& bytes) {
    Handle handle = 0;
    const Status opened = open_replacement_of(name, read, &handle);
    if (opened != Status::ok) return opened;
    if (write_to(handle, bytes) != Status::ok) {
        platform::abandon_replacement(handle);
        return Status::failed;
    }
    return platform::commit_replacement(handle);
}

// What another program does to the file between its read and its
// replacement, and what it leaves when the host lets it.
struct Change {
    const char* name;
    bool (*make)(const std::string& file, const std::string& aside);
    Listing left;
};

// The replacement reaches only the file that was read, unchanged. Where the
// read holds the file, nobody else changes it and the replacement puts its
// new content in place; elsewhere the change is made, and the replacement
// leaves what the other program left, creates nothing, and lets the read go.
TEST_F(Platform, TheReplacementReachesOnlyTheFileThatWasRead) {
    const std::string aside = "moved.txt";
    const std::vector<Change> changes = {
        {"written",
         [](const std::string& file, const std::string&) {
             return host_files::write_as_another_program(file, "changed content\n");
         },
         {{target, "changed content\n"}}},
        {"another file renamed over it",
         [](const std::string& file, const std::string&) {
             return host_files::rename_another_file_over(file, other_content);
         },
         {{target, other_content}}},
        {"moved aside, another file made under the name",
         [](const std::string& file, const std::string& moved) {
             return host_files::move_aside_and_make_another(file, moved, other_content);
         },
         {{target, other_content}, {aside, old_content}}},
        {"removed",
         [](const std::string& file, const std::string&) { return host_files::remove_as_another_program(file); },
         {}},
    };
    for (const Change& change : changes) {
        start_afresh();
        host_files::make_file(at(target), old_content);
        const OpenRead read = read_of(at(target));
        const bool made = change.make(at(target), at(aside));
        EXPECT_EQ(made, !host_files::read_holds_the_file) << change.name;
        const Status replaced = replace_with(at(target), read, new_content);
        if (made) {
            EXPECT_NE(replaced, Status::ok) << change.name;
            EXPECT_FALSE(host_files::is_open(read.handle)) << change.name << ": the read is let go";
            EXPECT_EQ(files(), change.left) << change.name;
        } else {
            EXPECT_EQ(replaced, Status::ok) << change.name;
            EXPECT_EQ(files(), (Listing{{target, new_content}})) << change.name;
        }
    }
}

// Another program that opens the file for writing between the read and the
// replacement, even writing nothing, keeps the file as it has it; one that
// holds it open for writing when it is read keeps the read off.
TEST_F(Platform, AnotherProgramsWriterKeepsTheFile) {
    host_files::make_file(at(target), old_content);
    const OpenRead read = read_of(at(target));
    if (!host_files::read_is_guarded(read.handle)) {
        platform::close_file(read.handle);
        GTEST_SKIP() << "no lease for this user here";
    }
    const bool got_in = host_files::open_for_writing_as_another_program(at(target));
    EXPECT_EQ(got_in, !host_files::read_holds_the_file);
    EXPECT_EQ(replace_with(at(target), read, new_content), got_in ? Status::changed : Status::ok);
    const std::string kept = got_in ? old_content : new_content;
    EXPECT_EQ(files(), (Listing{{target, kept}}));

    const host_files::Holder holder = host_files::hold_open_for_writing(at(target));
    Handle refused = 0;
    HandleKind kind;
    EXPECT_EQ(platform::open_file(at(target).c_str(), Access::read, &refused, &kind), Status::sharing_conflict);
    host_files::let_go(holder);
    EXPECT_EQ(host_files::read_back(at(target)), kept);
}

// Replacements pending together (as many as the host lets, up to two) commit
// together; only a pending replacement's handle commits, and only once. The
// old content stays until the commit.
TEST_F(Platform, PendingReplacementsCommitTogetherAndOnlyTheirHandlesCommit) {
    const std::vector<std::string> names = {"a", "b"};
    const std::size_t together =
        std::min(names.size(), static_cast<std::size_t>(host_files::pending_at_once));
    for (const std::string& name : names) host_files::make_file(at(name), "old " + name);
    std::vector<Handle> handles;
    for (std::size_t i = 0; i < together; ++i) {
        Handle handle = 0;
        ASSERT_EQ(open_replacement_of(at(names[i]), read_of(at(names[i])), &handle), Status::ok);
        ASSERT_EQ(write_to(handle, "new " + names[i]), Status::ok);
        handles.push_back(handle);
    }
    Handle stranger = 0;
    HandleKind kind;
    ASSERT_EQ(platform::open_file(host_files::null_device.c_str(), Access::read, &stranger, &kind), Status::ok);
    handles.push_back(stranger);
    EXPECT_EQ(host_files::read_back(at("a")), "old a") << "the old content stays until the commit";

    std::vector<Status> results(handles.size(), Status::ok);
    platform::commit_replacements(handles.data(), results.data(), handles.size());
    Listing expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool replaced = i < together;
        if (replaced) {
            EXPECT_EQ(results[i], Status::ok) << names[i];
        }
        expected.emplace_back(names[i], std::string(replaced ? "new " : "old ") + names[i]);
    }
    EXPECT_EQ(results.back(), Status::failed) << "a handle that is no replacement";
    EXPECT_FALSE(host_files::is_open(stranger)) << "and is closed";
    EXPECT_EQ(files(), expected);
    EXPECT_EQ(platform::commit_replacement(handles[0]), Status::failed) << "committed once only";
    EXPECT_EQ(files(), expected);
}

// One more open than the host lets be pending fails, lets its read go and
// touches nothing; once one is given up, the next goes through.
TEST_F(Platform, AtMostTheHostsNumberOfReplacementsArePending) {
    const std::size_t most = static_cast<std::size_t>(host_files::pending_at_once);
    Listing expected;
    for (std::size_t i = 0; i <= most; ++i) {
        // Numbered from 1000, so that the names sort as they are made.
        const std::string name = std::to_string(1000 + i);
        host_files::make_file(at(name), old_content);
        expected.emplace_back(name, old_content);
    }
    std::vector<Handle> pending;
    for (std::size_t i = 0; i < most; ++i) {
        const std::string name = at(expected[i].first);
        Handle handle = 0;
        ASSERT_EQ(open_replacement_of(name, read_of(name), &handle), Status::ok) << name;
        pending.push_back(handle);
    }
    const std::string last = at(expected.back().first);
    const OpenRead one_more = read_of(last);
    Handle refused = 0;
    EXPECT_NE(open_replacement_of(last, one_more, &refused), Status::ok);
    EXPECT_FALSE(host_files::is_open(one_more.handle)) << "the refused open lets the read go";

    platform::abandon_replacement(pending.back());
    pending.pop_back();
    EXPECT_EQ(replace_with(last, read_of(last), new_content), Status::ok);
    expected.back().second = new_content;
    for (Handle handle : pending) platform::abandon_replacement(handle);
    EXPECT_EQ(files(), expected);
}

// Each pending replacement is found by its own handle whichever others end
// before it and in whatever order: with the host's most pending, a third of
// them given up from the last back leaves the rest to write and commit,
// each its own file, and every slot is free again after.
TEST_F(Platform, EachPendingReplacementIsFoundByItsHandleWhateverEndsFirst) {
    const std::size_t most = static_cast<std::size_t>(host_files::pending_at_once);
    Listing expected;
    std::vector<Handle> pending;
    for (std::size_t i = 0; i < most; ++i) {
        const std::string name = std::to_string(1000 + i);
        host_files::make_file(at(name), old_content);
        expected.emplace_back(name, old_content);
        Handle handle = 0;
        ASSERT_EQ(open_replacement_of(at(name), read_of(at(name)), &handle), Status::ok) << name;
        pending.push_back(handle);
    }
    for (std::size_t i = most; i-- > 0;) {
        if (i % 3 == 0) platform::abandon_replacement(pending[i]);
    }
    for (std::size_t i = 0; i < most; ++i) {
        if (i % 3 == 0) continue;
        EXPECT_EQ(write_to(pending[i], new_content), Status::ok) << expected[i].first;
        EXPECT_EQ(platform::commit_replacement(pending[i]), Status::ok) << expected[i].first;
        expected[i].second = new_content;
    }
    EXPECT_EQ(files(), expected);
    pending.clear();
    for (std::size_t i = 0; i < most; ++i) {
        const std::string name = at(expected[i].first);
        Handle handle = 0;
        ASSERT_EQ(open_replacement_of(name, read_of(name), &handle), Status::ok) << name;
        pending.push_back(handle);
    }
    for (Handle handle : pending) platform::abandon_replacement(handle);
    EXPECT_EQ(files(), expected);
}

// A walk takes a name for a replacement's new file (and a run that finishes
// a stopped one removes it) only in the exact form the host makes: the
// prefix, then the host's count of its letters, nothing more or less. A
// person's file that merely starts like one is no such name.
TEST(TemporaryNames, OnlyTheHostsOwnFormIsTaken) {
    const std::string prefix = platform::temporary_prefix;
    const std::string letters(platform::temporary_letters, platform::temporary_alphabet[1]);
    const std::string mixed = std::string(platform::temporary_alphabet)
                                  .substr(sizeof platform::temporary_alphabet - 1 - platform::temporary_letters);
    EXPECT_TRUE(platform::is_temporary_name((prefix + letters).c_str()));
    EXPECT_TRUE(platform::is_temporary_name((prefix + mixed).c_str()));
    const std::string refused[] = {
        prefix,
        prefix + letters.substr(1),
        prefix + letters + letters[0],
        prefix + letters.substr(1) + "-",
        prefix + letters.substr(1) + ".",
        prefix + letters.substr(1) + "~",
        prefix.substr(1) + letters,
        "x" + prefix + letters.substr(1),
        prefix + letters + ".txt",
    };
    for (const std::string& name : refused) {
        EXPECT_FALSE(platform::is_temporary_name(name.c_str())) << name;
    }
}

// An abandoned replacement leaves the old content and nothing else, and the
// next replacement may begin.
TEST_F(Platform, AnAbandonedReplacementLeavesNothingBehind) {
    host_files::make_file(at(target), old_content);
    Handle handle = 0;
    ASSERT_EQ(open_replacement_of(at(target), read_of(at(target)), &handle), Status::ok);
    EXPECT_EQ(write_to(handle, new_content), Status::ok);
    platform::abandon_replacement(handle);
    EXPECT_EQ(files(), (Listing{{target, old_content}}));
    EXPECT_EQ(replace_with(at(target), read_of(at(target)), new_content), Status::ok);
    EXPECT_EQ(files(), (Listing{{target, new_content}}));
}

}  // namespace
