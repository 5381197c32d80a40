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

void TreeWalk::decide(FoundFile* file, const std::string& path, Verdict verdict,
                      platform::ErrorNumber error) {
    file->decided = true;
    file->verdict = verdict;
    file->path = path;
    file->note = FileNote{};
    file->note.error_number = error;
    ++found_;
}

namespace {

bool any_matches(const std::vector<const char*>& patterns, const char* name, bool fold_case) {
    for (const char* pattern : patterns) {
        if (name_matches(pattern, name, fold_case)) return true;
    }
    return false;
}

}  // namespace

// A file's base name: one that --name or --iname takes, when either is
// given, and that no --exclude names.
bool TreeWalk::selected(const char* name) const {
    const bool chosen = options_.name_patterns.empty() && options_.iname_patterns.empty();
    if (!chosen && !any_matches(options_.name_patterns, name, false) &&
        !any_matches(options_.iname_patterns, name, true)) {
        return false;
    }
    return !any_matches(options_.exclude_patterns, name, false);
}

// A directory found that --exclude-dir leaves out is not entered at all.
bool TreeWalk::entered(const char* name) const {
    return !any_matches(options_.exclude_dir_patterns, name, false);
}

// A named path: a directory is walked, a file is handed out at once, with
// its links followed as the one-file program follows them.
bool TreeWalk::start_path(const char* path, FoundFile* file) {
    platform::EntryKind kind = platform::EntryKind::other;
    platform::FileIdentity identity;
    platform::ErrorNumber error = 0;
    const platform::Status looked = platform::look_up_named(path, &kind, &identity, &error);
    if (looked != platform::Status::ok) {
        decide(file, path, verdict_of(looked), error);
        return true;
    }
    if (kind == platform::EntryKind::directory) {
        platform::Handle directory = 0;
        const platform::Status opened = platform::open_named_directory(path, &directory, &error);
        if (opened != platform::Status::ok) {
            decide(file, path, verdict_of(opened), error);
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
    const platform::Status opened = platform::open_named_file_directory(
        path, &directory, file->name, sizeof file->name, &error);
    if (opened != platform::Status::ok) {
        decide(file, path, verdict_of(opened), error);
        return true;
    }
    finished_.push_back(directory);
    // The directory as it holds itself, under ".".
    file->directory_known =
        platform::identify_entry(directory, ".", &file->directory_identity) == platform::Status::ok;
    file->directory = directory;
    file->decided = false;
    file->note = FileNote{};
    file->path = path;
    ++found_;
    return true;
}

// A name --files-from listed: taken as a walk of its directory would find
// it, by its exact name and never through a link there, so a link, a
// directory or anything but a regular file listed is passed over as a walk
// passes it over. The directory part is looked up as a typed name is.
bool TreeWalk::start_listed(const std::string& name, FoundFile* file) {
    std::size_t end = name.size();
    while (end > 1 && name[end - 1] == '/') --end;
    const std::size_t slash = name.find_last_of('/', end - 1);
    const std::string base = name.substr(slash == std::string::npos ? 0 : slash + 1,
                                         end - (slash == std::string::npos ? 0 : slash + 1));
    const std::string holder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : name.substr(0, slash);
    if (base.empty() || base == "." || base == ".." || base.size() >= sizeof file->name ||
        !selected(base.c_str())) {
        return false;
    }
    platform::Handle directory = 0;
    platform::ErrorNumber error = 0;
    platform::Status status = platform::open_named_directory(holder.c_str(), &directory, &error);
    if (status != platform::Status::ok) {
        decide(file, name, verdict_of(status), error);
        return true;
    }
    finished_.push_back(directory);
    platform::FileIdentity identity;
    status = platform::identify_entry(directory, base.c_str(), &identity, &error);
    if (status != platform::Status::ok) {
        decide(file, name, verdict_of(status), error);
        return true;
    }
    platform::EntryKind kind = platform::EntryKind::other;
    if (platform::look_up_entry(directory, base.c_str(), &kind) != platform::Status::ok ||
        kind != platform::EntryKind::regular_file) {
        return false;
    }
    file->directory_known =
        platform::identify_entry(directory, ".", &file->directory_identity) == platform::Status::ok;
    file->directory = directory;
    std::memcpy(file->name, base.c_str(), base.size() + 1);
    file->decided = false;
    file->note = FileNote{};
    file->path = name;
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
// itself). One on the kernel's own file systems (proc, sysfs and the like)
// is passed over as silently as another volume under -x: nothing in it is a
// file to rewrite.
bool TreeWalk::enter(const platform::DirectoryEntry& entry, FoundFile* file) {
    if (!entered(entry.name)) return false;
    platform::Handle directory = 0;
    platform::FileIdentity identity;
    platform::ErrorNumber error = 0;
    const platform::Status opened = platform::open_directory_in(
        frames_.back().directory, entry.name, &directory, &identity, &error);
    if (opened == platform::Status::kernel_file) return false;
    if (opened != platform::Status::ok) {
        std::string path = path_;
        join(&path, entry.name);
        decide(file, path, verdict_of(opened), error);
        return true;
    }
    bool walk = !options_.one_file_system || identity.volume == root_volume_;
    for (const Frame& frame : frames_) {
        if (platform::same_file(frame.identity, identity)) {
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
    const bool found = next_found(file);
    file->operand = operand_;
    return found;
}

bool TreeWalk::next_found(FoundFile* file) {
    for (;;) {
        if (frames_.empty()) {
            if (next_path_ < options_.paths.size()) {
                operand_ = options_.paths[next_path_];
                if (start_path(options_.paths[next_path_++], file)) return true;
                continue;
            }
            if (next_listed_ < options_.listed_names.size()) {
                operand_ = options_.listed_names[next_listed_].c_str();
                if (start_listed(options_.listed_names[next_listed_++], file)) return true;
                continue;
            }
            finished_walk_ = true;
            return false;
        }
        bool ended = false;
        platform::ErrorNumber error = 0;
        const platform::Status read =
            platform::read_directory(frames_.back().directory, &entry_, &ended, &error);
        if (read != platform::Status::ok) {
            const std::string path = path_;
            finish_frame();
            decide(file, path, verdict_of(read), error);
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
                file->note = FileNote{};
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
