#!/usr/bin/env bash
# Rounds of 6 to 50 pipelined requests of every kind (pings, reads, writes,
# write batches, appends with their frames) through the real node, with a
# drain started at a random moment, with SIGTERM, and with a message refused
# 1013 by a full spill space in the middle; each round checks that every
# request sent before the refused one was answered and, after a restart,
# that every change answered ok is stored and every other one is not.
# Prints how many rounds ran and how many were cut by a refusal mid-pipeline.
#
#   bench/close_answered_rounds.sh BIN_DIR [ROUNDS]
#
# BIN_DIR holds qel_e2e_tests, qel-storage-server and relay_double; ROUNDS
# (default 50) is the number of rounds of each kind.
set -euo pipefail
BIN_DIR=$(cd "${1:?usage: close_answered_rounds.sh BIN_DIR [ROUNDS]}" && pwd)
[ $# -le 2 ] && [[ ${2:-50} =~ ^[0-9]+$ ]] ||
  { echo "usage: close_answered_rounds.sh BIN_DIR [ROUNDS]" >&2; exit 2; }
# QEL_ARGS_ONLY=1: the arguments are taken, nothing is run.
[ "${QEL_ARGS_ONLY:-0}" != 1 ] || exit 0
QEL_CLOSE_ROUNDS="${2:-50}" exec "$BIN_DIR/qel_e2e_tests" \
  --gtest_filter='NodeCloseAnswered.*' --gtest_brief=1
