#!/bin/sh
# The power-loss test's tree, made in the guest before the recorded run and
# on the host for the uninterrupted run it is compared with; run with
# busybox's sh in both places, so that the bytes are the same:
#   power_loss_tree.sh DIR
# Twelve names in two folders: eleven files, one of them reached by a hard
# link from each folder (written in place), one quoted before the run, one
# whose third line is 300 bytes long; each third line is its own, so that
# one file's content in another's place shows.
set -e
root=${1:?usage: power_loss_tree.sh DIR}
mkdir -p "$root/a" "$root/b"
line() {  # name third-line
  printf 'HEADER01\r\n42\r\n%s\r\n' "$2" > "$root/$1"
}
line a/one.txt ABCDEFGHIJ1
line a/two.txt ABCDEFGHIJ2
line a/three.txt ABCDEFGHIJ3
line a/four.txt ABCDEFGHIJ4
line a/quoted.txt 'ABC"DEFGHIJ5"'
line a/linked.txt ABCDEFGHIJ6
ln "$root/a/linked.txt" "$root/b/linked.txt"
printf 'HEADER01\r\n42\r\nABC%0297d\r\n' 7 > "$root/b/long.txt"
line b/eight.txt ABCDEFGHIJ8
line b/nine.txt ABCDEFGHIJ9
line b/ten.txt ABCDEFGHIJ10
line b/eleven.txt ABCDEFGHIJ11
