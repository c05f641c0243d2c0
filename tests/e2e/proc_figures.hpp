// What /proc says about a process of the program under test: the readings
// the benchmarks print. Each answers -1 (or an empty name) once the process
// is gone.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quilby::e2e {

// A number field of /proc/<pid>/status ("VmRSS" in KiB, "Threads").
long proc_status_field(pid_t pid, std::string_view field);

// The sum of the named fields of /proc/<pid>/smaps_rollup, in KiB ("Pss";
// "Private_Clean" and "Private_Dirty" for the unique set).
long proc_rollup_kib(pid_t pid, std::initializer_list<std::string_view> fields);

// The number of open file descriptors.
long proc_open_fds(pid_t pid);

// The process's command name, as the kernel truncates it (15 characters).
std::string proc_command_name(pid_t pid);

}  // namespace quilby::e2e
