#!/usr/bin/env python3
"""Rebuilds a disk as a power cut could have left it, from a log that the
kernel's dm-log-writes target recorded, and checks every such state.

The log (see the device-mapper documentation of log-writes) is a super
block (magic, version, number of entries, sector size) in its first sector,
then one entry per sector (sector, number of sectors, flags, data length),
each followed by the data it wrote. The target logs an ordinary write only
when a flush that covers it completes: the writes just before a flush entry
are the ones that flush made durable, and until it completed any of them
could be lost and the rest reach the disk in any order. A FUA write is
durable once logged, and a mark is logged at the moment it is sent.

The states checked, from the "start" mark on (the fixture made and synced):
  - the disk after every flush, FUA write and mark: the log replayed so far;
  - before each flush completes: what was durable, plus a family of subsets
    of the writes the flush covers (all of them when there are few; else
    each one dropped, each one alone, each prefix, all of them backwards,
    and a fixed set of random ones), so writes lost and writes reordered.

Each state is a copy of the disk, checked as its file system would meet it
after the power came back: ext4 replays its journal on a read-write mount,
then e2fsck -fn must find nothing and a read-only mount shows the files;
xfs and btrfs replay their logs on a read-write mount, then xfs_repair -n
or btrfs check must find nothing. The verdict on each file: it holds the
whole old or the whole new content, never nothing, a part or no name; and
once the program has returned (a state cut after the "returned" mark), only
the new. The tree program's files, when the log has its marks, likewise
between "tree-start" and "tree-returned".

  replay_log_writes.py FS BASE_IMAGE LOG_IMAGE WORK_DIR [--pack | --judge CONSOLE]

BASE_IMAGE is the data disk as it was before the log began (made on the
host); WORK_DIR gets one state at a time. Prints one line per unsound
state, then a summary line; the exit status is 1 when any state is unsound
or the log cannot be read.

A file system this host cannot mount (f2fs) is checked in the guest: --pack
writes every state, one after another, to WORK_DIR/states.img, each as
large as the base image; the guest recovers each on a read-write mount,
reads the files and runs the file system's checker, printing one line per
state ("state N FILE=HEX ... check=STATUS"); --judge reads those lines from
the guest's console and gives the same verdict.
"""

import mmap
import os
import random
import re
import struct
import subprocess
import sys

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8

OLD = b"HEADER01\r\n42\r\nABCDEFGHIJ\r\n"
NEW = b'HEADER01\r\n42\r\nABC"DEFGHIJ"\r\n'
TREE_FILES = ("tree/one.txt", "tree/two.txt", "tree/sub/three.txt")

# Groups of at most this many writes are tried in every subset.
ALL_SUBSETS_UP_TO = 5
RANDOM_SUBSETS = 12


class Entry:
    __slots__ = ("index", "sector", "sectors", "flags", "mark", "data")

    def __init__(self, index, sector, sectors, flags, mark, data):
        self.index, self.sector, self.sectors = index, sector, sectors
        self.flags, self.mark, self.data = flags, mark, data

    def is_write(self):
        return not self.flags & MARK and (self.sectors > 0)


def read_log(path):
    with open(path, "rb") as f:
        log = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    magic, version, count, sectorsize = struct.unpack_from("<QQQI", log, 0)
    if magic != MAGIC or version != 1:
        raise SystemExit(f"FAIL: {path} is not a log-writes log (magic {magic:#x})")
    entries, pos = [], sectorsize
    for index in range(count):
        sector, sectors, flags, data_len = struct.unpack_from("<QQQQ", log, pos)
        mark = data = None
        if flags & MARK:
            mark = bytes(log[pos + 32:pos + 32 + data_len]).decode(errors="replace")
        pos += sectorsize
        if not flags & (MARK | DISCARD) and sectors:
            data = (pos, sectors * sectorsize)  # read lazily from the log
            pos += sectors * sectorsize
        entries.append(Entry(index, sector, sectors, flags, mark, data))
    return log, sectorsize, entries


class Disk:
    """The log's writes applied to a copy of the base image."""

    def __init__(self, log, sectorsize):
        self.log, self.sectorsize = log, sectorsize

    def apply(self, fd, entry):
        offset = entry.sector * self.sectorsize
        if entry.flags & DISCARD:
            # What a discarded range reads back as is up to the device; zeros
            # are the harshest answer a file system must survive.
            os.pwrite(fd, bytes(entry.sectors * self.sectorsize), offset)
        elif entry.data:
            start, length = entry.data
            os.pwrite(fd, self.log[start:start + length], offset)


def groups_of_unflushed_writes(entries):
    """Each flush entry with the run of ordinary writes logged just before
    it, which are the writes it made durable."""
    groups = []
    for entry in entries:
        if not entry.flags & FLUSH:
            continue
        first = entry.index
        while first > 0:
            before = entries[first - 1]
            if before.flags & (FLUSH | FUA | MARK) or not before.sectors:
                break
            first -= 1
        groups.append((first, entry.index))
    return groups


