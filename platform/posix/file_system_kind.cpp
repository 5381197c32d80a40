// What the file system under a descriptor asks of the replacement.

#include <sys/vfs.h>

#include "platform/posix/posix_files.h"

namespace platform {

namespace {

// The file systems' own numbers, as statfs reports them.
constexpr unsigned long nfs_magic = 0x6969;
constexpr unsigned long smb_magic = 0x517B;
constexpr unsigned long cifs_magic = 0xFF534D42;
constexpr unsigned long smb2_magic = 0xFE534D42;
constexpr unsigned long btrfs_magic = 0x9123683E;
constexpr unsigned long overlay_magic = 0x794C7630;
constexpr unsigned long fuse_magic = 0x65735546;

// The file systems whose files are the kernel's own state and settings, made
// as they are read and taken as commands when written: no data of anybody's
// to rewrite. A terminal (devpts) is a device the program may open, not one
// of these.
constexpr unsigned long kernel_magics[] = {
    0x9FA0,      // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0xF97CFF8C,  // selinuxfs
    0x43415D53,  // smackfs
    0x0027E0EB,  // cgroup
    0x63677270,  // cgroup2
    0x07655821,  // resctrl
    0x62656570,  // configfs
    0xCAFE4A11,  // bpf
    0x6165676C,  // pstore
    0xDE5E81E4,  // efivarfs
    0x42494E4D,  // binfmt_misc
    0x65735543,  // fusectl
    0x19800202,  // mqueue
    0x958458F6,  // hugetlbfs
    0x6E736673,  // nsfs
    0x9FA1,      // openpromfs
    0x9FA2,      // usbdevfs
    0xABBA1974,  // xenfs
};

bool is_kernel_magic(unsigned long magic) {
    for (const unsigned long kernel : kernel_magics) {
        if (magic == kernel) return true;
    }
    return false;
}

}  // namespace

FileSystemTraits file_system_of(int fd) {
    FileSystemTraits traits;
    // A host that cannot tell gets what a local disk would.
    struct statfs status;
    if (fstatfs(fd, &status) != 0) return traits;
    const auto magic = static_cast<unsigned long>(status.f_type) & 0xFFFFFFFFUL;
    // Their clients never replace a file they hold open: they rename it away
    // first, so the name is missing for a moment. Nor do they grant leases
    // of the local kind.
    traits.network = magic == nfs_magic || magic == smb_magic || magic == cifs_magic ||
                     magic == smb2_magic;
    // Its log keeps nothing of a file that is synced while it has no name.
    traits.syncs_unnamed_files_late = magic == btrfs_magic;
    // Its first open for writing copies a lower file up, which changes the
    // file's change time without anybody writing it.
    traits.copies_up = magic == overlay_magic;
    // One sync of the file system never reaches its daemon; each file's and
    // each directory's own sync does.
    traits.syncs_each_file = magic == fuse_magic;
    traits.kernel_state = is_kernel_magic(magic);
    return traits;
}

bool on_kernel_file_system(int fd) { return file_system_of(fd).kernel_state; }

}  // namespace platform
