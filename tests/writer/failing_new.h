// The writer test program replaces the global nothrow operator new so that a test can make the
// nth nothrow allocation fail (every other form of new and delete is replaced to match, over
// malloc and free).
#ifndef LMOLEFIO_TESTS_WRITER_FAILING_NEW_H
#define LMOLEFIO_TESTS_WRITER_FAILING_NEW_H

namespace olet {

// Counts nothrow allocations while armed; the nth (1-based) returns null. 0 disarms.
void failNothrowNewAt(long n);
long nothrowNewCalls();

} // namespace olet

#endif
