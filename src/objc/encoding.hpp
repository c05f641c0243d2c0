#pragma once
// Type encodings derived from C++ types, so that no method or block
// signature is written by hand.
//
//   method_types<R, Args...>  the encoding of a method R (id self, SEL, Args...)
//   block_types<R, Args...>   the encoding of a block R (^)(Args...)
//
// The letters follow what the compiler of each runtime's own libraries
// writes (GCC for GNUstep, clang for Apple), so a derived encoding equals the
// one a system method of the same C++ signature carries (without the frame
// offsets):
// - Bool is unsigned char on GCC's runtime ("C"), signed char on Apple's
//   x86-64 runtime ("c") and bool on arm64 ("B"); the type decides.
// - long and unsigned long are 64-bit here and encode as "q"/"Q" on both
//   (NSInteger, NSUInteger); 32-bit long would be "l"/"L".
// - A block parameter (BlockRef) is "@?" on Apple. GCC's runtime does not
//   parse "@?": there it is the pointer-to-structure encoding GNUstep's own
//   block types carry.
// - The geometry structures carry Foundation's names on GNUstep (_NSRect...)
//   and CoreGraphics' on Apple (CGRect...).
// A type with no encoding here does not compile.

#include "objc/runtime.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace quilby::objc {

// -- Structures passed by value ---------------------------------------------
// The layouts of Foundation's geometry types (CGFloat is double on 64-bit
// systems).
using CGFloat = double;
static_assert(sizeof(void*) == 8, "the geometry types below are the 64-bit ones");

struct Point {
  CGFloat x = 0;
  CGFloat y = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};
struct Size {
  CGFloat width = 0;
  CGFloat height = 0;
  friend constexpr bool operator==(const Size&, const Size&) = default;
};
struct Rect {
  Point origin;
  Size size;
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};
struct Range {
  unsigned long location = 0;
  unsigned long length = 0;
  friend constexpr bool operator==(const Range&, const Range&) = default;
};

// A block as a method receives or passes it. Only its header is declared:
// call it with call_block/invoke_block, keep it with _Block_copy.
struct BlockHeader {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)();
};
using BlockRef = const BlockHeader*;

namespace encoding_detail {

template <class> inline constexpr bool always_false = false;

// Writes encodings into `out`, or only counts them when `out` is null.
struct Sink {
  char* out = nullptr;
  std::size_t size = 0;
  constexpr void put(std::string_view text) {
    for (char c : text) {
      if (out != nullptr) out[size] = c;
      ++size;
    }
  }
};

// The block itself, as a block signature's first parameter.
struct BlockSelf {};

#if defined(QUILBY_OBJC_GNU_RUNTIME)
inline constexpr std::string_view point_text = "{_NSPoint=dd}";
inline constexpr std::string_view size_text = "{_NSSize=dd}";
inline constexpr std::string_view rect_name = "{_NSRect=";
inline constexpr std::string_view range_text = "{_NSRange=QQ}";
inline constexpr std::string_view block_parameter_text = "^{?=^vii^?}";
#else
inline constexpr std::string_view point_text = "{CGPoint=dd}";
inline constexpr std::string_view size_text = "{CGSize=dd}";
inline constexpr std::string_view rect_name = "{CGRect=";
inline constexpr std::string_view range_text = "{_NSRange=QQ}";
inline constexpr std::string_view block_parameter_text = "@?";
#endif

template <class T> constexpr void encode(Sink& sink) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_void_v<U>) {
    sink.put("v");
  } else if constexpr (std::is_same_v<U, bool>) {
    sink.put("B");
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char>) {
    sink.put(std::is_signed_v<U> ? "c" : "C");
  } else if constexpr (std::is_same_v<U, unsigned char>) {
    sink.put("C");
  } else if constexpr (std::is_integral_v<U>) {
    constexpr bool is_signed = std::is_signed_v<U>;
    constexpr bool is_long = std::is_same_v<U, long> || std::is_same_v<U, unsigned long>;
    if constexpr (sizeof(U) == 2) {
      sink.put(is_signed ? "s" : "S");
    } else if constexpr (sizeof(U) == 4) {
      if constexpr (is_long) {
        sink.put(is_signed ? "l" : "L");
      } else {
        sink.put(is_signed ? "i" : "I");
      }
    } else if constexpr (sizeof(U) == 8) {
      sink.put(is_signed ? "q" : "Q");
    } else {
      static_assert(always_false<U>, "no type encoding for this integer");
    }
  } else if constexpr (std::is_same_v<U, float>) {
    sink.put("f");
  } else if constexpr (std::is_same_v<U, double>) {
    sink.put("d");
  } else if constexpr (std::is_same_v<U, id>) {
    sink.put("@");
  } else if constexpr (std::is_same_v<U, Class>) {
    sink.put("#");
  } else if constexpr (std::is_same_v<U, SEL>) {
    sink.put(":");
  } else if constexpr (std::is_same_v<U, BlockSelf>) {
    sink.put("@?");
  } else if constexpr (std::is_same_v<U, BlockRef> || std::is_same_v<U, BlockHeader*>) {
    sink.put(block_parameter_text);
  } else if constexpr (std::is_same_v<U, Point>) {
    sink.put(point_text);
  } else if constexpr (std::is_same_v<U, Size>) {
    sink.put(size_text);
  } else if constexpr (std::is_same_v<U, Rect>) {
    sink.put(rect_name);
    sink.put(point_text);
    sink.put(size_text);
    sink.put("}");
  } else if constexpr (std::is_same_v<U, Range>) {
    sink.put(range_text);
  } else if constexpr (std::is_same_v<U, const char*>) {
    sink.put("r*");
  } else if constexpr (std::is_same_v<U, char*>) {
    sink.put("*");
  } else if constexpr (std::is_pointer_v<U>) {
    using Pointee = std::remove_pointer_t<U>;
    if constexpr (std::is_const_v<Pointee>) sink.put("r");
    sink.put("^");
    encode<Pointee>(sink);
  } else {
    static_assert(always_false<U>, "no type encoding for this type");
  }
}

template <class... Types> constexpr std::size_t length() {
  Sink sink;
  (encode<Types>(sink), ...);
  return sink.size;
}

template <class... Types> struct Joined {
  static constexpr std::array<char, length<Types...>() + 1> text = [] {
    std::array<char, length<Types...>() + 1> chars{};
    Sink sink{chars.data()};
    (encode<Types>(sink), ...);
    return chars;
  }();
};

}  // namespace encoding_detail

// The encoding of one type.
template <class T>
inline constexpr std::string_view type_encoding{encoding_detail::Joined<T>::text.data(),
                                                encoding_detail::Joined<T>::text.size() - 1};

// The encoding of a method R (id self, SEL, Args...), NUL-terminated.
template <class R, class... Args>
inline constexpr const char* method_types =
    encoding_detail::Joined<R, id, SEL, Args...>::text.data();

// The encoding of a block R (^)(Args...), NUL-terminated.
template <class R, class... Args>
inline constexpr const char* block_types =
    encoding_detail::Joined<R, encoding_detail::BlockSelf, Args...>::text.data();

}  // namespace quilby::objc
