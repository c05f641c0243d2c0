/*
 * Grants the program's one dialog to pages not refused; a cancelled dialog refuses its page until
 * input.
 */
#include "shell/print_policy.hpp"

namespace quilby::shell {

bool PrintPolicy::admit(Page page) {
  if (m_open || m_refused.contains(page)) return false;
  m_open = true;
  return true;
}

void PrintPolicy::closed(Page page, bool printed) {
  m_open = false;
  if (!printed) m_refused.insert(page);
}

}  // namespace quilby::shell
