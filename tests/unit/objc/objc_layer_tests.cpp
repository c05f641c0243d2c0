// What a UI backend needs from the objc layer, against the real runtime and
// GNUstep Base (no display): structure results, super sends, classes made at
// run time with a C++ state, encodings derived from C++ signatures, blocks
// that capture state, the exception boundary, owning references and tasks
// for the main thread.

#include "objc/blocks.hpp"
#include "objc/classes.hpp"
#include "objc/encoding.hpp"
#include "objc/foundation.hpp"
#include "objc/guard.hpp"
#include "objc/loader.hpp"
#include "objc/main_thread.hpp"
#include "objc/runtime.hpp"
#include "objc/stand_ins.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quilby::objc {
namespace {

// Class handles held by name. Being constinit, they are built with no runtime call, so their
// classes are found later through require(), after SetUp has loaded Foundation.
constinit ClassRef value_class{"NSValue"};
constinit ClassRef date_class{"NSDate"};
constinit ClassRef run_loop_class{"NSRunLoop"};

// Selector handles for the sends below; long_value and description_selector also give, through
// name(), the selectors of methods defined on the test classes.
constinit Selector value_with_rect{"valueWithRect:"};
constinit Selector value_with_size{"valueWithSize:"};
constinit Selector value_with_point{"valueWithPoint:"};
constinit Selector rect_value{"rectValue"};
constinit Selector size_value{"sizeValue"};
constinit Selector point_value{"pointValue"};
constinit Selector range_of_string{"rangeOfString:"};
constinit Selector description_selector{"description"};
constinit Selector perform_selector{"performSelector:"};
constinit Selector object_at_index{"objectAtIndex:"};
constinit Selector sorted_using_comparator{"sortedArrayUsingComparator:"};
constinit Selector enumerate_using_block{"enumerateObjectsUsingBlock:"};
constinit Selector long_value{"longValue"};
constinit Selector count_selector{"count"};
constinit Selector current_run_loop{"currentRunLoop"};
constinit Selector run_mode_before_date{"runMode:beforeDate:"};
constinit Selector date_since_now{"dateWithTimeIntervalSinceNow:"};
constinit Selector retain_count{"retainCount"};

// Falls back to "<no text>" so a failed conversion shows up as a plain string mismatch in
// EXPECT_EQ rather than as an empty optional.
std::string text_of(id string) { return ns_string_to_text(string).value_or("<no text>"); }

id number(long value) { return make_integer_number(value); }

// Runs the main thread's run loop in the mode (the default mode when none is
// given) until `done` holds or five seconds pass.
bool run_loop_until(const std::function<bool()>& done, const char* mode_name = nullptr) {
  // The default mode comes from Foundation's exported NSDefaultRunLoopMode. If that symbol is not
  // found, the loop is never run and the result is false, even when a mode name is given.
  const auto mode_symbol = static_cast<const id*>(foundation_symbol("NSDefaultRunLoopMode"));
  if (mode_symbol == nullptr) return false;
  // A named mode is retained because it must outlive the per-turn pools below. It is released on
  // both exits, while the symbol's string is left alone because it was never retained here.
  const id mode = mode_name ? retain(make_string(mode_name)) : *mode_symbol;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      if (mode_name) release(mode);
      return false;
    }
    // A fresh pool each turn drains the run loop and date objects made in that turn, so a long
    // wait does not pile them up.
    AutoreleasePool pool;
    id run_loop = send(run_loop_class.require(), current_run_loop);
    // Each turn runs the loop for at most 0.05 seconds, so `done` is checked about twenty times a
    // second, and the five-second deadline is overshot by at most one turn.
    id until = send<id, double>(date_class.require(), date_since_now, 0.05);
    send<Bool, id, id>(run_loop, run_mode_before_date, mode, until);
  }
  if (mode_name) release(mode);
  return true;
}

// Records what the exception boundary caught.
std::vector<CaughtException> g_caught;
// Keeps a copy of each catch. SetUp clears g_caught, so tests that count entries see only their
// own catches.
void record_caught(const CaughtException& caught) { g_caught.push_back(caught); }

