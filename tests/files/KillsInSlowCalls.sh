#!/bin/sh
# Usage: KillsInSlowCalls.sh <strace> <files_tests>
# The kills inside a take's start and inside Save As again, with every pwrite and ftruncate held
# up by 3 ms (strace's fault injection, children followed), so that the kills land between the
# calls that must leave a save's record whole instead of only by chance. Exit 77 (skipped) where
# this system refuses ptrace.
strace=$1
program=$2
"$strace" -o /dev/null true 2>/dev/null || { echo "ptrace is refused here: skipped"; exit 77; }
exec "$strace" -f -qq -o /dev/null -e trace=pwrite64,ftruncate -e inject=pwrite64:delay_enter=3000 \
  -e inject=ftruncate:delay_exit=3000 "$program" --gtest_filter='SharedFolder.KillsInside*'
