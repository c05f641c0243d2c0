#pragma once
// Native objects held for pages (images, menus, tray icons), by id: the
// handles that the page API hands out and resource.close releases.
//
// Each object belongs to the document that made it: the web view whose page
// asked, and that page's document. The backend reports every document it
// commits in a web view (new_document): the objects of the one before are
// released then, so a handle never outlives the document that holds it, and
// an object made for a document that is gone by the time it is ready is
// refused and closed at once. A request that reaches the shell after its
// document was replaced (it can, when the new document lives in another web
// process) is told apart by its origin, the committed document's being known.
//
// Each web view's objects are also bounded: at most MAX_PAGE_HANDLES handles
// of every kind, and MAX_PAGE_IMAGE_BYTES of image pixels. A closed handle
// gives its share back.
//
// Objects are not freed when a web view is destroyed: the shell's windows
// live as long as the program, which removes its tray icons as it ends. Ids
// are never reused.

#include "shell/error.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quilby::shell {

// The most handles (images, menus and their entries, tray icons) one web
// view's page holds at once.
inline constexpr std::size_t MAX_PAGE_HANDLES = 10000;
// The most image pixel memory one web view's page holds at once, in bytes:
// two images of the largest size.
inline constexpr std::size_t MAX_PAGE_IMAGE_BYTES = std::size_t{128} * 1024 * 1024;

// A native object with a kind a page can be told about ("image", "menu").
// closed() runs once, when its handle is closed or its page goes away, on the
// thread that closes it; the object itself lives on while others hold it.
class Resource {
public:
  virtual ~Resource() = default;
  virtual std::string_view kind() const = 0;
  virtual void closed() {}
  // The pixel memory the object holds, counted against its page's image
  // budget; fixed for the object's life.
  virtual std::size_t image_bytes() const { return 0; }
};

class ResourceTable {
public:
  // An object without an owner: only resource.close releases it.
  std::uint64_t add(std::shared_ptr<void> object);
  // An object of the caller's document. Refused, and closed at once, when
  // that document is gone or the web view's budget has no room for it.
  Result<std::uint64_t> add(std::shared_ptr<Resource> object, const Caller& caller);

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

  // A document was committed in the web view `owner`; `origin` is its
  // serialised origin, or empty when it has none worth comparing (opaque).
  // The objects of the document before are released; returns how many.
  std::size_t new_document(std::string_view owner, std::string origin);
  // The document of the web view `owner` that a request from a page of
  // `origin` comes from: the current one, or 0, which is never current, when
  // the request cannot come from it (its origin is not the committed one's).
  std::uint64_t document(std::string_view owner, std::string_view origin) const;
  // Whether an object of this kind holding `image_bytes` would be taken for
  // the caller now; the error is the one add would give.
  Result<> check_room(const Caller& caller, std::string_view kind, std::size_t image_bytes) const;

private:
  struct Entry {
    std::shared_ptr<void> object;
    std::shared_ptr<Resource> resource;  // set when the object is a Resource
    std::string owner;
    std::size_t image_bytes = 0;
  };
  // What one web view holds, and which document it shows.
  struct Page {
    std::uint64_t document = 1;
    std::string origin;  // empty: any
    std::size_t handles = 0;
    std::size_t image_bytes = 0;
  };
  static void release(std::vector<Entry>& entries);
  // With the lock held: why the object would be refused, if it would.
  std::optional<std::string> refusal(const Caller& caller, std::string_view kind,
                                     std::size_t image_bytes) const;
  // With the lock held.
  Entry take(std::unordered_map<std::uint64_t, Entry>::iterator found);
  void take_owned_by(std::string_view owner, std::vector<Entry>& released);

  mutable std::mutex m_lock;
  std::unordered_map<std::uint64_t, Entry> m_objects;
  std::map<std::string, Page, std::less<>> m_pages;
  std::uint64_t m_next = 0;
};

}  // namespace quilby::shell
