#pragma once
// Which prints of a page open the system's print dialog. Portable: the
// backends report what happens, and open the dialog only when admitted.
//
// The dialog holds the page until it closes, so a page must not be able to
// keep the user in it:
// - one dialog at a time in the whole program: a print asked for while one is
//   open is refused;
// - once the user has cancelled a page's dialog, that page's prints are
//   refused until the user clicks, touches or presses a key in it: a page that
//   asks again whenever print() returns gets no dialog.
// Pages are told apart by a key of the backend's (its web view); forget() a
// page as its web view goes, so that a new one at the same address starts
// afresh. Main thread only.

#include <cstdint>
#include <set>

namespace quilby::shell {

class PrintPolicy {
public:
  using Page = std::uintptr_t;

  // Whether `page`'s print may open the dialog now. When it may, the dialog
  // counts as open until closed().
  bool admit(Page page);
  // The dialog `page` opened has closed: printed, or cancelled.
  void closed(Page page, bool printed);
  // The user clicked, touched or pressed a key in the page.
  void user_input(Page page) { m_refused.erase(page); }
  // The page's web view is gone.
  void forget(Page page) { m_refused.erase(page); }

  bool dialog_open() const { return m_open; }
  bool refused_until_input(Page page) const { return m_refused.contains(page); }

private:
  bool m_open = false;
  std::set<Page> m_refused;
};

}  // namespace quilby::shell