class ObjcLayerTest : public testing::Test {
protected:
  // The assertion ends SetUp early when Foundation fails to load. The observer is swapped in for
  // each test and the previous one is put back in TearDown.
  void SetUp() override {
    ASSERT_TRUE(load_foundation());
    g_caught.clear();
    m_previous_observer = set_exception_observer(&record_caught);
  }
  void TearDown() override { set_exception_observer(m_previous_observer); }

  // Spans the fixture's lifetime, so autoreleased objects made during a test, such as the strings
  // from make_string, stay valid through its checks.
  AutoreleasePool m_pool;
  ExceptionObserver m_previous_observer = nullptr;
};

// -- Encodings ----------------------------------------------------------------

// A derived encoding against the one the runtime holds for a real method,
// frame offsets left out.
struct RealMethod {
  // Class name, selector and the encoding derived from C++ types. class_method sends the lookup to
  // the metaclass.
  const char* cls;
  const char* selector;
  bool class_method;
  const char* derived;
};

// Drops every decimal digit, so a runtime string such as "v16@0:8" becomes "v@:", the form that
// method_types is compared in.
std::string without_offsets(const char* types) {
  std::string text;
  for (const char* c = types; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') text.push_back(*c);
  }
  return text;
}

using BoolPointer = Bool*;

TEST_F(ObjcLayerTest, DerivedEncodingsEqualThoseOfRealMethods) {
  // Each entry pairs a real Foundation method with the C++ return and argument types that should
  // encode to the same string; self and _cmd are not listed among the arguments.
  const RealMethod methods[] = {
      {"NSValue", "rectValue", false, method_types<Rect>},
      {"NSValue", "sizeValue", false, method_types<Size>},
      {"NSValue", "pointValue", false, method_types<Point>},
      {"NSValue", "valueWithRect:", true, method_types<id, Rect>},
      {"NSString", "rangeOfString:", false, method_types<Range, id>},
      {"NSString", "UTF8String", false, method_types<const char*>},
      {"NSArray", "count", false, method_types<unsigned long>},
      {"NSArray", "objectAtIndex:", false, method_types<id, unsigned long>},
      {"NSNumber", "numberWithInteger:", true, method_types<id, long>},
      {"NSNumber", "longValue", false, method_types<long>},
      {"NSNumber", "numberWithDouble:", true, method_types<id, double>},
      {"NSObject", "respondsToSelector:", false, method_types<Bool, SEL>},
      {"NSObject", "class", false, method_types<Class>},
      {"NSObject", "performSelectorOnMainThread:withObject:waitUntilDone:", false,
       method_types<void, SEL, id, Bool>},
      {"NSArray", "sortedArrayUsingComparator:", false, method_types<id, BlockRef>},
      {"NSArray", "enumerateObjectsUsingBlock:", false, method_types<void, BlockRef>},
  };
  for (const RealMethod& real : methods) {
    SCOPED_TRACE(std::string(real.cls) + " " + real.selector);
    Class cls = objc_getClass(real.cls);
    ASSERT_NE(cls, nullptr);
    // A class method is an instance method of the metaclass, so the same class_getInstanceMethod
    // lookup finds both kinds.
    if (real.class_method) cls = metaclass_of(cls);
    Method found = class_getInstanceMethod(cls, sel_registerName(real.selector));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(without_offsets(method_getTypeEncoding(found)), real.derived);
  }
}

TEST(EncodingTest, ScalarsPointersAndBlocks) {
  EXPECT_EQ(type_encoding<signed char>, "c");  // BOOL on Apple's x86-64 runtime
  EXPECT_EQ(type_encoding<bool>, "B");         // BOOL on arm64
  EXPECT_EQ(type_encoding<unsigned char>, "C");
  EXPECT_EQ(type_encoding<int>, "i");
  EXPECT_EQ(type_encoding<unsigned>, "I");
  EXPECT_EQ(type_encoding<long long>, "q");
  EXPECT_EQ(type_encoding<float>, "f");
  EXPECT_EQ(type_encoding<id*>, "^@");  // an NSError** out parameter
  EXPECT_EQ(type_encoding<const void*>, "r^v");
  // Bool's encoding differs between runtimes ("c" or "B"), so the expected pointer encoding is
  // built from it rather than written out.
  EXPECT_EQ(type_encoding<BoolPointer>, std::string("^") + std::string(type_encoding<Bool>));
  // A block encoding puts "@?" for the block itself after the return type and before the
  // arguments: long gives "q", then one "@" for each id.
  EXPECT_EQ(std::string(block_types<long, id, id>), "q@?@@");
  EXPECT_EQ(std::string(block_types<void, Bool, id>), std::string("v@?") +
                                                          std::string(type_encoding<Bool>) + "@");
}

