#include "host_faults.h"

#include <cstring>
#include <cwchar>

// The import table entries of this program, as the linker names them.
extern "C" {
// Each `__imp_` symbol is the pointer slot that an imported call jumps through, so changing it
// redirects this module's calls and leaves those made inside other DLLs alone.
extern decltype(&FlushFileBuffers) __imp_FlushFileBuffers;
extern decltype(&GetFinalPathNameByHandleW) __imp_GetFinalPathNameByHandleW;
extern decltype(&GetFileInformationByHandleEx) __imp_GetFileInformationByHandleEx;
extern decltype(&GetFileInformationByHandle) __imp_GetFileInformationByHandle;
extern decltype(&GetProcAddress) __imp_GetProcAddress;
extern decltype(&CreateFileA) __imp_CreateFileA;
}

namespace host_faults {

namespace {

struct Script {
    bool active = false;
    Failure failure;
    int calls = 0;
};

// Indexed by the value of Call, so `count` has to stay the last enumerator.
Script scripts[static_cast<int>(Call::count)];

decltype(&FlushFileBuffers) real_flush = nullptr;
decltype(&GetFinalPathNameByHandleW) real_final_name = nullptr;
decltype(&GetFileInformationByHandleEx) real_information = nullptr;
decltype(&GetFileInformationByHandle) real_by_handle = nullptr;
decltype(&GetProcAddress) real_find = nullptr;
decltype(&CreateFileA) real_create = nullptr;

// Zero means that no attributes are added, whatever name `shown_for` still holds.
DWORD shown_attributes = 0;
wchar_t shown_for[MAX_PATH];

struct Number {
    // An empty name marks the slot as free; is_file_named never matches an empty name.
    wchar_t name[MAX_PATH];
    ULONGLONG low;
    ULONGLONG high;
};
Number numbers[2];

struct CopyRecord {
    bool active = false;
    EncryptionCopy script;
    int calls = 0;
    wchar_t source[32768];
    wchar_t destination[32768];
    DWORD disposition = 0;
    bool destination_was_free = false;
    wchar_t shown_encrypted[MAX_PATH];  // the last name of the file it made
};
CopyRecord copy_record;

// Whether the open file's final name ends in `\<wanted>`.
bool is_file_named(HANDLE file, const wchar_t* wanted) {
    // Static because it takes 64 KB, much for a stack frame; each call overwrites it.
    static wchar_t name[32768];
    const DWORD error = GetLastError();
    // Goes to the real function, so a script for get_final_path_name neither counts nor fails this
    // lookup.
    const DWORD length = real_final_name(file, name, 32768, FILE_NAME_NORMALIZED);
    SetLastError(error);
    const std::size_t size = std::wcslen(wanted);
    // The backslash check demands a whole last component: in `\\?\C:\t\data.txt`, length 17 and
    // size 8 put it at index 8, while `olddata.txt` has a `d` there and fails. A length of 0 is a
    // failed call, and 32768 or more means the buffer was too small.
    return size > 0 && length > size && length < 32768 && name[length - size - 1] == L'\\' &&
           std::wcscmp(name + length - size, wanted) == 0;
}

const Number* shown_number(HANDLE file) {
    for (const Number& number : numbers) {
        if (is_file_named(file, number.name)) return &number;
    }
    return nullptr;
}

template <typename Pointer>
void point(Pointer* entry, Pointer to) {
    DWORD before = 0;
    // The entry's page may be read-only, so it is made writable for the one store and then given
    // back its former protection.
    VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &before);
    *entry = to;
    VirtualProtect(entry, sizeof *entry, before, &before);
}

// Counts the call; true when this one is to fail, with the error set.
bool fails_now(Call call) {
    Script& script = scripts[static_cast<int>(call)];
    if (!script.active) return false;
    const int count = ++script.calls;
    // With `on_call` 2, the first call passes, the second fails and the third passes again unless
    // `from_then_on` is set. An `on_call` that is never reached merely counts.
    const bool fails =
        count == script.failure.on_call || (script.failure.from_then_on && count > script.failure.on_call);
    if (fails) SetLastError(script.failure.error);
    return fails;
}

BOOL WINAPI flush_stand_in(HANDLE file) {
    if (fails_now(Call::flush_file_buffers)) return FALSE;
    return real_flush(file);
}

HANDLE WINAPI create_stand_in(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE model) {
    if (fails_now(Call::create_file_a)) return INVALID_HANDLE_VALUE;
    return real_create(name, access, share, security, disposition, flags, model);
}

DWORD WINAPI final_name_stand_in(HANDLE file, LPWSTR name, DWORD size, DWORD flags) {
    if (fails_now(Call::get_final_path_name)) return 0;
    return real_final_name(file, name, size, flags);
}

BOOL WINAPI information_stand_in(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID into, DWORD size) {
    if (fails_now(Call::get_file_information_ex)) return FALSE;
    if (!real_information(file, kind, into, size)) return FALSE;
    // Added only after the real call has succeeded, on top of the file's own attributes.
    if (kind == FileBasicInfo && shown_attributes != 0 && is_file_named(file, shown_for)) {
        static_cast<FILE_BASIC_INFO*>(into)->FileAttributes |= shown_attributes;
    }
    if (kind == FileBasicInfo && copy_record.active && copy_record.shown_encrypted[0] != L'\0' &&
        is_file_named(file, copy_record.shown_encrypted)) {
        static_cast<FILE_BASIC_INFO*>(into)->FileAttributes |= FILE_ATTRIBUTE_ENCRYPTED;
    }
    const Number* number = kind == FileIdInfo ? shown_number(file) : nullptr;
    if (number != nullptr) {
        auto* id = static_cast<FILE_ID_INFO*>(into);
        // The low half fills the first 8 bytes of the identifier and the high half the last 8; the
        // volume serial number stays the real one.
        std::memcpy(id->FileId.Identifier, &number->low, sizeof number->low);
        std::memcpy(id->FileId.Identifier + sizeof number->low, &number->high, sizeof number->high);
    }
    return TRUE;
}

BOOL WINAPI by_handle_stand_in(HANDLE file, LPBY_HANDLE_FILE_INFORMATION into) {
    if (!real_by_handle(file, into)) return FALSE;
    const Number* number = shown_number(file);
    if (number != nullptr) {
        // The 64-bit index carries only `low`, split in two: 0x100000002 gives high 1 and low 2.
        // Numbers that differ only in `high` look equal here.
        into->nFileIndexHigh = static_cast<DWORD>(number->low >> 32);
        into->nFileIndexLow = static_cast<DWORD>(number->low);
    }
    return TRUE;
}

DWORD WINAPI encryption_copy_stand_in(LPCWSTR source, LPCWSTR destination, DWORD disposition, DWORD attributes,
                                      LPSECURITY_ATTRIBUTES security) {
    CopyRecord& record = copy_record;
    ++record.calls;
    std::swprintf(record.source, 32768, L"%ls", source);
    std::swprintf(record.destination, 32768, L"%ls", destination);
    record.disposition = disposition;
    // Asked before the file is made below, which would otherwise occupy the name itself.
    record.destination_was_free = GetFileAttributesW(destination) == INVALID_FILE_ATTRIBUTES;
    if (record.script.makes_file) {
        // The encrypted bit is dropped, so the file on disk is plain; information_stand_in shows
        // it as encrypted. CreateFileW is not redirected, so no script counts this call.
        const HANDLE made = CreateFileW(destination, GENERIC_WRITE, 0, security, disposition,
                                        attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_ENCRYPTED), nullptr);
        // A failed creation is answered with its own error, ahead of the scripted one.
        if (made == INVALID_HANDLE_VALUE) return GetLastError();
        DWORD written = 0;
        const DWORD length = static_cast<DWORD>(std::strlen(record.script.content));
        if (length > 0) WriteFile(made, record.script.content, length, &written, nullptr);
        CloseHandle(made);
        // Only the last component is kept, since is_file_named compares that.
        const wchar_t* last = std::wcsrchr(destination, L'\\');
        if (record.script.shows_encrypted && last != nullptr) {
            std::swprintf(record.shown_encrypted, MAX_PATH, L"%ls", last + 1);
        }
    }
    return record.script.error;
}

