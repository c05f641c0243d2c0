#pragma once
// Native objects held for pages (images, menus), by id: the handles that the
// page API hands out and resource.close releases.
//
// Each object belongs to the web view whose page made it. The backend closes
// a web view's objects when that page goes away (another document is
// committed in the web view), so a handle never outlives the document that
// holds it. Objects are not freed when a web view is destroyed: the shell's
// windows live as long as the program, which removes its tray icons as it
// ends. Ids are never reused.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quilby::shell {

// A native object with a kind a page can be told about ("image", "menu").
// closed() runs once, when its handle is closed or its page goes away, on the
// thread that closes it; the object itself lives on while others hold it.
class Resource {
public:
  virtual ~Resource() = default;
  virtual std::string_view kind() const = 0;
  virtual void closed() {}
};

class ResourceTable {
public:
  // An object without an owner: only resource.close releases it.
  std::uint64_t add(std::shared_ptr<void> object);
  // An object of the web view labelled `owner`.
  std::uint64_t add(std::shared_ptr<Resource> object, std::string owner);

  // The object with the id, when it is a T held for `owner`; null otherwise.
  template <class T> std::shared_ptr<T> find(std::uint64_t id, std::string_view owner) const {
    return std::dynamic_pointer_cast<T>(find_resource(id, owner));
  }
  std::shared_ptr<Resource> find_resource(std::uint64_t id, std::string_view owner) const;

  // Releases the object; false when no object has the id. Given an owner,
  // only when the object has no owner or is `owner`'s: a page closes only its
  // own handles (false otherwise).
  bool close(std::uint64_t id, std::optional<std::string_view> owner = std::nullopt);
  // Releases every object of the owner; returns how many there were.
  std::size_t close_owned_by(std::string_view owner);
  std::size_t size() const;

private:
  struct Entry {
    std::shared_ptr<void> object;
    std::shared_ptr<Resource> resource;  // set when the object is a Resource
    std::string owner;
  };
  static void release(std::vector<Entry>& entries);

  mutable std::mutex m_lock;
  std::unordered_map<std::uint64_t, Entry> m_objects;
  std::uint64_t m_next = 0;
};

}  // namespace quilby::shell
