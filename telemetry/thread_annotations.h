#pragma once

// Clang's thread-safety attributes. A clang build with -Wthread-safety checks
// that members marked GUARDED_BY are touched only with their mutex held and
// that functions marked REQUIRES / EXCLUDES are called with / without it.
// Other compilers see nothing.

#if defined(__clang__)
#define QEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#ifndef CAPABILITY
#define CAPABILITY(x) QEL_THREAD_ANNOTATION(capability(x))
#endif

// An RAII holder of a lock.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY QEL_THREAD_ANNOTATION(scoped_lockable)
#endif

// A member read or written only with the given mutex held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) QEL_THREAD_ANNOTATION(guarded_by(x))
#endif

// A pointer member whose pointee is read or written only with the mutex held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) QEL_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// The caller must hold the mutex.
#ifndef REQUIRES
#define REQUIRES(...) QEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

// The caller must not hold the mutex (the function takes it).
#ifndef EXCLUDES
#define EXCLUDES(...) QEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// The function takes the mutex and returns holding it.
#ifndef ACQUIRE
#define ACQUIRE(...) QEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

// The function releases a mutex the caller held.
#ifndef RELEASE
#define RELEASE(...) QEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

// The function takes the mutex when it returns the given value.
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) QEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif

// The function checks at run time that the mutex is held.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) QEL_THREAD_ANNOTATION(assert_capability(x))
#endif

// The function returns a reference to the given mutex.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) QEL_THREAD_ANNOTATION(lock_returned(x))
#endif

// Turns the check off for one function the analysis cannot follow.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
