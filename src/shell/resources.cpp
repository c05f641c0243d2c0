#include "shell/resources.hpp"

namespace quilby::shell {

std::uint64_t ResourceTable::add(std::shared_ptr<void> object) {
  std::lock_guard lock(m_lock);
  const std::uint64_t id = ++m_next;
  m_objects.emplace(id, Entry{std::move(object), nullptr, {}});
  return id;
}

std::uint64_t ResourceTable::add(std::shared_ptr<Resource> object, std::string owner) {
  std::lock_guard lock(m_lock);
  const std::uint64_t id = ++m_next;
  m_objects.emplace(id, Entry{object, object, std::move(owner)});
  return id;
}

std::shared_ptr<Resource> ResourceTable::find_resource(std::uint64_t id,
                                                       std::string_view owner) const {
  std::lock_guard lock(m_lock);
  auto found = m_objects.find(id);
  if (found == m_objects.end() || found->second.owner != owner) return nullptr;
  return found->second.resource;
}

// closed() may call back into the table (a menu drops its items), so it runs
// outside the lock, and the objects go after it.
void ResourceTable::release(std::vector<Entry>& entries) {
  for (Entry& entry : entries) {
    if (entry.resource) entry.resource->closed();
  }
  entries.clear();
}

bool ResourceTable::close(std::uint64_t id, std::optional<std::string_view> owner) {
  std::vector<Entry> released;
  {
    std::lock_guard lock(m_lock);
    auto found = m_objects.find(id);
    if (found == m_objects.end()) return false;
    if (owner && !found->second.owner.empty() && found->second.owner != *owner) return false;
    released.push_back(std::move(found->second));
    m_objects.erase(found);
  }
  release(released);
  return true;
}

std::size_t ResourceTable::close_owned_by(std::string_view owner) {
  std::vector<Entry> released;
  {
    std::lock_guard lock(m_lock);
    for (auto it = m_objects.begin(); it != m_objects.end();) {
      if (it->second.resource && it->second.owner == owner) {
        released.push_back(std::move(it->second));
        it = m_objects.erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::size_t count = released.size();
  release(released);
  return count;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(m_lock);
  return m_objects.size();
}

}  // namespace quilby::shell
