#!/bin/bash
# korvint over a Slurm job array: task K of the array converts part K of N of
# the list. Submit from the directory that holds the list and the images (see
# README.md beside this file):
#
#   mkdir -p logs && sbatch korvint-array.sbatch
#
#SBATCH --job-name=korvint
#SBATCH --array=0-15
#SBATCH --cpus-per-task=2
#SBATCH --mem-per-cpu=64M
#SBATCH --output=logs/%A_%a.out
#SBATCH --error=logs/%A_%a.err

# N, the number of parts: --array above runs 0 to N-1. Keep N when only some
# tasks are submitted again, or the names are dealt out differently.
parts=16
list=images.lst

exec "${KORVINT:-korvint}" -k --mkdir --failed="logs/failed.$SLURM_ARRAY_TASK_ID" \
    --part="$SLURM_ARRAY_TASK_ID/$parts" -j "${SLURM_CPUS_PER_TASK:-1}" -- "$list"
