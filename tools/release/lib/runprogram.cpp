#include "lib/runprogram.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/files.h"

extern char** environ;

namespace pelmoradin::release {
namespace {

// The last lines of a program's output, enough to say why it failed
// without flooding the operator's terminal.
std::string Tail(const std::string& output, size_t lines) {
  size_t at = output.size();
  while (at > 0 && (output[at - 1] == '\n' || output[at - 1] == ' ')) --at;
  const std::string trimmed = output.substr(0, at);
  size_t start = trimmed.size();
  for (size_t seen = 0; start > 0 && seen < lines; ) {
    --start;
    if (trimmed[start] == '\n' && ++seen == lines) {
      ++start;
      break;
    }
  }
  return trimmed.substr(start);
}

}  // namespace

Result<ProgramRun> RunProgram(const std::vector<std::string>& argv, const std::string& package,
                              const std::string& cwd) {
  using R = Result<ProgramRun>;
  // The output goes to an unnamed file rather than a pipe: nothing to read
  // while waiting, and a program that leaves a child behind holding its
  // output cannot keep us waiting for the end of a pipe.
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp && *tmp ? tmp : "/tmp";
  int out = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (out < 0) return R::Failed(SystemError("create a scratch file in", folder));
  UniqueFd owned(out);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    if (spawned == ENOENT) {
      return R::Failed(Fail(argv[0] + ": not found" + (package.empty() ? "" : " (apt-get install " + package + ")")));
    }
    return R::Failed(Fail(argv[0] + ": cannot start it: " + std::strerror(spawned)));
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return R::Failed(SystemError("wait for", argv[0]));
  }
  ProgramRun run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (lseek(out, 0, SEEK_SET) < 0) return R::Failed(SystemError("rewind the output of", argv[0]));
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(out, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return R::Failed(SystemError("read the output of", argv[0]));
    if (got == 0) break;
    run.output.append(buffer, static_cast<size_t>(got));
  }
  return R::Ok(std::move(run));
}

Error RunChecked(const std::vector<std::string>& argv, const std::string& package, const std::string& what,
                 const std::string& cwd) {
  Result<ProgramRun> run = RunProgram(argv, package, cwd);
  if (run.err) return run.err;
  if (run.value().status == 0) return Error{};
  const std::string status = run.value().status < 0 ? "ended by a signal" : "exit status " + std::to_string(run.value().status);
  return Fail(what + " failed (" + status + "): " + Tail(run.value().output, 5));
}

}  // namespace pelmoradin::release
