#pragma once

// Clang's thread-safety attributes: the compiler checks that guarded fields are only touched
// with their lock held. Other compilers see nothing.
#if defined(__clang__)
#define FC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FC_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FC_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FC_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FC_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FC_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) FC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) FC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) FC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) FC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
