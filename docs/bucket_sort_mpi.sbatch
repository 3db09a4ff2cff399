#!/bin/bash
# bucket_sort_mpi as a Slurm batch job: sorts COUNT generated values with THREAD_COUNT threads,
# spread over the job's processes, and writes the report to bucket_sort_mpi-JOBID.report in the
# folder sbatch was run in.
#
#   sbatch bucket_sort_mpi.sbatch COUNT [THREAD_COUNT]
#
# Copy this file and change the #SBATCH lines to the job you want; an option given to sbatch on
# its command line overrides the line here (sbatch --nodes=2 bucket_sort_mpi.sbatch ...).
#
# Threads: THREAD_COUNT is the thread count of the whole job, as bucket_sort takes it: it makes
# THREAD_COUNT - 1 buckets, and each process sorts its slice of them with an OpenMP team of its
# slice of the THREAD_COUNT threads (about THREAD_COUNT / processes each). OMP_NUM_THREADS does
# not size the teams: the program asks for its slice explicitly. So that each team has a CPU per
# thread, give THREAD_COUNT = nodes x tasks per node x CPUs per task; that is the default when
# THREAD_COUNT is left out.
#
# The program: bucket_sort_mpi on PATH, or the path in the environment variable BUCKET_SORT_MPI
# (sbatch passes the submitting shell's environment to the job):
#   BUCKET_SORT_MPI=/opt/bucket_sort/bin/bucket_sort_mpi sbatch bucket_sort_mpi.sbatch 100000000
#
# Slurm's own options, one per line; sbatch reads them up to the first command.
#
# The job's name, as squeue shows it.
#SBATCH --job-name=bucket_sort_mpi
# Hosts of the job.
#SBATCH --nodes=3
# MPI processes on each host.
#SBATCH --ntasks-per-node=1
# CPUs of each process: its team's slice of the threads.
#SBATCH --cpus-per-task=8
# Time limit (hours:minutes:seconds); Slurm ends the job when it is reached.
#SBATCH --time=00:10:00
# The job's standard output, in the folder sbatch was run in (%j is the job's id): mpirun's own
# words, if any; the report goes to a file of its own (below).
#SBATCH --output=bucket_sort_mpi-%j.out
# Error lines (mpirun's and the program's), apart from the report.
#SBATCH --error=bucket_sort_mpi-%j.err

set -euo pipefail

if (($# < 1 || $# > 2)); then
  echo "usage: sbatch bucket_sort_mpi.sbatch COUNT [THREAD_COUNT]" >&2
  exit 2
fi
count=$1
thread_count=${2:-$((${SLURM_NTASKS:-1} * ${SLURM_CPUS_PER_TASK:-1}))}
program=${BUCKET_SORT_MPI:-bucket_sort_mpi}

# The report: every process writes its own lines into one file through MPI-IO, past mpirun's
# forwarding of standard output, so the file must lie on a file system that every node of the
# job mounts, as the folder sbatch was run in does on most clusters. Every write to it is
# checked. Without --output the report would go through process 0 and mpirun to the --output
# file above, and mpirun drops what it cannot write there (a full disk, a quota) silently
# and still exits 0.
report="${SLURM_SUBMIT_DIR:-.}/bucket_sort_mpi-${SLURM_JOB_ID:-local}.report"

# mpirun takes the hosts and the processes per host from the Slurm allocation and starts its
# daemons through Slurm (srun): no hostfile, no ssh, no -np. It passes the count on its standard
# input to process 0. --bind-to none lets each process's team use every CPU the job has on its
# host, not only the one core Open MPI would bind the process to. No -q: it would also silence
# mpirun's own errors (too few slots, a program it cannot start), and the .err file is all that
# is left to read of a batch job.
echo "$count" | mpirun --bind-to none "$program" --output "$report" "$thread_count"
