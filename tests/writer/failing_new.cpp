/*
 * Serves these forms of new and delete from malloc and free, so a block may be released by
 * whichever delete is chosen, and lets only the scalar nothrow new count its calls and fail on
 * request.
 */
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace {

long failAt = 0;
long calls = 0;

void *allocate(std::size_t size) {
  // malloc(0) may return null, which the throwing forms would turn into bad_alloc.
  return std::malloc(size == 0 ? 1 : size);
}

} // namespace

namespace olet {

void failNothrowNewAt(long n) {
  failAt = n;
  calls = 0;
}

long nothrowNewCalls() {
  return calls;
}

} // namespace olet

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  // The short circuit keeps calls still while disarmed; with failAt 2 only the second call is
  // refused here.
  if (failAt > 0 && ++calls == failAt)
    return nullptr;
  return allocate(size);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return allocate(size);
}

void *operator new(std::size_t size) {
  void *p = allocate(size);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}

void *operator new[](std::size_t size) {
  void *p = allocate(size);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}

void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
