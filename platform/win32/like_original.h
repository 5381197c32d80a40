// Making the new file of a replacement like the original before its first
// byte: the original's security descriptor (owner, group, DACL, integrity
// label, and the audit list where this user may read and set it) at the
// create, so that nobody may read the new content who could not read the
// old; its encryption, for every user it is shared with, at the create
// too; then its attributes, creation time, compression and sparse flag,
// and its named streams.
#pragma once

#include <windows.h>

namespace platform {

// Reads from the original, open for writing, what the new file takes. 0, or the host's error code.
DWORD read_original_likeness(HANDLE original);

// The flags of the original's volume as read_original_likeness found them
// (GetVolumeInformationByHandleW); 0 where the host tells none.
DWORD original_volume_flags();

// Creates `name` (CREATE_NEW) like the original that was read, open for
// writing, renaming and its attributes, shared only for deletion; an
// encrypted original's encryption, every user it is shared with included,
// is copied from `original` (its name) at the create. 0, or the host's
// error code (ERROR_FILE_EXISTS when the name is taken,
// ERROR_ENCRYPTION_FAILED when the encryption could not be copied); on
// failure nothing is left under the name.
DWORD create_like_original(const wchar_t* original, const wchar_t* name, HANDLE* created);

// Copies every named stream of `original_name` (a zone mark, say) to the
// new file `new_name`. 0, or the host's error code.
DWORD copy_named_streams(const wchar_t* original_name, const wchar_t* new_name);

}  // namespace platform
