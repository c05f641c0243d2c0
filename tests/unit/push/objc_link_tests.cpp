// Foundation is not part of the program's start: it is loaded the first time
// a class the runtime does not know is looked up, by name, as the push code
// does. The blocks runtime's _Block_copy stays the one in use after that,
// rather than GNUstep's own. Each test runs in a process of its own.

#include "objc/loader.hpp"
#include "objc/runtime.hpp"

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <string>

namespace quilby::objc {
namespace {

bool foundation_mapped() {
  void* handle = dlopen(FOUNDATION_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

std::string library_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(ObjcLink, FoundationIsLoadedOnTheFirstLookupOfAClass) {
  EXPECT_FALSE(foundation_mapped());
  EXPECT_FALSE(foundation_loaded());

  // Named by text only, as the push code names them.
  static ClassRef string_class{"NSString"};
  static ClassRef dictionary_class{"NSDictionary"};
  EXPECT_NE(string_class.find(), nullptr);
  EXPECT_TRUE(foundation_loaded());
  EXPECT_TRUE(foundation_mapped());
  EXPECT_NE(dictionary_class.find(), nullptr);
  EXPECT_NE(objc_getClass("NSError"), nullptr);
  EXPECT_EQ(objc_getClass("QuilbyNoSuchClass"), nullptr);
}

constinit Selector alloc_selector{"alloc"};
constinit Selector init_selector{"init"};
constinit Selector retain_selector{"retain"};
constinit Selector autorelease_selector{"autorelease"};
constinit Selector retain_count_selector{"retainCount"};

unsigned long retain_count(id object) { return send<unsigned long>(object, retain_count_selector); }

// Pools cost nothing before Foundation is there; the pools open when it loads
// get Foundation's own, and release what was autoreleased into them.
TEST(ObjcLink, PoolsOpenWhenFoundationLoadsGetFoundationsPools) {
  id object = nullptr;
  {
    AutoreleasePool outer;
    {
      AutoreleasePool inner;
      EXPECT_FALSE(foundation_loaded());
      static ClassRef object_class{"NSObject"};  // loads Foundation
      ASSERT_NE(object_class.find(), nullptr);
      object = send(send(object_class.find(), alloc_selector), init_selector);
      send(send(object, retain_selector), autorelease_selector);
      EXPECT_EQ(retain_count(object), 2u);
    }
    EXPECT_EQ(retain_count(object), 1u);  // the inner pool released it
    send(send(object, retain_selector), autorelease_selector);
    EXPECT_EQ(retain_count(object), 2u);
  }
  EXPECT_EQ(retain_count(object), 1u);  // and the outer one
  {
    AutoreleasePool later;  // Foundation is loaded: a pool of its own at once
    send(send(object, retain_selector), autorelease_selector);
    EXPECT_EQ(retain_count(object), 2u);
  }
  EXPECT_EQ(retain_count(object), 1u);
  EXPECT_NE(foundation_symbol("NSLocalizedDescriptionKey"), nullptr);
  EXPECT_EQ(foundation_symbol("QuilbyNoSuchSymbol"), nullptr);
}

TEST(ObjcLink, TheBlocksRuntimeSuppliesBlockCopyAfterFoundationIsLoaded) {
  ASSERT_TRUE(load_foundation());
  for (const char* name : {"_Block_copy", "_Block_release"}) {
    void* found = dlsym(RTLD_DEFAULT, name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_NE(library_of(found).find("libBlocksRuntime"), std::string::npos)
        << name << " comes from " << library_of(found);
  }
  EXPECT_NE(library_of(reinterpret_cast<const void*>(&_Block_copy)).find("libBlocksRuntime"),
            std::string::npos);
}

}  // namespace
}  // namespace quilby::objc
