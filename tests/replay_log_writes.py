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
between "tree-start" and "tree-returned", save that a file of two links,
which is rewritten in place, may be cut short there (old and new bytes
mixed, of the old or the new length), as the manual page says a power cut
can leave it; the resume must then finish it.

The tree program ran with its journal in the file system's root, from
there, over "tree". Every state cut after "tree-start" is also finished as
a person would after the power came back: the machine boots again, the
file system is mounted where it was, and `rewrite-tree --resume journal`
runs there. That happens in a guest, where the disk has the device number
it had when the journal was written (the journal knows a file by it), from
the states this script packs. Where the journal is there, the tree must then
be byte for byte what one uninterrupted run makes of the same tree (the
host's run over FIXTURES/old, in FIXTURES/new), every name and no other,
with none of the run's temporary files (.rewrite-*) left. A resume that
refuses the journal is sound only if it found every file as it was before
the run (nothing to finish). Where the state holds no journal yet, the
files are held to old-or-new as above; after "tree-returned" a state
without its journal is unsound.

  replay_log_writes.py FS BASE_IMAGE LOG_IMAGE WORK_DIR FIXTURES [--pack | --judge CONSOLE]

BASE_IMAGE is the data disk as it was before the log began (made on the
host); WORK_DIR gets one state at a time. FIXTURES holds old/tree,
new/tree (one run over old) and twice/tree (a second run over new, to name
a file quoted twice). Without --pack, each state is checked here, one line
printed per unsound one, and the states to resume are packed one after
another into WORK_DIR/states.img, each as large as the base image, with
their number and size in WORK_DIR/states.count; --judge CONSOLE then reads
what the guest found ("resumed FS N ...") and prints the summary line. The
exit status is 1 when any state is unsound or the log cannot be read.

A file system this host cannot mount (f2fs) is checked in the guest too:
--pack packs every state; the guest recovers each on a read-write mount,
reads the files and runs the file system's checker ("state FS N FILE=HEX
... check=STATUS"), then resumes it; --judge gives the same verdicts.
"""

import hashlib
import json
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
# The tree program's folder and its journal, in the file system's root.
TREE, JOURNAL = "tree", "journal"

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



class Fixture:
    """What each file holds before the run, after one run, and quoted twice."""

    def __init__(self, fixtures):
        self.old = read_tree(os.path.join(fixtures, "old"))
        self.new = read_tree(os.path.join(fixtures, "new"))
        self.twice = read_tree(os.path.join(fixtures, "twice"))
        # A file of more than one link is rewritten in place, which a power
        # cut can cut short (the manual says so): until the run returns it
        # may hold old and new bytes mixed, and the resume must finish it.
        self.in_place = {name for name in self.old
                         if os.stat(os.path.join(fixtures, "old", name)).st_nlink > 1}
        if sorted(self.old) != sorted(self.new):
            raise SystemExit(f"FAIL: the run over {fixtures}/new changed the tree's names")

    def verdict(self, name, data):
        if name == "data.txt":
            return verdict_of(data, OLD, NEW, None)
        return verdict_of(data, self.old.get(name), self.new.get(name), self.twice.get(name))


def read_tree(root):
    """{name below root: content} of every regular file under root/tree."""
    files = {}
    for folder, _, names in os.walk(os.path.join(root, TREE)):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def verdict_of(data, old, new, twice):
    if data == old:
        return "old"
    if data == new:
        return "new"
    if twice is not None and data == twice:
        return "quoted twice"
    if old is not None and new is not None and len(data) in (len(old), len(new)) and all(
            data[i:i + 1] in (old[i:i + 1], new[i:i + 1]) for i in range(len(data))):
        return "cut short"
    if not data:
        return "empty"
    return f"partial/other ({len(data)} bytes: {data[:40]!r})"


def expectations(entries, fixture):
    """For a cut before log entry CUT (entries [0, CUT) are in the log):
    None when the state is not checked, else {file: allowed contents}."""
    marks = {entry.mark: entry.index for entry in entries if entry.flags & MARK}
    if "start" not in marks or "returned" not in marks:
        raise SystemExit("FAIL: the log lacks the start and returned marks: the guest did not run the program")
    tree = "tree-start" in marks and "tree-returned" in marks
    if tree and not fixture.old:
        raise SystemExit("FAIL: the log has the tree program's marks, and there is no tree to compare with")

    def expected(cut):
        if cut <= marks["start"]:
            return None
        files = {"data.txt": ("new",) if cut > marks["returned"] else ("old", "new")}
        if tree:
            for name in fixture.old:
                if cut <= marks["tree-start"]:
                    files[name] = ("old",)
                elif cut <= marks["tree-returned"]:
                    files[name] = ("old", "new", "cut short") if name in fixture.in_place else ("old", "new")
                else:
                    files[name] = ("new",)
        return files

    return expected, marks, tree


def when(cut, marks):
    """Where in the recorded runs a cut before log entry CUT falls."""
    if "tree-start" in marks and cut > marks["tree-start"]:
        return " (after the tree run returned)" if cut > marks["tree-returned"] else " (during the tree run)"
    return " (after the program returned)" if cut > marks["returned"] else ""


def run(command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def content_of(path, verdict):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return "missing"
    except OSError as error:
        return f"unreadable ({error.strerror})"
    return verdict(data)


def checker_findings(output):
    """The lines of a checker's output that tell what it found: its pass
    headers and the summary are left out, so that the finding itself shows."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    found = [line for line in lines if not line.startswith(("Pass ", "e2fsck ", "Checking"))]
    return " | ".join(found[:12] or lines[-6:])


class Checker:
    """Mounts a state the way its file system recovers after a power cut,
    checks it with the file system's own checker and reads the files."""

    def __init__(self, fs, work, fixture):
        self.fs, self.work, self.fixture = fs, work, fixture
        self.mnt = os.path.join(work, "mnt")
        os.makedirs(self.mnt, exist_ok=True)

    def mount(self, image, options):
        result = run(["mount", "-t", self.fs, "-o", "loop," + options, image, self.mnt])
        return result.returncode == 0, result.stdout.strip()

    def umount(self):
        return run(["umount", self.mnt])

    def read_files(self, names):
        return {name: content_of(os.path.join(self.mnt, name), lambda data, name=name: self.fixture.verdict(name, data))
                for name in names}

    def signature(self):
        """Everything of the mounted state a resume could go by: each name,
        its kind, mode, owner, number, links, size and times, and each
        file's content. States alike in all of it are resumed alike."""
        items = []
        for folder, dirs, files in os.walk(self.mnt):
            dirs.sort()
            for name in sorted(dirs + files):
                path = os.path.join(folder, name)
                st = os.lstat(path)
                item = (os.path.relpath(path, self.mnt), st.st_mode, st.st_uid, st.st_gid, st.st_ino,
                        st.st_nlink, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        item += (hashlib.sha256(f.read()).hexdigest(),)
                items.append(item)
        return hashlib.sha256(repr(items).encode()).hexdigest()

    def check(self, image, names):
        """Returns ({file: content}, problem or None, signature or None)."""
        # Recovery: the journal or log is replayed on a read-write mount of
        # the copy, as the kernel does when the machine comes back.
        ok, message = self.mount(image, "rw")
        if not ok:
            return {}, f"recovery mount failed: {message}", None
        seen = self.read_files(names)
        signature = self.signature()
        self.umount()
        if self.fs == "ext4":
            fsck = run(["e2fsck", "-fn", image])
            if fsck.returncode != 0:
                return seen, f"e2fsck -fn after recovery: status {fsck.returncode}: " + checker_findings(fsck.stdout), signature
            ok, message = self.mount(image, "ro,noload")
            if not ok:
                return seen, f"read-only mount failed: {message}", signature
            seen = self.read_files(names)
            self.umount()
        elif self.fs == "xfs":
            fsck = run(["xfs_repair", "-n", image])
            if fsck.returncode != 0:
                return seen, f"xfs_repair -n after recovery: status {fsck.returncode}: " + " | ".join(fsck.stdout.splitlines()[-6:]), signature
        elif self.fs == "btrfs":
            fsck = run(["btrfs", "check", "--readonly", image])
            if fsck.returncode != 0:
                return seen, f"btrfs check after recovery: status {fsck.returncode}: " + " | ".join(fsck.stdout.splitlines()[-6:]), signature
        return seen, None, signature


class Pack:
    """States, one after another in one image, for the guest."""

    def __init__(self, work, base):
        self.size = os.path.getsize(base)
        self.image = os.path.join(work, "states.img")
        self.count = 0
        open(self.image, "wb").close()

    def add(self, image):
        run(["dd", f"if={image}", f"of={self.image}", "bs=1M", "conv=sparse,notrunc",
             f"seek={self.count * self.size // (1 << 20)}", "status=none"])
        self.count += 1
        return self.count - 1


def guest_lines(console):
    """{(kind, fs, number): {field: value}} of the guest's "state" and
    "resumed" lines; a value is the file's bytes where it is hex."""
    found = {}
    if not os.path.exists(console):
        return found
    with open(console, errors="replace") as f:
        for line in f:
            # The console may put its own control bytes before a line.
            at = re.search(r"(state|resumed) (\S+) (\d+)( |$)", line)
            if not at:
                continue
            words = line[at.start():].split()
            found[(words[0], words[1], int(words[2]))] = dict(w.partition("=")[::2] for w in words[3:])
    return found


def guest_check(fields, fixture):
    """({file: content}, problem) from a guest's "state" line."""
    if fields is None:
        return {}, "the guest did not report this state"
    if "mount" in fields:
        return {}, f"recovery mount failed in the guest: {fields['mount']}"
    seen = {}
    for name, value in fields.items():
        if name != "check":
            seen[name] = "missing" if value == "missing" else fixture.verdict(name, bytes.fromhex(value))
    check = fields.get("check", "missing")
    return seen, None if check == "ok" else f"guest check: {check}"


def judge_resume(fields, fixture, after_run):
    """(outcome, faults) of a guest's "resumed" line: outcome is one of
    "resumed", "no journal", "refused, tree untouched", or None when unsound."""
    if fields is None:
        return None, ["the guest did not report its resume"]
    if "mount" in fields:
        return None, [f"the mount for the resume failed in the guest: {fields['mount']}"]
    if fields.get("journal") == "none":
        if after_run:
            return None, ["no journal, though the run had returned"]
        return "no journal", []
    status = fields.get("status", "?")
    temps = fields.get("temps", "?")
    tree = {name: bytes.fromhex(value) for name, value in fields.items()
            if name.startswith(TREE + "/")}
    if status == "0" and temps == "none" and tree == fixture.new:
        return "resumed", []
    if status != "0" and temps == "none" and tree == fixture.old:
        return "refused, tree untouched", []
    faults = []
    if status != "0":
        faults.append(f"resume status {status} ({fields.get('why', '').replace('_', ' ')})")
    for name in sorted(set(tree) | set(fixture.new)):
        if name not in tree:
            faults.append(f"after the resume {name} is missing")
        elif name not in fixture.new:
            faults.append(f"after the resume {name} is there, not in one run's tree")
        elif tree[name] != fixture.new[name]:
            faults.append(f"after the resume {name} is {fixture.verdict(name, tree[name])}")
    if temps != "none":
        faults.append(f"after the resume temporary files are left: {temps}")
    return None, faults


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
    if len(sys.argv) not in (6, 7, 8):
        raise SystemExit(__doc__)
    fs, base, log_path, work, fixtures = sys.argv[1:6]
    mode = sys.argv[6] if len(sys.argv) > 6 else None
    fixture = Fixture(fixtures)
    log, sectorsize, entries = read_log(log_path)
    expected, marks, tree = expectations(entries, fixture)
    states = [s for s in crash_states(entries) if expected(s[0]) is not None]
    states.sort(key=lambda s: (s[1], s[0]))
    # One state for each disk: the same writes reached by two cuts are one.
    unique, keys = [], set()
    for state in states:
        key = (state[1], state[2])
        if key not in keys:
            keys.add(key)
            unique.append(state)
    resumed = lambda cut: tree and cut > marks["tree-start"]
    record = os.path.join(work, "states.json")
    if mode == "--judge":
        return judge(fs, unique, expected, marks, fixture, record, sys.argv[7])

    writes = sum(1 for e in entries if e.is_write())
    print(f"{fs}: {len(entries)} log entries ({writes} writes, "
          f"{sum(1 for e in entries if e.flags & FLUSH)} flushes), program between entries "
          f"{marks['start']} and {marks['returned']}{', tree program too' if tree else ''}")
    checker = None if mode == "--pack" else Checker(fs, work, fixture)
    pack = Pack(work, base)
    disk = Disk(log, sectorsize)
    # The durable prefix grows as the states go on, so one copy of the disk
    # is brought forward and each state starts from a copy of it.
    prefix = os.path.join(work, "prefix.img")
    state_image = os.path.join(work, "state.img")
    run(["cp", "--sparse=always", base, prefix])
    prefix_fd = os.open(prefix, os.O_RDWR)
    applied = 0
    check_image = os.path.join(work, "check.img")
    # States whose files are alike in every respect (Checker.signature) are
    # resumed once, in the first of them; the rest take its verdict.
    host_faults, packed, same_as, signatures = {}, {}, {}, {}
    names = set()
    for number, (cut, durable, extra, description) in enumerate(unique):
        while applied < durable:
            disk.apply(prefix_fd, entries[applied])
            applied += 1
        os.fsync(prefix_fd)
        run(["cp", "--sparse=always", prefix, state_image])
        fd = os.open(state_image, os.O_RDWR)
        for index in extra:
            disk.apply(fd, entries[index])
        os.close(fd)
        files = expected(cut)
        names.update(files)
        if checker is None:
            packed[number] = pack.add(state_image)  # all of it in the guest
            continue
        # Checked on a copy: the state is packed as the power cut left it,
        # for the guest to recover itself.
        run(["cp", "--sparse=always", state_image, check_image])
        seen, problem, signature = checker.check(check_image, list(files))
        if resumed(cut):
            if signature is not None and signature in signatures:
                same_as[number] = signatures[signature]
            else:
                packed[number] = pack.add(state_image)
                if signature is not None:
                    signatures[signature] = number
        faults = [f"{name} is {seen.get(name, '?')}" for name, allowed in files.items()
                  if seen.get(name) not in allowed]
        if problem:
            faults.append(problem)
        if faults:
            host_faults[number] = faults
            print(f"UNSOUND {fs} {description}{when(cut, marks)}: " + "; ".join(faults))
    os.close(prefix_fd)
    for path in (prefix, state_image, check_image):
        if os.path.exists(path):
            os.unlink(path)
    with open(record, "w") as f:
        json.dump({"host_faults": host_faults, "packed": packed, "same_as": same_as,
                   "checked_here": checker is not None}, f)
    with open(os.path.join(work, "states.count"), "w") as f:
        f.write(f"{pack.count} {pack.size // 512}\n")
    with open(os.path.join(work, "files.list"), "w") as f:
        f.write("\n".join(sorted(names)) + "\n")
    where = "checked here" if checker else "packed for the guest to check"
    print(f"{fs}: {len(unique)} crash states {where}; of those after the tree run began, "
          f"{len(packed) if checker else 'each'} to resume in the guest"
          + (f", {len(same_as)} more with the same files as one of those" if checker else ""))
    return 0


def judge(fs, unique, expected, marks, fixture, record, console):
    """The summary: the host's verdicts with what the guest found."""
    with open(record) as f:
        saved = json.load(f)
    host_faults = {int(k): v for k, v in saved["host_faults"].items()}
    packed = {int(k): v for k, v in saved["packed"].items()}
    same_as = {int(k): v for k, v in saved["same_as"].items()}
    lines = guest_lines(console)
    tree = "tree-start" in marks and "tree-returned" in marks
    unsound, outcomes, inherited = [], {}, 0

    def resume_line(at):
        """The guest's resume of packed state AT, or of the one it found alike."""
        fields = lines.get(("resumed", fs, at))
        if fields is not None and "same-as" in fields:
            return lines.get(("resumed", fs, int(fields["same-as"]))), True
        return fields, False

    for number, (cut, _, _, description) in enumerate(unique):
        faults = list(host_faults.get(number, []))
        if number in packed and not saved["checked_here"]:
            seen, problem = guest_check(lines.get(("state", fs, packed[number])), fixture)
            faults += [f"{name} is {seen.get(name, '?')}" for name, allowed in expected(cut).items()
                       if seen.get(name) not in allowed]
            if problem:
                faults.append(problem)
        if tree and cut > marks["tree-start"] and (number in packed or number in same_as):
            if number in packed:
                fields, alike = resume_line(packed[number])
            else:
                fields, alike = resume_line(packed[same_as[number]])[0], True
            inherited += 1 if alike else 0
            outcome, resume_faults = judge_resume(fields, fixture, cut > marks["tree-returned"])
            faults += resume_faults
            if outcome:
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if faults:
            # After a run returned, its files must be new whatever the fault.
            after = "returned" in when(cut, marks)
            unsound.append((description, after, faults))
            if number not in host_faults or len(faults) > len(host_faults[number]):
                print(f"UNSOUND {fs} {description}{when(cut, marks)}: "
                      + "; ".join(faults[len(host_faults.get(number, [])):]))
    told = ", ".join(f"{v} {k}" for k, v in sorted(outcomes.items()))
    resumes = (f"; after the tree run began: {told or 'no sound resume'} ({inherited} of them judged by a "
               f"state with the same files)") if tree else ""
    if unsound:
        after = sum(1 for u in unsound if u[1])
        kinds = {}
        for _, _, faults in unsound:
            for fault in faults:
                kind = re.sub(r" \(.*", "", fault)
                kinds[kind] = kinds.get(kind, 0) + 1
        print(f"summary: {fs}: {len(unsound)} of {len(unique)} crash states unsound, {after} of them after the run they fall in had returned ("
              + ", ".join(f"{k}: {v}" for k, v in sorted(kinds.items())) + ")" + resumes)
        return 1
    print(f"summary: {fs}: {len(unique)} of {len(unique)} crash states sound{resumes}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
