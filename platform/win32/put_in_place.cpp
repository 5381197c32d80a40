// The host's replace and what follows it. The replace is given a backup name
// so that every result it documents leaves both contents under names this
// program knows: on success the old content is the backup; when it stops
// halfway the old content is under the file's name or under the backup, and
// the new one under the file's name or under the temporary name. Rather than
// trust each code's description, what each name holds is looked at by file
// number, and the states are settled by one rule: a content is removed only
// once the file's name holds the other one (the caller removes the new
// one when the old is in place); whatever cannot go under the
// name is kept beside it under a name that says what it is.

#include "platform/win32/put_in_place.h"

#include <windows.h>

namespace platform {

bool operator==(const FileNumber& a, const FileNumber& b) {
    return a.volume == b.volume && a.index == b.index && a.size == b.size && a.modified == b.modified;
}

namespace {

enum class Holds { nothing, old_content, new_content, other };

// No name at all is told apart from a name that cannot be looked at: only
// the first is free to take a file.
Holds what_is_at(const wchar_t* name, const FileNumber& old_file, const FileNumber& new_file) {
    FileNumber found;
    if (file_number_of(name, &found)) {
        if (found == old_file) return Holds::old_content;
        if (found == new_file) return Holds::new_content;
        return Holds::other;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Holds::nothing : Holds::other;
}

void remove_if_it_is(const wchar_t* name, const FileNumber& file) {
    FileNumber found;
    if (file_number_of(name, &found) && found == file) DeleteFileW(name);
}

// Never over another file: a name that is taken stays as it is.
bool move_if_it_is(const wchar_t* from, const wchar_t* to, const FileNumber& file) {
    FileNumber found;
    return file_number_of(from, &found) && found == file && MoveFileExW(from, to, 0) != 0;
}

PutResult settle(const ReplacementNames& names, const FileNumber& old_file, const FileNumber& new_file) {
    switch (what_is_at(names.target, old_file, new_file)) {
        case Holds::old_content:
            return PutResult::old_in_place;
        case Holds::new_content:
            remove_if_it_is(names.backup, old_file);
            return PutResult::replaced;
        case Holds::nothing:
            // The name is free: the old content goes back under it, or,
            // where the replace took the old content away, the new one takes
            // the name.
            if (move_if_it_is(names.backup, names.target, old_file)) return PutResult::old_in_place;
            if (move_if_it_is(names.temporary, names.target, new_file)) {
                remove_if_it_is(names.backup, old_file);
                return PutResult::replaced;
            }
            break;
        case Holds::other:
            break;
    }
    // Another file holds the name, or neither content could take it: both
    // stay, under names that say what they are where those are free, else
    // under the names they have.
    move_if_it_is(names.backup, names.kept_old, old_file);
    move_if_it_is(names.temporary, names.kept_new, new_file);
    return PutResult::kept_beside;
}

}  // namespace

bool file_number_of(const wchar_t* name, FileNumber* number) {
    // Only the attributes are asked for, which no share mode refuses; a link
    // at the name is the link itself.
    const HANDLE file = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(file, &information) != 0;
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!known) {
        SetLastError(error);
        return false;
    }
    number->volume = information.dwVolumeSerialNumber;
    number->index = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    number->size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    number->modified = static_cast<std::int64_t>((std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
                                                 information.ftLastWriteTime.dwLowDateTime);
    return true;
}

DWORD host_replace(const wchar_t* target, const wchar_t* temporary, const wchar_t* backup) {
    // No merge error is ignored: a new file that could not take the old
    // one's attributes and security would change what the file is.
    if (ReplaceFileW(target, temporary, backup, 0, nullptr, nullptr)) return 0;
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

PutOutcome put_in_place(const ReplacementNames& names, const FileNumber& old_file, const FileNumber& new_file,
                        ReplaceCall replace) {
    const DWORD error = replace(names.target, names.temporary, names.backup);
    if (error == 0) {
        // The old content is the backup now, and goes.
        remove_if_it_is(names.backup, old_file);
        return {PutResult::replaced, 0};
    }
    return {settle(names, old_file, new_file), error};
}

}  // namespace platform