def subset_family(count, rng):
    """Orders of the writes of a group to apply, as tuples of positions."""
    full = tuple(range(count))
    family = set()
    if count <= ALL_SUBSETS_UP_TO:
        for bits in range(1 << count):
            family.add(tuple(i for i in full if bits >> i & 1))
    else:
        for i in full:
            family.add(full[:i])
            family.add(full[:i] + full[i + 1:])
            family.add((i,))
        family.add(full)
        for _ in range(RANDOM_SUBSETS):
            family.add(tuple(i for i in full if rng.random() < 0.5))
    if count > 1:
        family.add(tuple(reversed(full)))
    return sorted(family, key=lambda order: (len(order), order))


def expectations(entries):
    """For a cut before log entry CUT (entries [0, CUT) are in the log):
    None when the state is not checked, else {file: allowed contents}."""
    marks = {entry.mark: entry.index for entry in entries if entry.flags & MARK}
    if "start" not in marks or "returned" not in marks:
        raise SystemExit("FAIL: the log lacks the start and returned marks: the guest did not run the program")
    tree = "tree-start" in marks and "tree-returned" in marks

    def expected(cut):
        if cut <= marks["start"]:
            return None
        files = {"data.txt": ("new",) if cut > marks["returned"] else ("old", "new")}
        if tree:
            for name in TREE_FILES:
                if cut <= marks["tree-start"]:
                    files[name] = ("old",)
                elif cut <= marks["tree-returned"]:
                    files[name] = ("old", "new")
                else:
                    files[name] = ("new",)
        return files

    return expected, marks, tree