// -- Structure results --------------------------------------------------------

TEST_F(ObjcLayerTest, StructureResultsOfRealMethods) {
  // Each structure is sent into an NSValue and read back, so the round trip passes through both a
  // structure argument and a structure result.
  const Rect rect{{12.5, -3}, {1280, 832}};
  id value = send<id, Rect>(value_class.require(), value_with_rect, rect);
  EXPECT_EQ(send<Rect>(value, rect_value), rect);

  const Size size{960, 600.25};
  EXPECT_EQ(send<Size>(send<id, Size>(value_class.require(), value_with_size, size), size_value),
            size);
  const Point point{-7, 1e6};
  EXPECT_EQ(
      send<Point>(send<id, Point>(value_class.require(), value_with_point, point), point_value),
      point);

  // "Portal" starts at index 7 of "Quilby Portal" (Q is 0, the space is 6) and is 6 characters
  // long.
  const Range range = send<Range, id>(make_string("Quilby Portal"), range_of_string,
                                      make_string("Portal"));
  EXPECT_EQ(range, (Range{7, 6}));
}

TEST(SendStructTest, NilReceiverYieldsZeroStructures) {
  // A message to nil must still give a zeroed structure, including a super send whose receiver and
  // class are both null.
  EXPECT_EQ(send<Rect>(static_cast<id>(nullptr), rect_value), Rect{});
  EXPECT_EQ(send<Size>(static_cast<id>(nullptr), size_value), Size{});
  EXPECT_EQ(send_super<Rect>(nullptr, Nil, rect_value), Rect{});
}

// A Rect is a point plus a size, so it is twice the size of either and goes over the x86-64 limit
// for register returns, while Size, Point, Range and long fit in registers. On arm64 none of them
// comes back in memory.
TEST(SendStructTest, OnlyLargeStructuresOnX8664ComeBackInMemory) {
  // objc_msgSend_stret on Apple's x86-64 runtime; never on arm64.
  EXPECT_TRUE(returns_in_memory<Rect>(Abi::x86_64));
  EXPECT_FALSE(returns_in_memory<Size>(Abi::x86_64));
  EXPECT_FALSE(returns_in_memory<Point>(Abi::x86_64));
  EXPECT_FALSE(returns_in_memory<Range>(Abi::x86_64));
  EXPECT_FALSE(returns_in_memory<long>(Abi::x86_64));
  EXPECT_FALSE(returns_in_memory<Rect>(Abi::arm64));
}

// -- Classes made at run time -------------------------------------------------

// A state that counts its destructions.
struct Tracked {
  // Copying is deleted so one state can never be duplicated and counted as destroyed twice. Each
  // destruction adds one to *destroyed.
  Tracked(int* destroyed, long value) : destroyed(destroyed), value(value) {}
  Tracked(const Tracked&) = delete;
  ~Tracked() { ++*destroyed; }
  int* destroyed;
  long value;
};

// Answers -1 when the object has no Tracked state, so a missing state fails a comparison instead
// of crashing.
long tracked_value(id self, SEL) {
  Tracked* state = state_of<Tracked>(self);
  return state ? state->value : -1;
}

id described(id, SEL) { return make_string("mine"); }

// The function-local static defines the class once per process. Tests reuse it because defining
// the same name a second time gives Nil.
Class tracked_class() {
  static const Class cls = define_class(
      "QuilbyTestTracked", ns_object_class(),
      {method<&tracked_value>(long_value.name()), method<&described>(description_selector.name())},
      WITH_STATE);
  return cls;
}

