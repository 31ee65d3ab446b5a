// The one-thread rule made checkable: the daemon's state is touched only by the thread that runs
// its event loop. Mutators call assertOnLoopThread(); it costs a thread-id comparison in debug and
// sanitizer builds (the CI build) and nothing in a release build.
#pragma once

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
#define KORVO_LOOP_THREAD_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVO_LOOP_THREAD_CHECKS 1
#endif
#endif
#ifndef KORVO_LOOP_THREAD_CHECKS
#define KORVO_LOOP_THREAD_CHECKS 0
#endif

namespace korvo {

// Remembers the calling thread as the one that runs the event loop. main calls it first thing;
// where nobody did (a unit test), the first assertOnLoopThread() remembers its caller instead.
void rememberLoopThread();

// Ends the process with a line on standard error when called off the remembered thread.
void checkLoopThread();

inline void assertOnLoopThread() {
#if KORVO_LOOP_THREAD_CHECKS
  checkLoopThread();
#endif
}

}  // namespace korvo
