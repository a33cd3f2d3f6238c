// One object of type T per thread, made on first use and reused after.
#pragma once

namespace kv3 {

// MinGW-w64's emulated thread-local storage is freed before the destructors
// of a thread's thread_local objects run, so those destructors corrupt the
// heap when the thread ends (mingw-w64 bug 527, GCC PR 80816). There the
// object lives on the heap behind a trivially destructible pointer and is left
// behind when its thread ends (a few bytes per ended thread); elsewhere it is
// an ordinary thread_local. Tag keeps two objects of the same type apart.
template <class T, class Tag>
T& per_thread() {
#if defined(__MINGW32__)
  thread_local T* object = nullptr;
  if (object == nullptr) object = new T();
  return *object;
#else
  thread_local T object;
  return object;
#endif
}

}  // namespace kv3
