// Running a check in a child made by fork(), for tests of what a forked
// child inherits. The child runs only `check` and leaves with _exit, so it
// never runs the rest of the test program.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace korvel::fork_test {

// How a forked check ended.
enum class ChildEnd { passed, failed, hung };

// Forks, runs `check` (returning true for a pass) in the child, and waits
// for its verdict. A child that gives none within `limit` (it hangs, e.g. on
// a lock its parent held) is killed and reported as hung.
template <class Check>
ChildEnd run_in_child(Check check, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int verdict[2];
  if (pipe(verdict) != 0) return ChildEnd::failed;
  const pid_t pid = fork();
  if (pid < 0) return ChildEnd::failed;
  if (pid == 0) {
    close(verdict[0]);
    const char passed = check() ? 'p' : 'f';
    (void)!write(verdict[1], &passed, 1);
    _exit(0);
  }
  close(verdict[1]);
  pollfd watch{verdict[0], POLLIN, 0};
  char answer = 0;
  const bool answered = poll(&watch, 1, static_cast<int>(limit.count())) == 1 && read(verdict[0], &answer, 1) == 1;
  close(verdict[0]);
  if (!answered) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!answered) return ChildEnd::hung;
  return answer == 'p' ? ChildEnd::passed : ChildEnd::failed;
}

}  // namespace korvel::fork_test
