// Scripted failures of single Win32 calls that the host's code makes inside
// this test program, for the faults that a real disk or share shows and the
// emulator cannot: a flush that fails, a final name the host cannot tell,
// the attributes a file system reports. The program's import table entry of
// the call is pointed at a stand-in that answers the scripted calls itself
// and hands every other to the real function; the host's code runs as it is.
#pragma once

#include <windows.h>

namespace host_faults {

enum class Call { flush_file_buffers, get_final_path_name, get_file_information_ex, create_file_a, count };

// The `on_call`-th call from now on (counted from 1) fails with `error`;
// with `from_then_on` every later one too.
struct Failure {
    int on_call = 1;
    bool from_then_on = false;
    DWORD error = ERROR_IO_DEVICE;
};

// While one is alive, `call` fails as scripted; the real function is put
// back when it ends. One per call at a time.
class Scripted {
public:
    Scripted(Call call, Failure failure);
    ~Scripted();
    Scripted(const Scripted&) = delete;
    Scripted& operator=(const Scripted&) = delete;
    // How many times the call was made since the script began.
    int calls() const;

private:
    Call call_;
};

// While one is alive, the basic information the host reads of the file
// whose final name ends in `\<name>` (GetFileInformationByHandleEx,
// FileBasicInfo) shows `added` among its attributes, as a file system that
// keeps them would; every other file shows its own.
class ShownAttributes {
public:
    ShownAttributes(const wchar_t* name, DWORD added);
    ~ShownAttributes();
    ShownAttributes(const ShownAttributes&) = delete;
    ShownAttributes& operator=(const ShownAttributes&) = delete;
};

// While one is alive, the file whose final name ends in `\\<name>` shows the
// file number `low` in its 64-bit index (GetFileInformationByHandle) and
// `high`:`low` as its 128-bit one (FileIdInfo), as ReFS may number two
// files alike in 64 bits and apart in 128. One at a time per name; up to
// two names.
class ShownFileNumber {
public:
    ShownFileNumber(const wchar_t* name, ULONGLONG low, ULONGLONG high);
    ~ShownFileNumber();
    ShownFileNumber(const ShownFileNumber&) = delete;
    ShownFileNumber& operator=(const ShownFileNumber&) = delete;

private:
    int slot_;
};

// While one is alive, the host's copy of a file's encryption to a file it
// creates (DuplicateEncryptionInfoFile, which the emulator lacks, found
// through GetProcAddress) is this stand-in. It notes each call and answers
// as the script says.
struct EncryptionCopy {
    DWORD error = 0;               // what the call answers
    bool makes_file = true;        // creates the new file, as the host does, even when it then fails
    bool shows_encrypted = true;   // that file shows the encrypted attribute
    const char* content = "";      // what that file holds: another file put in its place
};

class ScriptedEncryptionCopy {
public:
    explicit ScriptedEncryptionCopy(EncryptionCopy script);
    ~ScriptedEncryptionCopy();
    ScriptedEncryptionCopy(const ScriptedEncryptionCopy&) = delete;
    ScriptedEncryptionCopy& operator=(const ScriptedEncryptionCopy&) = delete;
    int calls() const;
    // The last call's names, the creation it asked for, and whether the new
    // name was free when it was made.
    const wchar_t* source() const;
    const wchar_t* destination() const;
    DWORD disposition() const;
    bool destination_was_free() const;
};

}  // namespace host_faults
