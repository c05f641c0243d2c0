#pragma once
// Owning pointers for GLib types, for the GTK backend.
//
// GObjectPtr<T> holds one reference: the constructor and reset() adopt a
// reference the caller owns (transfer full); GObjectPtr<T>::ref() takes a new
// one on an object the caller only borrows (transfer none). GCharPtr frees
// GLib strings, GErrorPtr errors, and GBytesPtr byte buffers.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace quilby::shell::gtk {

template <class T> class GObjectPtr {
public:
  GObjectPtr() = default;
  explicit GObjectPtr(T* adopted) : m_object(adopted) {}
  static GObjectPtr ref(T* borrowed) {
    if (borrowed != nullptr) g_object_ref(borrowed);
    return GObjectPtr(borrowed);
  }
  GObjectPtr(const GObjectPtr& other) : m_object(other.m_object) {
    if (m_object != nullptr) g_object_ref(m_object);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset(T* adopted = nullptr) {
    if (T* old = std::exchange(m_object, adopted)) g_object_unref(old);
  }
  T* get() const { return m_object; }
  T* release() { return std::exchange(m_object, nullptr); }
  explicit operator bool() const { return m_object != nullptr; }

private:
  T* m_object = nullptr;
};

struct GFreeDeleter {
  void operator()(gpointer data) const { g_free(data); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

// For GError** out-parameters: GErrorOut out; call(..., out.ptr()); if (out) ...
class GErrorOut {
public:
  GError** ptr() { return &m_error; }
  ~GErrorOut() {
    if (m_error != nullptr) g_error_free(m_error);
  }
  explicit operator bool() const { return m_error != nullptr; }
  const char* message() const { return m_error != nullptr ? m_error->message : ""; }

private:
  GError* m_error = nullptr;
};

}  // namespace quilby::shell::gtk
