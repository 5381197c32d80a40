#include "host_faults.h"

#include <cwchar>

// The import table entries of this program, as the linker names them.
extern "C" {
extern decltype(&FlushFileBuffers) __imp_FlushFileBuffers;
extern decltype(&GetFinalPathNameByHandleW) __imp_GetFinalPathNameByHandleW;
extern decltype(&GetFileInformationByHandleEx) __imp_GetFileInformationByHandleEx;
}

namespace host_faults {

namespace {

struct Script {
    bool active = false;
    Failure failure;
    int calls = 0;
};

Script scripts[static_cast<int>(Call::count)];

decltype(&FlushFileBuffers) real_flush = nullptr;
decltype(&GetFinalPathNameByHandleW) real_final_name = nullptr;
decltype(&GetFileInformationByHandleEx) real_information = nullptr;

DWORD shown_attributes = 0;
wchar_t shown_for[MAX_PATH];

// Whether the open file's final name ends in `\<shown_for>`.
bool is_shown_file(HANDLE file) {
    static wchar_t name[32768];
    const DWORD length = real_final_name(file, name, 32768, FILE_NAME_NORMALIZED);
    const std::size_t wanted = std::wcslen(shown_for);
    return length > wanted && length < 32768 && name[length - wanted - 1] == L'\\' &&
           std::wcscmp(name + length - wanted, shown_for) == 0;
}

template <typename Pointer>
void point(Pointer* entry, Pointer to) {
    DWORD before = 0;
    VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &before);
    *entry = to;
    VirtualProtect(entry, sizeof *entry, before, &before);
}

// Counts the call; true when this one is to fail, with the error set.
bool fails_now(Call call) {
    Script& script = scripts[static_cast<int>(call)];
    if (!script.active) return false;
    const int count = ++script.calls;
    const bool fails =
        count == script.failure.on_call || (script.failure.from_then_on && count > script.failure.on_call);
    if (fails) SetLastError(script.failure.error);
    return fails;
}

BOOL WINAPI flush_stand_in(HANDLE file) {
    if (fails_now(Call::flush_file_buffers)) return FALSE;
    return real_flush(file);
}

DWORD WINAPI final_name_stand_in(HANDLE file, LPWSTR name, DWORD size, DWORD flags) {
    if (fails_now(Call::get_final_path_name)) return 0;
    return real_final_name(file, name, size, flags);
}

BOOL WINAPI information_stand_in(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID into, DWORD size) {
    if (fails_now(Call::get_file_information_ex)) return FALSE;
    if (!real_information(file, kind, into, size)) return FALSE;
    if (kind == FileBasicInfo && shown_attributes != 0 && is_shown_file(file)) {
        static_cast<FILE_BASIC_INFO*>(into)->FileAttributes |= shown_attributes;
    }
    return TRUE;
}

void install() {
    if (real_flush == nullptr) {
        real_flush = __imp_FlushFileBuffers;
        real_final_name = __imp_GetFinalPathNameByHandleW;
        real_information = __imp_GetFileInformationByHandleEx;
    }
    point(&__imp_FlushFileBuffers, &flush_stand_in);
    point(&__imp_GetFinalPathNameByHandleW, &final_name_stand_in);
    point(&__imp_GetFileInformationByHandleEx, &information_stand_in);
}

}  // namespace

Scripted::Scripted(Call call, Failure failure) : call_(call) {
    install();
    Script& script = scripts[static_cast<int>(call)];
    script.failure = failure;
    script.calls = 0;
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

}  // namespace host_faults
