#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qel::telemetry {

// Runs argv[0] (looked up in PATH) with `argv`, no shell, stdin and stderr on
// /dev/null and LC_ALL=C, and returns at most `max_bytes` of its standard
// output. A program that is missing or cannot start gives "" quietly; one
// still running after `timeout` is killed and gives what it printed so far.
// Blocks the calling thread until the child has exited.
std::string command_output(const std::vector<std::string>& argv,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5),
                           std::size_t max_bytes = 1 << 20);

}  // namespace qel::telemetry
