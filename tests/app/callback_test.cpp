/*
 * Pins down what a Callback may be bound to and what calling it does, using a Counter whose fields
 * show which object and which target ran. The static_asserts settle the bindings at compile time;
 * the tests then cover results, copies and empty callbacks.
 */
#include "app/callback.h"

#include <functional>

#include <gtest/gtest.h>

namespace {

struct Counter {
  int calls = 0;
  bool result = true;
  bool step() {
    ++calls;
    return result;
  }
  int count() { return calls; }
  bool constStep() const { return result; }
};

// Adds 10 and returns the opposite of `result`, so that neither the count nor the answer can be
// mistaken for step's.
bool addTen(Counter* counter) {
  counter->calls += 10;
  return !counter->result;
}
bool takesInt(int*) {
  return true;
}

// Only the two kinds of target bind, and only to an object of their own type.
template <auto Target, typename T>
concept BindsMember = requires(T* object) {
  Callback::member<Target>(object);
};
template <auto Target, typename T>
concept BindsFunction = requires(T* object) {
  Callback::function<Target>(object);
};

static_assert(BindsMember<&Counter::step, Counter>);
// A member returning int is refused although int converts to bool, and so is a const member.
static_assert(!BindsMember<&Counter::count, Counter>);
static_assert(!BindsMember<&Counter::constStep, Counter>);
static_assert(BindsFunction<&addTen, Counter>);
static_assert(!BindsFunction<&takesInt, Counter>);
static_assert(!BindsFunction<&addTen, int>);

TEST(Callback, MemberTargetRunsOnTheBoundObject) {
  Counter bound, other;
  const Callback callback = Callback::member<&Counter::step>(&bound);
  EXPECT_FALSE(callback.empty());
  EXPECT_TRUE(callback());
  bound.result = false;
  EXPECT_FALSE(callback());
  EXPECT_EQ(bound.calls, 2);
  EXPECT_EQ(other.calls, 0);
}

TEST(Callback, FunctionTargetGetsTheObjectPointer) {
  Counter bound;
  const Callback callback = Callback::function<&addTen>(&bound);
  EXPECT_FALSE(callback());
  bound.result = false;
  EXPECT_TRUE(callback());
  EXPECT_EQ(bound.calls, 20);
}

TEST(Callback, CopiesKeepTargetAndObject) {
  Counter first, second;
  Callback callback = Callback::member<&Counter::step>(&first);
  const Callback copy = callback;
  // Rebinding the original leaves the copy on `first` and step: afterwards `first` counts 1 and
  // `second` 10.
  callback = Callback::function<&addTen>(&second);
  copy();
  callback();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 10);
}

TEST(Callback, EmptyOneThrowsWhenInvoked) {
  const Callback none;
  EXPECT_TRUE(none.empty());
  EXPECT_THROW(none(), std::bad_function_call);

  // A target without an object counts as empty too, so step is not run on null.
  const Callback unbound = Callback::member<&Counter::step>(static_cast<Counter*>(nullptr));
  EXPECT_TRUE(unbound.empty());
  EXPECT_THROW(unbound(), std::bad_function_call);
}

}  // namespace