TEST_F(ObjcLayerTest, ObjectWithStateAnswersFromItAndDestroysItOnDealloc) {
  int destroyed = 0;
  {
    // make_object builds the Tracked from the trailing arguments and attaches it to the new
    // object.
    Owned object = make_object<Tracked>(tracked_class(), &destroyed, 42);
    ASSERT_TRUE(object);
    // Sent through the runtime, as Objective-C code would.
    EXPECT_EQ(send<long>(object.get(), long_value), 42);
    ASSERT_NE(state_of<Tracked>(object.get()), nullptr);
    // Asking for the state as a type other than the one stored gives null instead of a
    // reinterpreted pointer.
    EXPECT_EQ(state_of<int>(object.get()), nullptr);  // a state of another type
    EXPECT_EQ(destroyed, 0);
  }
  // Leaving the scope released the only reference; dealloc then destroyed the state exactly once.
  EXPECT_EQ(destroyed, 1);

  // Kept by an autorelease pool: destroyed when the pool ends, once.
  {
    AutoreleasePool pool;
    Owned object = make_object<Tracked>(tracked_class(), &destroyed, 7);
    // leak hands over the reference without releasing it, and autorelease gives it to the inner
    // pool. The object lives until that pool drains at the closing brace.
    send(object.leak(), sel_registerName("autorelease"));
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST_F(ObjcLayerTest, SuperSendReachesTheSuperclassImplementation) {
  int destroyed = 0;
  Owned object = make_object<Tracked>(tracked_class(), &destroyed, 1);
  // The class's own description method answers through an ordinary send.
  EXPECT_EQ(text_of(send(object.get(), description_selector)), "mine");
  // NSObject's description names the class.
  const std::string inherited =
      text_of(send_super(object.get(), ns_object_class(), description_selector));
  EXPECT_NE(inherited, "mine");
  EXPECT_NE(inherited.find("QuilbyTestTracked"), std::string::npos) << inherited;
}

TEST_F(ObjcLayerTest, SubclassOfAClassWithStateFreesTheStateOnce) {
  // A subclass may not add a second state, but inherits the first one.
  EXPECT_EQ(define_class("QuilbyTestSecondState", tracked_class(), {}, WITH_STATE), Nil);
  // Static because this class name can be defined only once per process.
  static const Class subclass = define_class("QuilbyTestTrackedChild", tracked_class(), {});
  ASSERT_NE(subclass, Nil);
  int destroyed = 0;
  {
    // The Tracked goes into the state slot inherited from tracked_class, and the inherited
    // longValue reads it.
    Owned object = make_object<Tracked>(subclass, &destroyed, 5);
    EXPECT_EQ(send<long>(object.get(), long_value), 5);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ObjcLayerTest, DefiningRefusesATakenNameAndAClassWithoutStateGetsNone) {
  ASSERT_NE(tracked_class(), Nil);
  // The name is already registered by tracked_class, and NSObject itself already exists, so both
  // definitions give Nil.
  EXPECT_EQ(define_class("QuilbyTestTracked", ns_object_class(), {}), Nil);
  EXPECT_EQ(define_class("NSObject", Nil, {}), Nil);
  static const Class plain = define_class("QuilbyTestPlain", ns_object_class(), {});
  ASSERT_NE(plain, Nil);
  int destroyed = 0;
  // A class defined without WITH_STATE has nowhere to hold a state, so make_object gives an empty
  // Owned and destroys the Tracked it built straight away.
  EXPECT_FALSE(make_object<Tracked>(plain, &destroyed, 1));
  EXPECT_EQ(destroyed, 1);  // the state made for it went at once
}

TEST_F(ObjcLayerTest, OwnedHoldsOneReferenceEach) {
  int destroyed = 0;
  Owned first = make_object<Tracked>(tracked_class(), &destroyed, 3);
  // Retain count traced: 1 at creation, 2 after the copy, still 2 after the move, 3 after the copy
  // assignment, and back to 1 when the scope releases moved and assigned (copy is empty by then).
  const auto count = [&] { return send<unsigned long>(first.get(), retain_count); };
  EXPECT_EQ(count(), 1u);
  {
    Owned copy = first;
    EXPECT_EQ(count(), 2u);
    Owned moved = std::move(copy);
    EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(count(), 2u);
    Owned assigned;
    assigned = moved;
    EXPECT_EQ(count(), 3u);
  }
  EXPECT_EQ(count(), 1u);
  // Owned::retain adds a reference (2), reset drops first's (1), and leak gives up ownership
  // without releasing, so only the final release frees the object.
  Owned retained = Owned::retain(first.get());
  first.reset();
  EXPECT_EQ(destroyed, 0);
  id raw = retained.leak();
  EXPECT_EQ(destroyed, 0);
  release(raw);
  EXPECT_EQ(destroyed, 1);
}

// -- Blocks ---------------------------------------------------------------------

TEST_F(ObjcLayerTest, CapturingBlockSortsARealArray) {
  // Items 3, 11, -2 and 7. The comparator captures by reference, so changing descending would
  // change the order it gives.
  const id items[] = {number(3), number(11), number(-2), number(7)};
  id array = make_array(items);
  int comparisons = 0;
  bool descending = true;
  Block<long(id, id)> comparator([&comparisons, &descending](id a, id b) -> long {
    ++comparisons;
    const long x = send<long>(a, long_value);
    const long y = send<long>(b, long_value);
    if (x == y) return 0;
    // With descending set, x < y answers 1, which puts a after b. For a=3 and b=11 that places 11
    // first, so larger values lead.
    return (x < y) == descending ? 1 : -1;  // NSOrderedDescending : NSOrderedAscending
  });
  id sorted = send<id, BlockRef>(array, sorted_using_comparator, comparator.get());
  ASSERT_NE(sorted, nullptr);
  std::vector<long> order;
  // The count is sent again on each pass; the loop reads back every element's longValue in sorted
  // order.
  for (unsigned long i = 0; i < send<unsigned long>(sorted, count_selector); ++i) {
    order.push_back(send<long>(send<id, unsigned long>(sorted, object_at_index, i), long_value));
  }
  EXPECT_EQ(order, (std::vector<long>{11, 7, 3, -2}));
  EXPECT_GT(comparisons, 0);
}

TEST_F(ObjcLayerTest, BlockReceivesAPointerArgumentAndStopsAnEnumeration) {
  const id items[] = {number(10), number(20), number(30), number(40)};
  std::vector<std::pair<long, unsigned long>> seen;
  // stop points into the enumeration. Setting it at index 1 ends the walk after the second
  // element, so 30 and 40 are never visited.
  Block<void(id, unsigned long, Bool*)> visit([&seen](id item, unsigned long index, Bool* stop) {
    seen.emplace_back(send<long>(item, long_value), index);
    if (index == 1) *stop = to_bool(true);
  });
  send<void, BlockRef>(make_array(items), enumerate_using_block, visit.get());
  EXPECT_EQ(seen, (std::vector<std::pair<long, unsigned long>>{{10, 0}, {20, 1}}));
}

// Calls a block long (^)(long), as Objective-C code would.
long add_through(const void* block, long add) { return invoke_block<long, long>(block, add); }

// The block's captured shared_ptr becomes the only owner after state.reset().
TEST_F(ObjcLayerTest, BlockStateLivesUntilTheLastCopyIsReleased) {
  int destroyed = 0;
  void* kept = nullptr;
  {
    auto state = std::make_shared<Tracked>(&destroyed, 9);
    Block<long(long)> block([state](long add) { return state->value + add; });
    state.reset();
    // The captured value 9 plus 1 gives 10.
    EXPECT_EQ(add_through(block.get(), 1), 10);
    // What Objective-C code does with a block it keeps.
    kept = _Block_copy(block.get());
    Block<long(long)> copy = block;
    EXPECT_EQ(add_through(copy.get(), 2), 11);
  }
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(add_through(kept, 3), 12);
  // Releasing the last copy destroys the capture and, with it, the Tracked.
  _Block_release(kept);
  EXPECT_EQ(destroyed, 1);
}

// -- The exception boundary -------------------------------------------------

id raise_range_exception(id, SEL) {
  // -[NSArray objectAtIndex:] past the end raises NSRangeException.
  id empty = make_array(std::span<const id>{});
  // Index 3 on an empty array raises NSRangeException inside a method called from Objective-C.
  return send<id, unsigned long>(empty, object_at_index, 3);
}

id throw_cpp(id, SEL) { throw std::runtime_error("boom"); }

id answer_normally(id, SEL) { return make_string("fine"); }

// When the method throws, the boundary answers the long result as 0, as the check of send<long>
// below expects.
long throw_for_number(id, SEL) { throw std::logic_error("no number"); }

// Defined once per process and without a state; each method either raises, throws or answers
// normally.
Class raising_class() {
  static const Class cls = define_class(
      "QuilbyTestRaising", ns_object_class(),
      {method<&raise_range_exception>("raiseRange"), method<&throw_cpp>("throwCpp"),
       method<&answer_normally>("answer"), method<&throw_for_number>(long_value.name())});
  return cls;
}

TEST_F(ObjcLayerTest, ExceptionsStopAtTheBoundaryOfAMethodCalledFromObjectiveC) {
  // adopt takes the reference from alloc/init without adding one, so the Owned holds exactly that
  // one.
  Owned object = Owned::adopt(
      send(send(raising_class(), sel_registerName("alloc")), sel_registerName("init")));
  // -[NSObject performSelector:] is Objective-C code calling the method.
  const auto perform = [&](const char* name) {
    return send<id, SEL>(object.get(), perform_selector, sel_registerName(name));
  };
  // An Objective-C exception is recorded with cpp false, and the send answers nil.
  EXPECT_EQ(perform("raiseRange"), nullptr);
  ASSERT_EQ(g_caught.size(), 1u);
  EXPECT_FALSE(g_caught[0].cpp);

  // A C++ exception is recorded with cpp true and keeps its what() text.
  EXPECT_EQ(perform("throwCpp"), nullptr);
  ASSERT_EQ(g_caught.size(), 2u);
  EXPECT_TRUE(g_caught[1].cpp);
  EXPECT_EQ(g_caught[1].what, "boom");

  // Even when sent directly from C++, the method's boundary catches the throw and answers zero.
  EXPECT_EQ(send<long>(object.get(), long_value), 0);
  ASSERT_EQ(g_caught.size(), 3u);
  EXPECT_EQ(g_caught[2].what, "no number");

  // The object and the runtime carry on.
  EXPECT_EQ(text_of(perform("answer")), "fine");
  // A normal answer adds no entry, so the count stays at 3.
  EXPECT_EQ(g_caught.size(), 3u);
}

TEST_F(ObjcLayerTest, ExceptionInABlockCalledFromObjectiveCStopsAtTheBlock) {
  const id items[] = {number(1), number(2)};
  // The comparator throws on every call. The sort still finishes and gives both items, and at
  // least one catch is recorded.
  Block<long(id, id)> comparator([](id, id) -> long { throw std::runtime_error("in a block"); });
  id sorted = send<id, BlockRef>(make_array(items), sorted_using_comparator, comparator.get());
  EXPECT_EQ(send<unsigned long>(sorted, count_selector), 2u);
  ASSERT_FALSE(g_caught.empty());
  EXPECT_EQ(g_caught[0].what, "in a block");
}

// -- The main thread ------------------------------------------------------------

TEST_F(ObjcLayerTest, TasksFromAnotherThreadRunOnTheMainRunLoopInOrder) {
  ASSERT_TRUE(is_main_thread());
  std::vector<int> ran;
  std::vector<bool> on_main;
  // The poster captures i by value for each task. Only the main thread touches ran and on_main,
  // after join.
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(post_to_main_thread([&ran, &on_main, i] {
        ran.push_back(i);
        on_main.push_back(is_main_thread());
        // Task 1 throws after recording itself; the boundary catches it and task 2 still runs
        // afterwards.
        if (i == 1) throw std::runtime_error("task");
      }));
    }
  });
  poster.join();
  // Posting alone never runs a task; tasks run only when the main run loop turns.
  EXPECT_TRUE(ran.empty());  // nothing runs until the run loop does
  EXPECT_TRUE(run_loop_until([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(on_main, (std::vector<bool>{true, true, true}));
  ASSERT_EQ(g_caught.size(), 1u);
  EXPECT_EQ(g_caught[0].what, "task");
}

TEST_F(ObjcLayerTest, TaskStateGoesWithTheTaskObject) {
  int destroyed = 0;
  auto state = std::make_shared<Tracked>(&destroyed, 0);
  // The task object holds a copy of the shared_ptr, so after state.reset() it is the only owner.
  ASSERT_TRUE(post_to_main_thread([state] { ++state->value; }));
  std::weak_ptr<Tracked> watch = state;
  state.reset();
  // Waiting for destroyed, not for value, checks that freeing the task object destroys its capture
  // after the run.
  EXPECT_TRUE(run_loop_until([&] { return destroyed == 1; }));
  EXPECT_TRUE(watch.expired());
}

TEST_F(ObjcLayerTest, TaskPostedOnTheMainThreadWaitsForTheRunLoopInAnyCommonMode) {
  ASSERT_TRUE(is_main_thread());
  // The loop runs in only one mode at a time, so the task must run in both modes to pass.
  for (const char* mode : {"NSDefaultRunLoopMode", "NSModalPanelRunLoopMode"}) {
    SCOPED_TRACE(mode);
    int runs = 0;
    ASSERT_TRUE(post_to_main_thread([&runs] { ++runs; }));
    // Posting on the main thread only queues the task; it does not run inside the call.
    EXPECT_EQ(runs, 0);  // never inside the poster
    EXPECT_TRUE(run_loop_until([&] { return runs == 1; }, mode));
  }
}

// -- The stand-ins' main loop -------------------------------------------------

std::vector<std::string> g_failures;
// Matches the delegate method's self, _cmd, application and error arguments, and records the
// error's localizedDescription.
void on_failure(id, SEL, id, id error) {
  g_failures.push_back(text_of(send(error, sel_registerName("localizedDescription"))));
}

TEST_F(ObjcLayerTest, StandInsAnswerOnTheRunLoopTheyWereGiven) {
  std::atomic<int> posted{0};
  set_stand_in_main_loop([&posted](std::function<void()> task) {
    ++posted;
    post_to_main_thread(std::move(task));
  });
  install_application_stand_in();
  id application = send(objc_getClass("NSApplication"), sel_registerName("sharedApplication"));
  id delegate = send(application, sel_registerName("delegate"));
  ASSERT_NE(delegate, nullptr);
  // Adds the failure callback at run time to the delegate's class, with the encoding for a void
  // method taking two ids.
  class_addMethod(object_getClass(delegate),
                  sel_registerName("application:didFailToRegisterForRemoteNotificationsWithError:"),
                  as_imp(&on_failure), method_types<void, id, id>);
  send<void>(application, sel_registerName("registerForRemoteNotifications"));
  // Registering hands exactly one task to the scheduler given above.
  EXPECT_EQ(posted.load(), 1);
  EXPECT_TRUE(run_loop_until([] { return !g_failures.empty(); }));
  EXPECT_EQ(g_failures, std::vector<std::string>{std::string(REMOTE_NOTIFICATIONS_UNAVAILABLE)});
  set_stand_in_main_loop({});
}

TEST_F(ObjcLayerTest, StandInsDefaultToTheRunLoopOutsideAGtkBuild) {
  // A GTK build answers on GLib's main context, which this run loop never turns.
  if (QUILBY_STAND_INS_ON_GLIB) {
    GTEST_SKIP() << "a GTK build's stand-ins answer on GLib's main context (tests/unit/push)";
  }
  install_application_stand_in();
  id application = send(objc_getClass("NSApplication"), sel_registerName("sharedApplication"));
  id delegate = send(application, sel_registerName("delegate"));
  ASSERT_NE(delegate, nullptr);
  class_addMethod(object_getClass(delegate),
                  sel_registerName("application:didFailToRegisterForRemoteNotificationsWithError:"),
                  as_imp(&on_failure), method_types<void, id, id>);
  // Cleared because an earlier test may have left a failure here.
  g_failures.clear();
  send<void>(application, sel_registerName("registerForRemoteNotifications"));
  // The failure is not delivered during the send; it arrives only once the run loop turns.
  EXPECT_TRUE(g_failures.empty());  // answered later, from the run loop
  EXPECT_TRUE(run_loop_until([] { return !g_failures.empty(); }));
  EXPECT_EQ(g_failures, std::vector<std::string>{std::string(REMOTE_NOTIFICATIONS_UNAVAILABLE)});
}

}  // namespace
}  // namespace quilby::objc
