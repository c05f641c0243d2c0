/*
 * Reads figures about one process from files under /proc/<pid>: a named number from status, PSS
 * and USS from smaps_rollup, the count of descriptor entries in fd, and the command name. Each
 * reader opens its file anew on every call and starts from -1 or an empty string, so a process
 * that is gone leaves the default in place. field_value does the "<field>:" matching shared by the
 * status and smaps_rollup readers.
 */
#include "proc_figures.hpp"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>

namespace quilby::e2e {

namespace {

std::string proc_path(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The number after "<field>:" on a line of such a file, if the line is one.
bool field_value(const std::string& line, std::string_view field, long& value) {
  // The colon must follow the name directly, so "Pss" does not match a "Pss_Dirty" line; for
  // "VmRSS:   1234 kB" atol skips the blanks and stops at " kB", giving 1234.
  if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') {
    return false;
  }
  value = std::atol(line.c_str() + field.size() + 1);
  return true;
}

}  // namespace

long proc_status_field(pid_t pid, std::string_view field) {
  std::ifstream status(proc_path(pid, "status"));
  std::string line;
  long value = -1;
  while (std::getline(status, line)) {
    if (field_value(line, field, value)) return value;
  }
  return -1;
}

ProcMemory proc_memory(pid_t pid) {
  std::ifstream rollup(proc_path(pid, "smaps_rollup"));
  std::string line;
  ProcMemory memory;
  while (std::getline(rollup, line)) {
    long value = 0;
    if (field_value(line, "Pss", value)) {
      memory.pss_kib = value;
    } else if (field_value(line, "Private_Clean", value) ||
               field_value(line, "Private_Dirty", value)) {
      // uss_kib starts at -1 to mean unread, so the first private line counts from 0:
      // Private_Clean 100 then Private_Dirty 50 gives 150.
      memory.uss_kib = std::max(memory.uss_kib, 0L) + value;
    }
  }
  return memory;
}

long proc_open_fds(pid_t pid) {
  DIR* dir = opendir(proc_path(pid, "fd").c_str());
  if (!dir) return -1;
  long count = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips the "." and ".." entries; each other entry is one open descriptor.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

std::string proc_command_name(pid_t pid) {
  std::ifstream comm(proc_path(pid, "comm"));
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace quilby::e2e
