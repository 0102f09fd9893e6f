// Uses of Mutex, MutexLock, MutexUnlock and CondVar for clang's lock analysis: the one case
// chosen by FRAMECHAT_CASE (see CMakeLists.txt) is compiled with -Wthread-safety -Werror.
// "clean" holds every lock it needs; each other case makes one mistake the analysis must
// refuse, so that annotations which check nothing cannot pass unnoticed.
#include "base/mutex.h"

struct Guarded {
  framechat::Mutex mutex;
  framechat::CondVar changed;
  int value GUARDED_BY(mutex) = 0;
};

void SlowWork() {}

#if FRAMECHAT_CASE_clean
void Case(Guarded& g) {
  framechat::MutexLock lock(g.mutex);
  g.value = 1;
  {
    framechat::MutexUnlock unlocked(g.mutex);
    SlowWork();
    framechat::MutexLock again(g.mutex);
    g.value = 2;
  }
  g.value = 3;
  lock.Unlock();
  SlowWork();
  lock.Lock();
  while (g.value == 0) g.changed.Wait(g.mutex);
}
#elif FRAMECHAT_CASE_unguarded_write
void Case(Guarded& g) { g.value = 1; }
#elif FRAMECHAT_CASE_write_while_unlocked
void Case(Guarded& g) {
  framechat::MutexLock lock(g.mutex);
  framechat::MutexUnlock unlocked(g.mutex);
  g.value = 1;
}
#elif FRAMECHAT_CASE_read_after_unlock
int Case(Guarded& g) {
  framechat::MutexLock lock(g.mutex);
  lock.Unlock();
  return g.value;
}
#elif FRAMECHAT_CASE_wait_without_lock
void Case(Guarded& g) { g.changed.Wait(g.mutex); }
#elif FRAMECHAT_CASE_unlock_not_held
void Case(Guarded& g) { framechat::MutexUnlock unlocked(g.mutex); }
#endif