// Ordinals arrive as pointer values up to 0xFFFF and must be ruled out before strcmp reads the
// name.
FARPROC WINAPI find_stand_in(HMODULE library, LPCSTR name) {
    // A name, not an ordinal, that this stand-in answers for.
    if (copy_record.active && reinterpret_cast<ULONG_PTR>(name) > 0xFFFF &&
        std::strcmp(name, "DuplicateEncryptionInfoFile") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&encryption_copy_stand_in));
    }
    return real_find(library, name);
}

void install() {
    if (real_flush == nullptr) {
        real_flush = __imp_FlushFileBuffers;
        real_final_name = __imp_GetFinalPathNameByHandleW;
        real_information = __imp_GetFileInformationByHandleEx;
        real_by_handle = __imp_GetFileInformationByHandle;
        real_find = __imp_GetProcAddress;
        real_create = __imp_CreateFileA;
    }
    point(&__imp_FlushFileBuffers, &flush_stand_in);
    point(&__imp_GetFinalPathNameByHandleW, &final_name_stand_in);
    point(&__imp_GetFileInformationByHandleEx, &information_stand_in);
    point(&__imp_GetFileInformationByHandle, &by_handle_stand_in);
    point(&__imp_GetProcAddress, &find_stand_in);
    point(&__imp_CreateFileA, &create_stand_in);
}

}  // namespace

