// Process start and end on Windows. The command line arrives as one string:
// its first word is the program's name, taken as it stands, and the rest is
// split by the program's own rules. Critical-error prompts are turned off so
// media errors come back as results; a fault ends the process after one line
// on stderr.

#include <windows.h>

#include <cstdint>
#include <cstdlib>

#include "platform/command_line.h"
#include "platform/fault_line.h"
#include "platform/platform.h"
#include "platform/win32/win32_files.h"

namespace platform {

namespace {

constexpr std::size_t longest_command_line = 32768;
constexpr int most_arguments = 4096;

LONG WINAPI report_fault(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    char line[fault_line_size];
    const std::size_t length =
        fault_line(line, "exception", record->ExceptionCode,
                   reinterpret_cast<std::uintptr_t>(record->ExceptionAddress), "\r\n");
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
    remove_pending_temporary();
    return EXCEPTION_EXECUTE_HANDLER;
}

// The program's name is the first word: up to the closing quote when it
// begins with one, otherwise up to the first blank or tab.
const char* split_off_program_name(const char* line, char* name, std::size_t name_size) {
    std::size_t used = 0;
    const char* at = line;
    if (*at == '"') {
        ++at;
        while (*at != '\0' && *at != '"') {
            if (used + 1 < name_size) name[used++] = *at;
            ++at;
        }
        if (*at == '"') ++at;
    } else {
        while (*at != '\0' && *at != ' ' && *at != '\t') {
            if (used + 1 < name_size) name[used++] = *at;
            ++at;
        }
    }
    name[used] = '\0';
    return at;
}

}  // namespace

int run_process(int, char**, Entry entry, EndOfRun end_of_run) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(report_fault);
    arrange_interrupts();
    std::atexit(end_of_run);

    char program_name[MAX_PATH + 1];
    char storage[longest_command_line + most_arguments];
    char* arguments[most_arguments + 2];
    const char* text = split_off_program_name(GetCommandLineA(), program_name, sizeof program_name);
    arguments[0] = program_name;
    const int count = split_command_line(text, storage, sizeof storage, arguments + 1, most_arguments);
    // A command line too big for the buffers is not one argument.
    if (count < 0) return entry(1, arguments);
    arguments[count + 1] = nullptr;
    return entry(count + 1, arguments);
}

}  // namespace platform
