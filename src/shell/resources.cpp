/*
 * Holds every handle in one map under a mutex, next to each web view's handle count, image bytes
 * and current document number. Adding checks that budget and document under the lock and charges
 * the page. Closing takes entries out under the lock, gives their share back, then runs closed()
 * outside it. A new document raises the page's number, so callers still carrying the old one are
 * refused, and takes all of the page's objects at once.
 */
#include "shell/resources.hpp"

namespace quilby::shell {

// No resource and no owner: no page is charged, and take_owned_by() never picks this entry.
std::uint64_t ResourceTable::add(std::shared_ptr<void> object) {
  std::lock_guard lock(m_lock);
  const std::uint64_t id = ++m_next;
  m_objects.emplace(id, Entry{std::move(object), nullptr, {}});
  return id;
}

std::optional<std::string> ResourceTable::refusal(const Caller& caller, std::string_view kind,
                                                  std::size_t image_bytes) const {
  // A web view never seen counts as a default Page with document 1 and nothing held.
  Page none;
  auto found = m_pages.find(caller.webview_label);
  const Page& page = found == m_pages.end() ? none : found->second;
  // After one commit the page's number is 2, so a caller that got 1 before it is refused here.
  if (caller.document != page.document) {
    return "The page that asked for this " + std::string(kind) +
           " has gone: another document was loaded in its place";
  }
  if (page.handles >= MAX_PAGE_HANDLES) {
    return "The page holds " + std::to_string(MAX_PAGE_HANDLES) +
           " handles already, the most a page may hold: close some with resource.close";
  }
  // Held bytes only grow after passing this check, so the subtraction stays non-negative. With 100
  // MiB held, 28 MiB are left and a 30 MiB image is refused.
  if (image_bytes > MAX_PAGE_IMAGE_BYTES - page.image_bytes) {
    return "The page's images may hold at most " + std::to_string(MAX_PAGE_IMAGE_BYTES) +
           " bytes of pixels: this one needs " + std::to_string(image_bytes) + " and " +
           std::to_string(MAX_PAGE_IMAGE_BYTES - page.image_bytes) +
           " are left; close images with resource.close";
  }
  return std::nullopt;
}

Result<> ResourceTable::check_room(const Caller& caller, std::string_view kind,
                                   std::size_t image_bytes) const {
  std::lock_guard lock(m_lock);
  if (auto refused = refusal(caller, kind, image_bytes)) return make_error(*std::move(refused));
  return {};
}

Result<std::uint64_t> ResourceTable::add(std::shared_ptr<Resource> object, const Caller& caller) {
  const std::size_t bytes = object->image_bytes();
  std::optional<std::string> refused;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(m_lock);
    refused = refusal(caller, object->kind(), bytes);
    if (!refused) {
      // operator[] makes the Page on first use; its document is 1, the number refusal() accepted
      // for it.
      Page& page = m_pages[caller.webview_label];
      id = ++m_next;
      ++page.handles;
      page.image_bytes += bytes;
      // The entry keeps the bytes it was charged, so take() gives back exactly that share.
      m_objects.emplace(id, Entry{object, object, caller.webview_label, bytes});
    }
  }
  // The object is its page's no more: it is let go like a closed one.
  if (refused) {
    // The refused object never got an id, so nothing in the table refers to it as it closes.
    object->closed();
    return make_error(*std::move(refused));
  }
  return id;
}

std::shared_ptr<Resource> ResourceTable::find_resource(std::uint64_t id,
                                                       std::string_view owner) const {
  std::lock_guard lock(m_lock);
  auto found = m_objects.find(id);
  // A handle of another web view is answered as if missing. An ownerless object has no resource,
  // so it too yields null.
  if (found == m_objects.end() || found->second.owner != owner) return nullptr;
  return found->second.resource;
}

// closed() may call back into the table (a menu drops its items), so it runs
// outside the lock, and the objects go after it.
void ResourceTable::release(std::vector<Entry>& entries) {
  for (Entry& entry : entries) {
    if (entry.resource) entry.resource->closed();
  }
  // Drops the table's references; an object is destroyed here unless something else still holds
  // it.
  entries.clear();
}

ResourceTable::Entry ResourceTable::take(std::unordered_map<std::uint64_t, Entry>::iterator found) {
  // Moved out before the erase, so the object lives on until release() has called closed().
  Entry entry = std::move(found->second);
  m_objects.erase(found);
  // Only Resource entries were charged to a page.
  if (entry.resource) {
    if (auto page = m_pages.find(entry.owner); page != m_pages.end()) {
      --page->second.handles;
      page->second.image_bytes -= entry.image_bytes;
    }
  }
  return entry;
}

bool ResourceTable::close(std::uint64_t id, std::optional<std::string_view> owner) {
  std::vector<Entry> released;
  {
    std::lock_guard lock(m_lock);
    auto found = m_objects.find(id);
    if (found == m_objects.end()) return false;
    // Any caller may close an ownerless object; a page's handle closes only for its own web view
    // or with no owner given.
    if (owner && !found->second.owner.empty() && found->second.owner != *owner) return false;
    released.push_back(take(found));
  }
  release(released);
  return true;
}

void ResourceTable::take_owned_by(std::string_view owner, std::vector<Entry>& released) {
  for (auto it = m_objects.begin(); it != m_objects.end();) {
    // Taken before take() erases the current entry, which would leave `it` invalid.
    auto next = std::next(it);
    if (it->second.resource && it->second.owner == owner) released.push_back(take(it));
    it = next;
  }
}

std::size_t ResourceTable::close_owned_by(std::string_view owner) {
  std::vector<Entry> released;
  {
    std::lock_guard lock(m_lock);
    take_owned_by(owner, released);
  }
  // Counted before release() clears the vector.
  const std::size_t count = released.size();
  release(released);
  return count;
}

std::size_t ResourceTable::new_document(std::string_view owner, std::string origin) {
  std::vector<Entry> released;
  {
    std::lock_guard lock(m_lock);
    auto page = m_pages.find(owner);
    // The first commit in a web view stores its origin and makes its document 2.
    if (page == m_pages.end()) page = m_pages.emplace(std::string(owner), Page{}).first;
    ++page->second.document;
    page->second.origin = std::move(origin);
    take_owned_by(owner, released);
  }
  const std::size_t count = released.size();
  release(released);
  return count;
}

std::uint64_t ResourceTable::document(std::string_view owner, std::string_view origin) const {
  std::lock_guard lock(m_lock);
  auto page = m_pages.find(owner);
  // The default number, the same one a Page made later by add() starts with.
  if (page == m_pages.end()) return Page{}.document;
  // An opaque origin ("null") cannot be compared; the engine keeps one web
  // process's messages in order, so such a request that was sent before the
  // commit is answered before it too.
  if (!page->second.origin.empty() && origin != "null" && origin != page->second.origin) return 0;
  return page->second.document;
}

// Counts ownerless objects as well as pages' ones.
std::size_t ResourceTable::size() const {
  std::lock_guard lock(m_lock);
  return m_objects.size();
}

}  // namespace quilby::shell
