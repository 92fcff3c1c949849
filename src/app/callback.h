#pragma once

#include <concepts>
#include <functional>

// A small copyable binding of an operation returning bool to an object: either
// a member function of the object's class or a free function taking the object
// pointer. The target is fixed at compile time, so a Callback is two pointers
// and never allocates. A default-constructed Callback (or one bound to a null
// object) is empty; invoking it throws std::bad_function_call.
class Callback {
 public:
  Callback() = default;

  // Callback::member<&ChipProgrammer::restartChip>(&programmer)
  template <auto Target, typename T>
  requires std::same_as<decltype(Target), bool (T::*)()>
  static Callback member(T* object) {
    return Callback(object, [](void* bound) { return (static_cast<T*>(bound)->*Target)(); });
  }

  // Callback::function<&flashAll>(&job)
  template <auto Target, typename T>
  requires std::same_as<decltype(Target), bool (*)(T*)>
  static Callback function(T* object) {
    return Callback(object, [](void* bound) { return Target(static_cast<T*>(bound)); });
  }

  bool empty() const { return object_ == nullptr; }

  bool operator()() const {
    if (empty()) {
      throw std::bad_function_call();
    }
    return invoker_(object_);
  }

 private:
  using Invoker = bool (*)(void*);

  Callback(void* object, Invoker invoker) : object_(object), invoker_(invoker) {}

  void* object_ = nullptr;
  Invoker invoker_ = nullptr;
};
