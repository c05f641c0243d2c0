// What /proc says about a process of the program under test: the readings
// the benchmarks print. Each answers -1 (or an empty name) once the process
// is gone.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace quilby::e2e {

// A number field of /proc/<pid>/status ("VmRSS" in KiB, "Threads").
long proc_status_field(pid_t pid, std::string_view field);

// The proportional and the unique set size, in KiB, from one reading of
// /proc/<pid>/smaps_rollup.
struct ProcMemory {
  long pss_kib = -1;
  long uss_kib = -1;  // Private_Clean + Private_Dirty
};
ProcMemory proc_memory(pid_t pid);

// The number of open file descriptors.
long proc_open_fds(pid_t pid);

// The process's command name, as the kernel truncates it (15 characters).
std::string proc_command_name(pid_t pid);

}  // namespace quilby::e2e
