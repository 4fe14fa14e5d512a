#!/usr/bin/env bash
# The package's change log names every program that the package carries.
#   changelog_test.sh CHANGELOG "PROGRAM..."
. "$(dirname "$0")/common.sh"
changelog=$1 programs=$2
for program in $programs; do
    grep -qw -- "$program" "$changelog" || fail "the change log does not name $program"
done
echo "the change log names $programs"
