// The new file of a replacement. Where the host allows, it has no name
// until it is whole and synced, so no kill before that point leaves
// anything behind; it then gets a fresh `.rewrite-XXXXXX` name beside the
// target, which the rename takes away again.

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/name_unnamed_file.h"
#include "platform/posix/replacement_record.h"

namespace platform {

namespace {

void make_random_name(PendingReplacement& pending) {
    unsigned char random[temporary_letters] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Without the host's randomness the clock and the process number
        // still make a clash unlikely, and a clash only costs another try.
        struct timespec now = {};
        clock_gettime(CLOCK_REALTIME, &now);
        auto mix = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(getpid());
        for (unsigned char& byte : random) {
            byte = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005UL + 1442695040888963407UL;
            mix ^= mix >> 29;
        }
    }
    std::memcpy(pending.temporary_name, temporary_prefix, sizeof temporary_prefix - 1);
    for (std::size_t i = 0; i < temporary_letters; ++i) {
        pending.temporary_name[sizeof temporary_prefix - 1 + i] =
            temporary_alphabet[random[i] % (sizeof temporary_alphabet - 1)];
    }
    pending.temporary_name[sizeof pending.temporary_name - 1] = '\0';
}

// A file with a name, for hosts without unnamed files.
StepEnd create_named_temporary(int slot) {
    PendingReplacement& pending = record_of(slot);
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        make_random_name(pending);
        const int fd = openat(pending.directory_fd, pending.temporary_name,
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            pending.temporary_fd = fd;
            set_phase(slot, ReplacementPhase::new_file_named);
            return StepEnd::done;
        }
        if (errno != EEXIST) return after_error(errno);
    }
    return StepEnd::leave_alone;
}

}  // namespace

// The new file has no name until it is whole, where it can be given one
// then (name_unnamed_file.h).
StepEnd create_temporary(int slot) {
    PendingReplacement& pending = record_of(slot);
    if (may_name_unnamed_files()) {
        const int fd = openat(pending.directory_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            pending.temporary_fd = fd;
            return StepEnd::done;
        }
        // A file system or kernel without unnamed files.
        if (!lacks_feature(errno) && errno != EISDIR && errno != EINVAL) return after_error(errno);
    }
    return create_named_temporary(slot);
}

// Gives the unnamed file a fresh name beside the target; the name is then
// the new file itself, or it is gone again.
bool link_temporary(int slot) {
    if (phase_of(slot) == ReplacementPhase::new_file_named) return true;
    PendingReplacement& pending = record_of(slot);
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        make_random_name(pending);
        if (name_unnamed_file(pending.temporary_fd, pending.directory_fd, pending.temporary_name) ==
            0) {
            set_phase(slot, ReplacementPhase::new_file_named);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Async-signal-safe.
void remove_temporary_name(const PendingReplacement& pending) {
    unlinkat(pending.directory_fd, pending.temporary_name, 0);
}

void remove_temporary(int slot) {
    PendingReplacement& pending = record_of(slot);
    if (phase_of(slot) == ReplacementPhase::new_file_named) remove_temporary_name(pending);
    set_phase(slot, ReplacementPhase::new_file);
    if (pending.temporary_fd >= 0) close(pending.temporary_fd);
    pending.temporary_fd = -1;
}

}  // namespace platform
