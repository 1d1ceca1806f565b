// Clang's thread-safety annotations: which mutex guards a field, which a
// function needs held, takes or gives back. A clang build with
// -Wthread-safety checks them at compile time; other compilers see nothing.
#ifndef TOLVASP_BASE_THREADS_ANNOTATIONS_H_
#define TOLVASP_BASE_THREADS_ANNOTATIONS_H_

#if defined(__clang__)
#define TOLVASP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOLVASP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TOLVASP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TOLVASP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TOLVASP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TOLVASP_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) \
  TOLVASP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOLVASP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOLVASP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  TOLVASP_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  TOLVASP_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TOLVASP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TOLVASP_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TOLVASP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  TOLVASP_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // TOLVASP_BASE_THREADS_ANNOTATIONS_H_
