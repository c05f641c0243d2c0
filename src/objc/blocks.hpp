#pragma once
// Blocks that capture C++ state: Block<R(Args...)> is an owning reference to
// a heap block R (^)(Args...) that calls a C++ function object.
//
//   Block<long(id, id)> comparator([&order](id a, id b) { return order.compare(a, b); });
//   send<id, BlockRef>(array, sorted_selector, comparator.get());
//
// Made to the blocks ABI: a stack literal with copy and dispose helpers is
// copied to the heap with _Block_copy. The function object lives in one
// shared holder that every heap copy refers to; _Block_copy and
// _Block_release of the block (by Objective-C code that keeps it) add and
// drop references, and the function object is destroyed when the last one
// goes. The block's invoke runs behind the exception guard (guard.hpp) and
// answers a zero R when the function throws.
//
// Never send a block an Objective-C message: on GCC's runtime it is not an
// object.

#include "objc/encoding.hpp"
#include "objc/guard.hpp"
#include "objc/runtime.hpp"

#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

extern "C" {
extern void* _NSConcreteStackBlock[32];
}

namespace quilby::objc {

inline constexpr int BLOCK_HAS_COPY_DISPOSE = 1 << 25;

// The descriptor of a block with copy and dispose helpers: the signature
// comes after them.
struct CopyDisposeBlockDescriptor {
  unsigned long reserved;
  unsigned long size;
  void (*copy)(void* destination, const void* source);
  void (*dispose)(const void* block);
  const char* signature;
};

template <class Signature> class Block;

template <class R, class... Args> class Block<R(Args...)> {
  static_assert(std::is_void_v<R> || std::is_scalar_v<R>, "blocks return nothing or a scalar");

public:
  using Function = std::function<R(Args...)>;

  // A null reference.
  Block() = default;
  explicit Block(Function function) {
    Literal literal{static_cast<void*>(_NSConcreteStackBlock),
                    BLOCK_HAS_COPY_DISPOSE | BLOCK_HAS_SIGNATURE,
                    0,
                    &invoke,
                    &DESCRIPTOR,
                    std::make_shared<Function>(std::move(function))};
    // The literal's own holder goes with it at the end of this scope; the
    // heap copy holds another.
    m_block = _Block_copy(&literal);
  }
  Block(const Block& other) : m_block(other.m_block ? _Block_copy(other.m_block) : nullptr) {}
  Block& operator=(const Block& other) {
    if (this != &other) Block(other).swap(*this);
    return *this;
  }
  Block(Block&& other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}
  Block& operator=(Block&& other) noexcept {
    Block(std::move(other)).swap(*this);
    return *this;
  }
  ~Block() {
    if (m_block != nullptr) _Block_release(m_block);
  }
  void swap(Block& other) noexcept { std::swap(m_block, other.m_block); }

  // The block, to pass where a method takes one (BlockRef).
  BlockRef get() const { return static_cast<BlockRef>(m_block); }
  explicit operator bool() const { return m_block != nullptr; }

private:
  struct Literal {
    void* isa;
    int flags;
    int reserved;
    R (*invoke)(const void*, Args...);
    const CopyDisposeBlockDescriptor* descriptor;
    std::shared_ptr<Function> function;  // the captured state
  };

  // Takes the block as invoke_block passes it, so that the call's type is
  // the function's own.
  static R invoke(const void* block, Args... args) noexcept {
    const auto* self = static_cast<const Literal*>(block);
    return guarded([&]() -> R { return (*self->function)(args...); });
  }
  // The runtime has copied the bytes of `source` into `destination`; the
  // holder there becomes a real copy (the bytes are not one).
  static void copy(void* destination, const void* source) {
    new (&static_cast<Literal*>(destination)->function)
        std::shared_ptr<Function>(static_cast<const Literal*>(source)->function);
  }
  static void dispose(const void* block) {
    std::destroy_at(&static_cast<Literal*>(const_cast<void*>(block))->function);
  }

  static constexpr CopyDisposeBlockDescriptor DESCRIPTOR{0, sizeof(Literal), &copy, &dispose,
                                                         block_types<R, Args...>};

  void* m_block = nullptr;
};

}  // namespace quilby::objc
