// Walking the named paths: every regular file named, or found below a named
// directory, in turn, with the directory that holds it. Directories are
// walked depth first through their handles; a link found is never followed,
// a link named is. The names --files-from lists follow the paths, each
// taken as a walk would find it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "rewrite_tree/options.h"
#include "rewrite_tree/verdict.h"

struct FoundFile {
    platform::Handle directory = 0;
    char name[platform::entry_name_size] = {};
    platform::FileIdentity directory_identity;  // of the directory that holds it,
    bool directory_known = false;               // where the host could tell
    std::string path;       // as the report shows it
    bool decided = false;   // the walk already knows its verdict
    Verdict verdict = Verdict::failed;
    FileNote note;          // the cause of a failure, a dry run's losses
    const char* operand = "";  // the path named, or listed, that led to it
};

class TreeWalk {
public:
    explicit TreeWalk(const TreeOptions& options) : options_(options) {}
    ~TreeWalk();
    TreeWalk(const TreeWalk&) = delete;
    TreeWalk& operator=(const TreeWalk&) = delete;

    // The next file; false once every path has been walked.
    bool next(FoundFile* file);

    // Closes the directories walked to their end, which only the files
    // handed out so far still needed: called once those are done.
    void let_finished_directories_go();

    // How many files the walk has handed out.
    std::uint64_t found() const { return found_; }
    // Whether every path and listed name has been walked.
    bool finished() const { return finished_walk_; }

private:
    struct Frame {
        platform::Handle directory;
        std::size_t path_length;
        platform::FileIdentity identity;
    };

    bool start_path(const char* path, FoundFile* file);
    bool start_listed(const std::string& name, FoundFile* file);
    bool entered(const char* name) const;
    bool enter(const platform::DirectoryEntry& entry, FoundFile* file);
    bool selected(const char* name) const;
    void finish_frame();
    void decide(FoundFile* file, const std::string& path, Verdict verdict,
                platform::ErrorNumber error = 0);
    void join(std::string* path, const char* name) const;

    const TreeOptions& options_;
    std::vector<Frame> frames_;
    std::vector<platform::Handle> finished_;
    std::string path_;
    std::size_t next_path_ = 0;
    const char* operand_ = "";  // the path named, or listed, being walked
    bool next_found(FoundFile* file);
    std::size_t next_listed_ = 0;
    bool finished_walk_ = false;
    std::uint64_t root_volume_ = 0;
    std::uint64_t found_ = 0;
    platform::DirectoryEntry entry_;
};
