#include "rewrite_tree/tree_walk.h"

#include <cstring>

#include "rewrite_tree/name_pattern.h"

TreeWalk::~TreeWalk() {
    let_finished_directories_go();
    for (const Frame& frame : frames_) platform::close_directory(frame.directory);
}

void TreeWalk::let_finished_directories_go() {
    for (platform::Handle directory : finished_) platform::close_directory(directory);
    finished_.clear();
}

namespace {

// Names found are reported below the named path with the host's own
// separator.
#ifdef _WIN32
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif

}  // namespace

void TreeWalk::join(std::string* path, const char* name) const {
    if (path->empty() || (path->back() != '/' && path->back() != separator)) path->push_back(separator);
    path->append(name);
}

void TreeWalk::decide(FoundFile* file, const std::string& path, Verdict verdict) {
    file->decided = true;
    file->verdict = verdict;
    file->path = path;
    ++found_;
}

bool TreeWalk::selected(const char* name) const {
    if (options_.name_patterns.empty()) return true;
    for (const char* pattern : options_.name_patterns) {
        if (name_matches(pattern, name)) return true;
    }
    return false;
}

// A named path: a directory is walked, a file is handed out at once, with
// its links followed as the one-file program follows them.
bool TreeWalk::start_path(const char* path, FoundFile* file) {
    platform::EntryKind kind = platform::EntryKind::other;
    platform::FileIdentity identity;
    const platform::Status looked = platform::look_up_named(path, &kind, &identity);
    if (looked != platform::Status::ok) {
        decide(file, path, verdict_of(looked));
        return true;
    }
    if (kind == platform::EntryKind::directory) {
        platform::Handle directory = 0;
        const platform::Status opened = platform::open_named_directory(path, &directory);
        if (opened != platform::Status::ok) {
            decide(file, path, verdict_of(opened));
            return true;
        }
        root_volume_ = identity.volume;
        path_ = path;
        frames_.push_back({directory, path_.size(), identity});
        return false;
    }
    if (kind != platform::EntryKind::regular_file) {
        decide(file, path, Verdict::not_regular_file);
        return true;
    }
    platform::Handle directory = 0;
    const platform::Status opened =
        platform::open_named_file_directory(path, &directory, file->name, sizeof file->name);
    if (opened != platform::Status::ok) {
        decide(file, path, verdict_of(opened));
        return true;
    }
    finished_.push_back(directory);
    // The directory as it holds itself, under ".".
    file->directory_known =
        platform::identify_entry(directory, ".", &file->directory_identity) == platform::Status::ok;
    file->directory = directory;
    file->decided = false;
    file->path = path;
    ++found_;
    return true;
}

void TreeWalk::finish_frame() {
    finished_.push_back(frames_.back().directory);
    frames_.pop_back();
    if (!frames_.empty()) path_.resize(frames_.back().path_length);
}

// A directory found: walked next, unless it is on another volume under -x,
// or one of the directories it is in (a bind mount can put one inside
// itself).
bool TreeWalk::enter(const platform::DirectoryEntry& entry, FoundFile* file) {
    platform::Handle directory = 0;
    platform::FileIdentity identity;
    const platform::Status opened =
        platform::open_directory_in(frames_.back().directory, entry.name, &directory, &identity);
    if (opened != platform::Status::ok) {
        std::string path = path_;
        join(&path, entry.name);
        decide(file, path, verdict_of(opened));
        return true;
    }
    bool walk = !options_.one_file_system || identity.volume == root_volume_;
    for (const Frame& frame : frames_) {
        if (frame.identity.volume == identity.volume && frame.identity.index == identity.index) {
            walk = false;
        }
    }
    if (!walk) {
        platform::close_directory(directory);
        return false;
    }
    join(&path_, entry.name);
    frames_.push_back({directory, path_.size(), identity});
    return false;
}

bool TreeWalk::next(FoundFile* file) {
    for (;;) {
        if (frames_.empty()) {
            if (next_path_ == options_.paths.size()) return false;
            if (start_path(options_.paths[next_path_++], file)) return true;
            continue;
        }
        bool ended = false;
        const platform::Status read =
            platform::read_directory(frames_.back().directory, &entry_, &ended);
        if (read != platform::Status::ok) {
            const std::string path = path_;
            finish_frame();
            decide(file, path, verdict_of(read));
            return true;
        }
        if (ended) {
            finish_frame();
            continue;
        }
        switch (entry_.kind) {
            case platform::EntryKind::directory:
                if (enter(entry_, file)) return true;
                break;
            case platform::EntryKind::regular_file:
                if (!selected(entry_.name)) break;
                file->directory = frames_.back().directory;
                file->directory_identity = frames_.back().identity;
                file->directory_known = true;
                std::memcpy(file->name, entry_.name, std::strlen(entry_.name) + 1);
                file->decided = false;
                file->path = path_;
                join(&file->path, entry_.name);
                ++found_;
                return true;
            case platform::EntryKind::symbolic_link:
            case platform::EntryKind::other:
                break;
        }
    }
}