Scripted::Scripted(Call call, Failure failure) : call_(call) {
    install();
    Script& script = scripts[static_cast<int>(call)];
    script.failure = failure;
    script.calls = 0;
    // The count restarts with each script, and is kept after the script ends until the next one
    // for the same call.
    script.active = true;
}

Scripted::~Scripted() { scripts[static_cast<int>(call_)].active = false; }

int Scripted::calls() const { return scripts[static_cast<int>(call_)].calls; }

ShownAttributes::ShownAttributes(const wchar_t* name, DWORD added) {
    install();
    std::swprintf(shown_for, MAX_PATH, L"%ls", name);
    shown_attributes = added;
}

ShownAttributes::~ShownAttributes() { shown_attributes = 0; }

// Takes slot 0 when its name is empty and otherwise slot 1 without checking it, hence the limit of
// two alive at once.
ShownFileNumber::ShownFileNumber(const wchar_t* name, ULONGLONG low, ULONGLONG high) : slot_(0) {
    install();
    while (slot_ < 1 && numbers[slot_].name[0] != L'\0') ++slot_;
    std::swprintf(numbers[slot_].name, MAX_PATH, L"%ls", name);
    numbers[slot_].low = low;
    numbers[slot_].high = high;
}

ShownFileNumber::~ShownFileNumber() { numbers[slot_].name[0] = L'\0'; }

// The script is copied but its `content` pointer is not followed, so that text must outlive the
// copy call. `disposition` and `destination_was_free` are not reset here and mean something only
// once calls() is above 0.
ScriptedEncryptionCopy::ScriptedEncryptionCopy(EncryptionCopy script) {
    install();
    copy_record.script = script;
    copy_record.calls = 0;
    copy_record.source[0] = L'\0';
    copy_record.destination[0] = L'\0';
    copy_record.shown_encrypted[0] = L'\0';
    copy_record.active = true;
}

// Ends both the answer to GetProcAddress and the encrypted look of the file that was made.
ScriptedEncryptionCopy::~ScriptedEncryptionCopy() { copy_record.active = false; }

int ScriptedEncryptionCopy::calls() const { return copy_record.calls; }
// Points into the shared record, so the text changes with the next copy call or script.
const wchar_t* ScriptedEncryptionCopy::source() const { return copy_record.source; }
const wchar_t* ScriptedEncryptionCopy::destination() const { return copy_record.destination; }
DWORD ScriptedEncryptionCopy::disposition() const { return copy_record.disposition; }
bool ScriptedEncryptionCopy::destination_was_free() const { return copy_record.destination_was_free; }

}  // namespace host_faults
