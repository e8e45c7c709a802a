/*
 * Starts the running test binary again for the calling gtest test alone and turns the child's
 * output and exit status into that test's result. An environment variable holding the test's full
 * name tells the two processes apart: the parent sets it, and the same function, reached again in
 * the child, finds its own name there and lets the body run. The parent reads the child's output
 * to its end, reaps the child, then looks for gtest's result line in the text.
 */
#include "support/fresh_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kiv_test {
namespace {

constexpr const char* kChildVariable = "KIV_FRESH_PROCESS_TEST";

std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return {};
  return std::string(info->test_suite_name()) + "." + info->name();
}

// The text between the child's start line of the test and its end line.
std::string TestOutput(const std::string& output, const std::string& name) {
  const std::string start = "[ RUN      ] " + name + "\n";
  const size_t begin = output.find(start);
  // Without a start line the whole output is returned, so a child that died early still shows what
  // it printed.
  if (begin == std::string::npos) return output;
  const size_t from = begin + start.size();
  const size_t end = output.find("\n[  ", from);
  return output.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

FreshProcess RunInFreshProcess(std::string* skip_reason) {
  const std::string name = CurrentTestName();
  if (name.empty()) {
    ADD_FAILURE() << "RunInFreshProcess outside a test";
    return FreshProcess::kDone;
  }

  // The value is compared with the name, not just tested for presence, so a mark meant for another
  // test does not count.
  if (const char* marked = std::getenv(kChildVariable); marked != nullptr && name == marked) {
    // The child: the state is fresh only if nothing ran before this body.
    static bool first = true;
    const bool fresh = first && ::testing::UnitTest::GetInstance()->test_to_run_count() == 1;
    first = false;
    if (!fresh) {
      ADD_FAILURE() << "the process started for " << name << " ran other tests first";
      return FreshProcess::kDone;
    }
    return FreshProcess::kRunHere;
  }

  // The child gets this test alone, once, with plain output that can be read
  // back, and writes no report file over the caller's.
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--gtest_filter=" + name,
                                   "--gtest_also_run_disabled_tests",
                                   "--gtest_repeat=1",
                                   "--gtest_shuffle=0",
                                   "--gtest_brief=0",
                                   "--gtest_color=no",
                                   "--gtest_print_time=1"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    // An inherited mark is dropped so that the one added below is the only entry for that key.
    if (key == kChildVariable || key == "GTEST_OUTPUT" || key == "XML_OUTPUT_FILE") continue;
    env.push_back(entry);
  }
  env.push_back(std::string(kChildVariable) + "=" + name);
  // These pointers refer into the strings of args and env, which must not change until the spawn.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return FreshProcess::kDone;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  // File actions run in the order added, so the pipe ends are closed only after being duplicated.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end open, the read loop would never see end of file.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    ADD_FAILURE() << "cannot start the test program again: " << std::strerror(spawned);
    return FreshProcess::kDone;
  }

  std::string output;
  char buffer[4096];
  // Reading comes before waitpid: a child that filled the pipe would block and never exit.
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  const bool exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The " (" opens the printed time and keeps A.B from matching A.B2.
  if (exited_cleanly && output.find("[  SKIPPED ] " + name + " (") != std::string::npos) {
    if (skip_reason != nullptr) *skip_reason = "in a process of its own: " + TestOutput(output, name);
    return FreshProcess::kSkipped;
  }
  // Exit code 0 alone is not enough: a body calling exit(0) leaves no OK line.
  if (!exited_cleanly || output.find("[       OK ] " + name + " (") == std::string::npos) {
    std::string how = WIFEXITED(status)    ? "exited with " + std::to_string(WEXITSTATUS(status))
                      : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                            : "ended";
    ADD_FAILURE() << name << " in a process of its own " << how << ":\n" << TestOutput(output, name);
  }
  return FreshProcess::kDone;
}

}  // namespace kiv_test
