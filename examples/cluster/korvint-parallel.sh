#!/bin/bash
# korvint over GNU parallel: job K converts part K of N of the list, as many
# jobs at a time as parallel has job slots. Run it in the directory that holds
# the list and the images (see README.md beside this file):
#
#   bash korvint-parallel.sh [PARALLEL_OPTION]...
#
# The options go to parallel: -j 8, --retry-failed, --sshloginfile hosts.txt
# --workdir /shared/batch. Exit status: the number of failed parts, 0 if none.
set -eu

parts=16
list=images.lst

mkdir -p logs
exec parallel --joblog parts.joblog "$@" \
    "${KORVINT:-korvint}" -k --mkdir --failed=logs/failed.{} --part={}/$parts -j 1 -- "$list" \
    '>' logs/{}.out '2>' logs/{}.err ::: $(seq 0 $((parts - 1)))
