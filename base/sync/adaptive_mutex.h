// A mutex for locks that are held for a moment at a time by threads that run
// on other CPUs (a line appended to a batch, a count taken): a thread that
// finds it held tries again for a little while before it sleeps, so that
// neither it nor the holder pays for a sleep and a wake-up (on a virtual
// machine, a wake-up is a call into the host). It is a std::mutex in every
// other way, and std::condition_variable waits with it.
#pragma once

#include <pthread.h>

#include <mutex>

namespace vek {

class AdaptiveMutex : public std::mutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
  }
};

}  // namespace vek
