// A program that names Foundation classes only by text, as the push code
// does, must still have Foundation loaded, and must use the blocks runtime's
// _Block_copy rather than GNUstep's.

#include "objc/runtime.hpp"

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <string>

namespace quilby::objc {
namespace {

TEST(ObjcLink, FoundationIsLoadedThoughNoSymbolOfItIsUsed) {
  static ClassRef string_class{"NSString"};
  static ClassRef dictionary_class{"NSDictionary"};
  EXPECT_NE(string_class.find(), nullptr);
  EXPECT_NE(dictionary_class.find(), nullptr);
}

TEST(ObjcLink, TheBlocksRuntimeSuppliesBlockCopy) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&_Block_copy), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libBlocksRuntime"), std::string::npos)
      << info.dli_fname;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&_Block_release), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libBlocksRuntime"), std::string::npos)
      << info.dli_fname;
}

}  // namespace
}  // namespace quilby::objc
