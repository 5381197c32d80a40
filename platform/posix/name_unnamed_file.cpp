// Naming an unnamed file: directly from its descriptor where the process has
// the capability for it (CAP_DAC_READ_SEARCH), else through /proc, once
// /proc is seen to be the proc file system itself, reached without a link.

#include "platform/posix/name_unnamed_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/posix/posix_files.h"

namespace platform {

namespace {

// Whether this process holds CAP_DAC_READ_SEARCH, which linking a descriptor
// by itself needs.
bool may_link_descriptors() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective & CAP_TO_MASK(CAP_DAC_READ_SEARCH)) != 0;
}

// /proc as the kernel makes it, or -1.
int open_real_proc() {
    const int fd = open("/proc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct statfs file_system;
    if (fstatfs(fd, &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC) return fd;
    close(fd);
    return -1;
}

// A failed close of /proc fails the link: the name given is removed again.
int link_through_proc(int fd, int directory_fd, const char* name) {
    const int proc = open_real_proc();
    if (proc < 0) {
        errno = ENOENT;
        return -1;
    }
    char descriptor_path[32];
    snprintf(descriptor_path, sizeof descriptor_path, "self/fd/%d", fd);
    const int linked = linkat(proc, descriptor_path, directory_fd, name, AT_SYMLINK_FOLLOW);
    const int error = errno;
    if (close(proc) != 0) {
        if (linked == 0) unlinkat(directory_fd, name, 0);
        return -1;
    }
    errno = error;
    return linked;
}

// The name leads to the file `open_file` describes.
bool names_file(int directory_fd, const char* name, const struct stat& open_file) {
    struct stat named;
    return fstatat(directory_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_inode(named, open_file);
}

}  // namespace

bool may_name_unnamed_files() {
    if (may_link_descriptors()) return true;
    const int proc = open_real_proc();
    return proc >= 0 && close(proc) == 0;
}

// A link made from the descriptor itself is that file by the kernel's own
// word, so nothing stands between it and the caller's exchange; one made
// through /proc is looked at.
int name_unnamed_file(int fd, int directory_fd, const char* name) {
    if (may_link_descriptors()) {
        if (linkat(fd, "", directory_fd, name, AT_EMPTY_PATH) == 0) return 0;
        // Without the capability in the kernel's own eyes (root of a user
        // namespace, say) the direct link fails with ENOENT: /proc is tried.
        if (errno != ENOENT) return -1;
    }
    // Taken before the link, so that only the look at the new name stands
    // between the link and the caller's exchange.
    struct stat open_file;
    if (fstat(fd, &open_file) != 0) return -1;
    if (link_through_proc(fd, directory_fd, name) != 0) return -1;
    if (names_file(directory_fd, name, open_file)) return 0;
    unlinkat(directory_fd, name, 0);
    errno = ESTALE;
    return -1;
}

}  // namespace platform