def run(command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def content_of(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return "missing"
    except OSError as error:
        return f"unreadable ({error.strerror})"
    return verdict_of(data)


def verdict_of(data):
    if data == OLD:
        return "old"
    if data == NEW:
        return "new"
    if not data:
        return "empty"
    return f"partial/other ({len(data)} bytes: {data[:40]!r})"


def checker_findings(output):
    """The lines of a checker's output that tell what it found: its pass
    headers and the summary are left out, so that the finding itself shows."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    found = [line for line in lines if not line.startswith(("Pass ", "e2fsck ", "Checking"))]
    return " | ".join(found[:12] or lines[-6:])


class Checker:
    """Mounts a state the way its file system recovers after a power cut,
    checks it with the file system's own checker and reads the files."""

    def __init__(self, fs, work):
        self.fs, self.work = fs, work
        self.mnt = os.path.join(work, "mnt")
        os.makedirs(self.mnt, exist_ok=True)

    def mount(self, image, options):
        result = run(["mount", "-t", self.fs, "-o", "loop," + options, image, self.mnt])
        return result.returncode == 0, result.stdout.strip()

    def umount(self):
        return run(["umount", self.mnt])

    def read_files(self, names):
        return {name: content_of(os.path.join(self.mnt, name)) for name in names}

    def check(self, image, names):
        """Returns ({file: content}, problem or None)."""
        # Recovery: the journal or log is replayed on a read-write mount of
        # the copy, as the kernel does when the machine comes back.
        ok, message = self.mount(image, "rw")
        if not ok:
            return {}, f"recovery mount failed: {message}"
        seen = self.read_files(names)
        self.umount()
        if self.fs == "ext4":
            fsck = run(["e2fsck", "-fn", image])
            if fsck.returncode != 0:
                return seen, f"e2fsck -fn after recovery: status {fsck.returncode}: " + checker_findings(fsck.stdout)
            ok, message = self.mount(image, "ro,noload")
            if not ok:
                return seen, f"read-only mount failed: {message}"
            seen = self.read_files(names)
            self.umount()
        elif self.fs == "xfs":
            fsck = run(["xfs_repair", "-n", image])
            if fsck.returncode != 0:
                return seen, f"xfs_repair -n after recovery: status {fsck.returncode}: " + " | ".join(fsck.stdout.splitlines()[-6:])
        elif self.fs == "btrfs":
            fsck = run(["btrfs", "check", "--readonly", image])
            if fsck.returncode != 0:
                return seen, f"btrfs check after recovery: status {fsck.returncode}: " + " | ".join(fsck.stdout.splitlines()[-6:])
        return seen, None


class GuestChecker:
    """Collects the states in one image for the guest to check (--pack), or
    reads what the guest found (--judge)."""

    def __init__(self, work, base, console=None):
        self.size = os.path.getsize(base)
        self.count = 0
        self.image = os.path.join(work, "states.img")
        self.found = {}
        if console is None:
            open(self.image, "wb").close()
            return
        with open(console, errors="replace") as f:
            for line in f:
                # The console may put its own control bytes before a line.
                at = re.search(r"state (\d+) ", line)
                if not at:
                    continue
                words = line[at.start():].split()
                seen, problem = {}, None
                for word in words[2:]:
                    name, _, value = word.partition("=")
                    if name == "check":
                        problem = None if value == "ok" else f"guest check: {value}"
                    elif name == "mount":
                        problem = f"recovery mount failed in the guest: {value}"
                    elif value == "missing":
                        seen[name] = "missing"
                    else:
                        seen[name] = verdict_of(bytes.fromhex(value))
                self.found[int(words[1])] = (seen, problem)

    def check(self, image, names):
        index = self.count
        self.count += 1
        if not self.found:
            run(["dd", f"if={image}", f"of={self.image}", "bs=1M", "conv=sparse,notrunc",
                 f"seek={index * self.size // (1 << 20)}", "status=none"])
            return {name: "new" for name in names}, None  # judged later
        return self.found.get(index, ({}, "the guest did not report this state"))


def crash_states(entries):
    """(cut, durable prefix length, extra writes in order, description) for
    every state; cut is the log position the power was lost at."""
    rng = random.Random(20240601)  # the same family on every run
    states = []
    for entry in entries:
        if entry.flags & (FLUSH | FUA | MARK):
            label = entry.mark if entry.flags & MARK else ("flush" if entry.flags & FLUSH else "FUA write")
            states.append((entry.index + 1, entry.index + 1, (), f"after entry {entry.index} ({label})"))
    for first, flush in groups_of_unflushed_writes(entries):
        count = flush - first
        if count == 0:
            continue
        for order in subset_family(count, rng):
            writes = tuple(first + i for i in order)
            kept = "all" if len(order) == count else f"{len(order)} of {count}"
            backwards = " backwards" if len(order) > 1 and order[0] > order[-1] else ""
            states.append((first, first, writes,
                           f"before flush {flush}: {kept} of its writes{backwards} {list(writes)[:8]}{'...' if len(writes) > 8 else ''}"))
    return states


def main():
    if len(sys.argv) not in (5, 6, 7):
        raise SystemExit(__doc__)
    fs, base, log_path, work = sys.argv[1:5]
    mode = sys.argv[5] if len(sys.argv) > 5 else None
    log, sectorsize, entries = read_log(log_path)
    expected, marks, tree = expectations(entries)
    disk = Disk(log, sectorsize)
    if mode == "--pack":
        checker = GuestChecker(work, base)
    elif mode == "--judge":
        checker = GuestChecker(work, base, sys.argv[6])
    else:
        checker = Checker(fs, work)
    states = [s for s in crash_states(entries) if expected(s[0]) is not None]
    states.sort(key=lambda s: (s[1], s[0]))
    writes = sum(1 for e in entries if e.is_write())
    print(f"{fs}: {len(entries)} log entries ({writes} writes, "
          f"{sum(1 for e in entries if e.flags & FLUSH)} flushes), program between entries "
          f"{marks['start']} and {marks['returned']}{', tree program too' if tree else ''}")

    # The durable prefix grows as the states go on, so one copy of the disk
    # is brought forward and each state starts from a copy of it.
    prefix = os.path.join(work, "prefix.img")
    state_image = os.path.join(work, "state.img")
    run(["cp", "--sparse=always", base, prefix])
    prefix_fd = os.open(prefix, os.O_RDWR)
    applied = 0
    seen_images = {}
    unsound = []
    checked = 0
    names = set()
    for cut, durable, extra, description in states:
        while applied < durable:
            disk.apply(prefix_fd, entries[applied])
            applied += 1
        key = (durable, extra)
        if key in seen_images:
            continue
        seen_images[key] = True
        os.fsync(prefix_fd)
        run(["cp", "--sparse=always", prefix, state_image])
        fd = os.open(state_image, os.O_RDWR)
        for index in extra:
            disk.apply(fd, entries[index])
        os.close(fd)
        files = expected(cut)
        seen, problem = checker.check(state_image, list(files))
        checked += 1
        if mode == "--pack":
            names.update(files)
            continue
        faults = [f"{name} is {seen.get(name, '?')}" for name, allowed in files.items()
                  if seen.get(name) not in allowed]
        if problem:
            faults.append(problem)
        if faults:
            after = cut > marks["returned"]
            unsound.append((description, after, faults))
            print(f"UNSOUND {fs} {description}{' (after the program returned)' if after else ''}: " + "; ".join(faults))
    os.close(prefix_fd)
    for path in (prefix, state_image):
        if os.path.exists(path):
            os.unlink(path)
    if mode == "--pack":
        print(f"packed {checker.count} states of {checker.size} bytes for the guest")
        with open(os.path.join(work, "states.count"), "w") as f:
            f.write(f"{checker.count} {checker.size // 512}\n")
        with open(os.path.join(work, "files.list"), "w") as f:
            f.write("\n".join(sorted(names)) + "\n")
        return 0
    after = sum(1 for u in unsound if u[1])
    kinds = {}
    for _, _, faults in unsound:
        for fault in faults:
            kind = fault.split(" (")[0]
            kinds[kind] = kinds.get(kind, 0) + 1
    if unsound:
        print(f"summary: {fs}: {len(unsound)} of {checked} crash states unsound, {after} of them after the program returned ("
              + ", ".join(f"{k}: {v}" for k, v in sorted(kinds.items())) + ")")
        return 1
    print(f"summary: {fs}: {checked} of {checked} crash states sound")
    return 0


if __name__ == "__main__":
    sys.exit(main())
